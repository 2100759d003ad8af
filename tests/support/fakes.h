#pragma once
// Test doubles for the windows' surroundings: a log-on flow that answers at
// once, and a window context with scripted message boxes.

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <functional>

#include "audio/beeper.h"
#include "audio/waveplayer.h"
#include "core/callcontrol.h"
#include "core/clientcontext.h"
#include "core/placementfile.h"
#include "forms/tpersistentform.h"
#include "platform/settingsstore.h"
#include "support/manualtimers.h"
#include "support/recordingprompts.h"
#include "support/scriptedcallservices.h"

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
// message boxes, log-on, and a call over scripted services whose timers the
// test fires. No network.
struct WindowContext {
    QTemporaryDir dir;
    ClientSession session;
    Identity identity;
    RingSettings ring;
    SettingsStore store{dir.filePath(QStringLiteral("settings.dat"))};
    PlacementFile placement{dir.filePath(QStringLiteral("Brivox.ini"))};
    TWavePlayer player;
    TBeeper beeper;
    RecordingPrompts prompts;
    ScriptedCallServices calls;
    ManualTimers timers;
    CallControl call{ring, calls, timers};
    FakeLoginFlow login{session};
    ClientContext ctx;

    WindowContext() {
        ctx.session = &session;
        ctx.identity = &identity;
        ctx.ring = &ring;
        ctx.store = &store;
        ctx.ringPlayer = &player;
        ctx.beeper = &beeper;
        ctx.prompts = &prompts;
        ctx.login = &login;
        ctx.workingDir = dir.path();
        ctx.call = &call;
        session.Call = &call;
        TPersistentForm::setPlacementFile(&placement);
    }
    ~WindowContext() { TPersistentForm::setPlacementFile(nullptr); }
    WindowContext(const WindowContext&) = delete;
    WindowContext& operator=(const WindowContext&) = delete;
};
