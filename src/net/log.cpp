/*
 * Defines the library's logging category; only warnings and above show by default.
 */
#include "net/log.h"

Q_LOGGING_CATEGORY(lcNet, "brivox.net", QtWarningMsg)
