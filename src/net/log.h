#pragma once
// The logging category of this library, "brivox.net": warnings show by
// default; QT_LOGGING_RULES="brivox.net.debug=true" turns on the details.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcNet)
