#pragma once
// The running client: creates the windows in their order, holds the client
// state and the services, and carries the log-on loops and the program's end.

#include <QNetworkAccessManager>
#include <QObject>
#include <memory>

#include "audio/beeper.h"
#include "audio/waveplayer.h"
#include "core/clientcontext.h"
#include "core/clientsession.h"
#include "core/directoryclient.h"
#include "core/filelocations.h"
#include "core/options.h"
#include "core/placementfile.h"
#include "forms/messageboxprompts.h"
#include "platform/settingsstore.h"
#include "voice/acmdialog.h"

class Automation;
class DesktopNotifier;
class TFormPrincipale;
class TFormParametres;
class TFormAPropos;
class TFormAgenda;
class TInscription;
class TIdentification;
class CallLink;
class CallControl;
class TFormHistorique;
class CallLogStore;
class ContactBook;
class ContactPresence;
class RendezvousClient;
class RendezvousCall;
class ClientMailbox;

class BrivoxClient : public QObject, public LoginFlow {
    Q_OBJECT
public:
    BrivoxClient(const Options& options, const FileLocations& files, QObject* parent = nullptr);
    ~BrivoxClient() override;

    // Creates the windows and shows the main window. False with error set when
    // the automation endpoint cannot listen.
    bool start(QString* error);
    // A brivox: link: the NTI in the call field, the window in front. The
    // user still places the call.
    void showCallLink(const QString& nti);
    // Writes the windows' placement (at program end).
    void savePlacement();

    // LoginFlow
    void logon(const QString& nti, const QString& password, const QString& address,
               std::function<void()> done) override;
    void logoff(const QString& nti, const QString& password, std::function<void()> done) override;
    bool loginLoop() override;
    bool terminating() const override { return m_terminating; }
    void terminate() override;
    bool offline() const override { return m_directory.offline(); }

    QJsonObject sessionJson() const;

    // The program's end asked from outside (a signal, the desktop session's
    // end): the main window's close runs as Quitter's does, and the program
    // ends with 0 once it is done, or kShutdownMs from now at the latest.
    void shutDown();
    // The event loop is ending without that close and without the program's
    // own terminate (the desktop session ends): run it now, bounded by the
    // same time.
    void closeBeforeQuit();
    static constexpr int kShutdownMs = 2000;
    // The program's end was asked; main() does not start its loop then.
    bool quitRequested() const { return m_quitRequested; }

private:
    void quit();
    // The rendezvous route: made at start unless switched off, its session
    // (re)started after an accepted log-on.
    void setUpRendezvous();
    void startRendezvous();

    Options m_options;
    ClientSession m_session;
    Identity m_identity;
    RingSettings m_ring;
    SettingsStore m_store;
    PlacementFile m_placement;
    TWavePlayer m_ringPlayer;
    TBeeper m_beeper;
    MessageBoxPrompts m_prompts;
    DirectoryClient m_directory;
    TACMDialog m_acmDialog;  // ACMDialog1
    ClientContext m_context;
    bool m_terminating = false;
    bool m_shuttingDown = false;
    bool m_quitRequested = false;

    // The stores below the windows; they outlive the windows and the call's links.
    std::unique_ptr<ContactBook> m_contacts;
    std::unique_ptr<ContactPresence> m_presence;
    std::unique_ptr<CallLogStore> m_callLog;
    // Destroyed in reverse order of creation: the main window, the call, then the call's links.
    QNetworkAccessManager m_http;
    std::unique_ptr<RendezvousClient> m_rendezvous;
    std::unique_ptr<ClientMailbox> m_mailbox;
    std::unique_ptr<RendezvousCall> m_route;
    QString m_rendezvousFor;  // the NTI and password its session was started with
    std::unique_ptr<CallLink> m_link;
    std::unique_ptr<CallControl> m_call;
    std::unique_ptr<TFormPrincipale> m_main;
    std::unique_ptr<TFormParametres> m_parametres;
    std::unique_ptr<TFormAPropos> m_apropos;
    std::unique_ptr<TFormAgenda> m_agenda;
    std::unique_ptr<TInscription> m_inscription;
    std::unique_ptr<TIdentification> m_identification;
    std::unique_ptr<TFormHistorique> m_historique;
    std::unique_ptr<Automation> m_automation;
    std::unique_ptr<DesktopNotifier> m_notifier;
};
