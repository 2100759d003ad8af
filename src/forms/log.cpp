/*
 * Defines the brivox.gui category, with messages of warning level and above enabled by default.
 */
#include "forms/log.h"

Q_LOGGING_CATEGORY(lcGui, "brivox.gui", QtWarningMsg)
