#pragma once
// Message boxes for tests: every question is recorded, and the answers are
// scripted in order; without a script a yes/no question gets "No", the
// unreachable directory's question "Quit", and any other gets "Ok".

#include <QList>
#include <QString>
#include <QStringList>

#include "core/prompts.h"

class RecordingPrompts : public Prompts {
public:
    struct Question {
        QString title;
        Kind kind;
        QString text;
        Buttons buttons;
    };
    QList<Question> asked;
    QList<Answer> answers;  // taken in order

    Answer ask(Kind kind, const QString& text, Buttons buttons) override {
        return askTitled(QStringLiteral("Brivox"), kind, text, buttons);
    }
    Answer askTitled(const QString& title, Kind kind, const QString& text,
                     Buttons buttons) override {
        asked.append({title, kind, text, buttons});
        if (!answers.isEmpty())
            return answers.takeFirst();
        if (buttons == Buttons::RetryOfflineQuit)
            return Answer::Quit;
        return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
    }

    QStringList texts() const {
        QStringList out;
        for (const Question& q : asked)
            out << q.text;
        return out;
    }
};
