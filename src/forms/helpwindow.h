#pragma once

class QWidget;

// Opens the help file "Brivox.hlp" at its contents page in a help window.
// The file beside the executable wins over the built-in copy.
void showHelpContents(QWidget* parent);
