#pragma once
// The application's message boxes: warning, error, information and
// confirmation, with the application's title unless one is given.

#include "core/prompts.h"

class QWidget;

class MessageBoxPrompts : public Prompts {
public:
    Answer ask(Kind kind, const QString& text, Buttons buttons) override;
    Answer askTitled(const QString& title, Kind kind, const QString& text,
                     Buttons buttons) override;
};
