/*
 * Defines lcCore; messages below warning level stay off by default.
 */
#include "core/log.h"

Q_LOGGING_CATEGORY(lcCore, "brivox.core", QtWarningMsg)
