#pragma once
// The logging category of the dialogs and the main window, "brivox.gui":
// warnings show by default; QT_LOGGING_RULES="brivox.gui.debug=true" turns on
// the details.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcGui)
