#include "log.h"

Q_LOGGING_CATEGORY(lcDirectory, "brivox.directory", QtWarningMsg)
