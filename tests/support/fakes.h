#pragma once
// Test doubles for the windows' surroundings: scripted message boxes and a
// log-on flow that answers at once.

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <functional>

#include "core/placementfile.h"
#include "core/prompts.h"
#include "forms/clientcontext.h"
#include "forms/tpersistentform.h"
#include "platform/settingsstore.h"
#include "voice/beeper.h"
#include "voice/waveplayer.h"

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
        m_session.LoginAccepted = accept;
        done();
    }
    void logoff(const QString& nti, const QString& password, std::function<void()> done) override {
        calls.append({QStringLiteral("logoff"), nti, password});
        done();
    }
    bool loginLoop() override {
        ++loginLoops;
        return m_session.LoginAccepted && !ending;
    }
    bool terminating() const override { return ending; }
    void terminate() override { ending = true; }

private:
    ClientSession& m_session;
};

// What a window needs around it, in a folder of its own: the client state,
// a settings store, a placement file, ring player and beeper, scripted
// message boxes and log-on. No network.
struct WindowContext {
    QTemporaryDir dir;
    ClientSession session;
    RingSettings ring;
    SettingsStore store{dir.filePath(QStringLiteral("settings.dat"))};
    PlacementFile placement{dir.filePath(QStringLiteral("Brivox.ini"))};
    TWavePlayer player;
    TBeeper beeper;
    RecordingPrompts prompts;
    FakeLoginFlow login{session};
    ClientContext ctx;

    WindowContext() {
        ctx.session = &session;
        ctx.ring = &ring;
        ctx.store = &store;
        ctx.ringPlayer = &player;
        ctx.beeper = &beeper;
        ctx.prompts = &prompts;
        ctx.login = &login;
        ctx.workingDir = dir.path();
        ctx.listen = false;
        TPersistentForm::setPlacementFile(&placement);
    }
    ~WindowContext() { TPersistentForm::setPlacementFile(nullptr); }
    WindowContext(const WindowContext&) = delete;
    WindowContext& operator=(const WindowContext&) = delete;
};
