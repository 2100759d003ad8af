/*
 * Defines lcVoice, which shows warnings and above unless logging rules enable more.
 */
#include "voice/log.h"

Q_LOGGING_CATEGORY(lcVoice, "brivox.voice", QtWarningMsg)
