#pragma once
// The logging category of this library, "brivox.directory": warnings show by
// default; QT_LOGGING_RULES="brivox.directory.debug=true" turns on the details.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDirectory)
