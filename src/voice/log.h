#pragma once
// The logging category of this library, "brivox.voice": warnings show by
// default; QT_LOGGING_RULES="brivox.voice.debug=true" turns on the details.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcVoice)
