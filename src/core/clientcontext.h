#pragma once
// What the windows and the call's links share: the client state and the
// services around it. The application object fills it before the windows are
// created. Nothing here is a widget.

#include <QString>
#include <functional>

#include "core/clientsession.h"
#include "core/identity.h"

class SettingsStore;
class TWavePlayer;
class TBeeper;
class Prompts;
class CallControl;

// The log-on steps the dialogs drive; the directory client stands behind it.
class LoginFlow {
public:
    virtual ~LoginFlow() = default;
    // Sends the log-on request; done runs on the UI thread once LoginAccepted
    // holds the answer (or the request failed).
    virtual void logon(const QString& nti, const QString& password, const QString& address,
                       std::function<void()> done) = 0;
    virtual void logoff(const QString& nti, const QString& password,
                        std::function<void()> done) = 0;
    // Shows the login dialog again and again until a log-on is accepted, the
    // client is offline or the program is ending; returns LoginAccepted.
    virtual bool loginLoop() = 0;
    virtual bool terminating() const = 0;
    virtual void terminate() = 0;
    // The user chose to go on without the directory: no login dialog.
    virtual bool offline() const { return false; }
};

struct ClientContext {
    QString defaultRingDir() const { return ringDir.isEmpty() ? workingDir : ringDir; }

    ClientSession* session = nullptr;
    Identity* identity = nullptr;  // the settings window and the login dialog edit it
    RingSettings* ring = nullptr;
    SettingsStore* store = nullptr;
    TWavePlayer* ringPlayer = nullptr;
    TBeeper* beeper = nullptr;
    Prompts* prompts = nullptr;
    LoginFlow* login = nullptr;
    QString workingDir;    // where agenda.dat and historique.dat live
    QString ringDir;       // where the default ring defaut.wav lives; empty: workingDir
    QString bindAddress;   // --address: own address for ports 6711 and 9555 (empty: any)
    QString directoryUrl;  // base address of the service's pages, "http://host:port"
    // Opens the R-Uzer page for an NTI in the browser.
    std::function<void(const QString& nti)> openTMailPage;
    // The main window's call controls, for the address book: whether a call
    // may be placed (no conversation) and placing a call to an NTI (puts it
    // in the NTI field and presses the call button).
    std::function<bool()> callIdle;
    std::function<void(const QString& nti)> callNti;
    // The call, which the application makes beside its CallLink; the main
    // window binds to it.
    CallControl* call = nullptr;
    // The directory client, for the address book's requests.
    class DirectoryClient* directory = nullptr;
    // Shows a desktop notification; the main window's tray message when not
    // set. A click on it restores the main window.
    std::function<void(const QString& title, const QString& text)> notify;
    // The incoming call's notification, which can answer or refuse the call
    // (TFormPrincipale::notificationAnswered, notificationRefused); notify
    // when not set. endCallNotice takes it away once the call rings no more.
    std::function<void(const QString& title, const QString& text)> notifyCall;
    std::function<void()> endCallNotice;
};
