#pragma once
// How widget-free logic asks the user something. The GUI implements it with
// modal message boxes; tests script the answers and record the questions.

#include <QString>

class Prompts {
public:
    enum class Kind { Warning, Error, Information, Confirmation };
    // RetryOfflineQuit: "Réessayer", "Continuer hors ligne", "Quitter".
    enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, Abort, Cancel, RetryOfflineQuit };
    enum class Answer { Ok, Cancel, Yes, No, Abort, Retry, Offline, Quit };

    virtual ~Prompts() = default;
    // Modal: returns when the user has answered. Title is the application's.
    virtual Answer ask(Kind kind, const QString& text, Buttons buttons) = 0;
    void tell(Kind kind, const QString& text) { ask(kind, text, Buttons::Ok); }
    // The same with a title of its own instead of the application's.
    virtual Answer askTitled(const QString& title, Kind kind, const QString& text,
                             Buttons buttons) {
        (void)title;
        return ask(kind, text, buttons);
    }
};
