/*
 * Defines the lcAudio category that the header declares, with its default threshold.
 */
#include "audio/log.h"

Q_LOGGING_CATEGORY(lcAudio, "brivox.audio", QtWarningMsg)
