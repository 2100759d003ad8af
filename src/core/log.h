#pragma once
// The logging category of this library, "brivox.core": warnings show by
// default; QT_LOGGING_RULES="brivox.core.debug=true" turns on the details.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCore)
