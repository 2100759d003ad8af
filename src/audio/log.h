#pragma once
// The logging category of this library, "brivox.audio": warnings show by
// default; QT_LOGGING_RULES="brivox.audio.debug=true" turns on the details.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcAudio)
