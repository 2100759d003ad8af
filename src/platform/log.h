#pragma once
// The logging category of this library, "brivox.platform": warnings show by
// default; QT_LOGGING_RULES="brivox.platform.debug=true" turns on the details.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
