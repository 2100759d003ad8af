/*
 * Defines the brivox.platform logging category, with warnings and above enabled.
 */
#include "platform/log.h"

Q_LOGGING_CATEGORY(lcPlatform, "brivox.platform", QtWarningMsg)
