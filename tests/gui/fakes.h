/*
 * RecordingPrompts logs every question it receives and replays the scripted answers in order; once
 * they run out it returns No for a yes/no question and Ok for any other. FakeLoginFlow logs each
 * logon and logoff and calls the completion callback at once, before returning. logon first copies
 * accept into the shared session's LoginAccepted, so the callback already sees the result.
 * loginLoop keeps going only while that flag is set and terminate has not been called. The session
 * passed in must outlive the flow.
 */
#pragma once
// Test doubles for the windows' surroundings: scripted message boxes and a
// log-on flow that answers at once.

#include <QList>
#include <QString>
#include <functional>

#include "core/prompts.h"
#include "forms/clientcontext.h"

class RecordingPrompts : public Prompts {
public:
    struct Question {
        QString title;
        Kind kind;
        QString text;
        Buttons buttons;
    };
    QList<Question> asked;
    QList<Answer> answers;  // taken in order; Ok / No when empty

    // The untitled form goes through askTitled with a fixed title, so both overloads are recorded
    // in one list.
    Answer ask(Kind kind, const QString& text, Buttons buttons) override {
        return askTitled(QStringLiteral("Brivox"), kind, text, buttons);
    }
    Answer askTitled(const QString& title, Kind kind, const QString& text,
                     Buttons buttons) override {
        asked.append({title, kind, text, buttons});
        if (!answers.isEmpty())
            return answers.takeFirst();
        return buttons == Buttons::YesNo ? Answer::No : Answer::Ok;
    }
};

class FakeLoginFlow : public LoginFlow {
public:
    explicit FakeLoginFlow(ClientSession& session) : m_session(session) {}

    struct Call {
        QString what;  // "logon" / "logoff"
        QString nti;
        QString password;
    };
    QList<Call> calls;
    bool accept = true;
    int loginLoops = 0;
    bool ending = false;

    void logon(const QString& nti, const QString& password, const QString&,
               std::function<void()> done) override {
        calls.append({QStringLiteral("logon"), nti, password});
        // Set before done() runs, so code inside the callback reads the accepted or refused state.
        m_session.LoginAccepted = accept;
        done();
    }
    void logoff(const QString& nti, const QString& password, std::function<void()> done) override {
        calls.append({QStringLiteral("logoff"), nti, password});
        done();
    }
    bool loginLoop() override {
        ++loginLoops;
        // Counts every call, even the ones that end the loop.
        return m_session.LoginAccepted && !ending;
    }
    bool terminating() const override { return ending; }
    void terminate() override { ending = true; }

private:
    ClientSession& m_session;
};
