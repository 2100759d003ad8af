/*
 * Builds the client's parts, wires them around one shared context of pointers and callbacks, and
 * later ends them. The constructor prepares the directory client, ring player, stores and context.
 * start() must follow: it creates, in this order, the automation socket, placements, the process
 * audio backend, the call link and call control, the optional rendezvous route, desktop
 * notifications, and the main window with its secondary forms, and connects their signals. Ending
 * runs through terminate(), shutDown() or closeBeforeQuit(), which lead to quit(); m_terminating
 * and m_shuttingDown keep each path from repeating and decide whether problems are shown or only
 * logged.
 */
#include "app/brivoxclient.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLineEdit>
#include <QTimer>

#include "app/automation.h"
#include "app/calllink.h"
#include "app/desktopnotifier.h"
#include "app/sealedroute.h"
#include "app/tformprincipale.h"
#include "audio/audiodevice.h"
#include "core/calllogstore.h"
#include "core/contactbook.h"
#include "core/contactpresence.h"
#include "core/rendezvouscall.h"
#include "core/rendezvousclient.h"
#include "core/settings.h"
#include "forms/log.h"
#include "forms/tacmdialog.h"
#include "forms/tformagenda.h"
#include "forms/tformapropos.h"
#include "forms/tformhistorique.h"
#include "forms/tformparametres.h"
#include "forms/tidentification.h"
#include "forms/tinscription.h"
#include "forms/widgets.h"

BrivoxClient::BrivoxClient(const Options& options, const FileLocations& files, QObject* parent)
    : QObject(parent),
      m_options(options),
      m_store(QDir(options.configDir).filePath(QStringLiteral("settings.dat"))),
      m_placement(files.placementFile),
      m_directory(m_session, m_prompts) {
    // An address that does not parse leaves the directory client's own server in place.
    if (const auto server = directory::parseServerAddress(options.directory))
        m_directory.setServer(*server);
    m_directory.setIdentity(&m_identity);
    // Tests shorten the offline retry.
    if (const int ms = qEnvironmentVariableIntValue("BRIVOX_RETRY_MS"); ms > 0)
        m_directory.setRetryIntervalMs(ms);
    // Looping and stopping other sounds make the ring play until it is stopped.
    m_ringPlayer.StopOthers = true;
    m_ringPlayer.Loop = true;
    // The built-in ring, until the settings load the ring file.
    QFile builtIn(QStringLiteral(":/defaut.wav"));
    // If the resource cannot be opened, Sound keeps whatever it held.
    if (builtIn.open(QIODevice::ReadOnly))
        m_ringPlayer.Sound = builtIn.readAll();

    // The context holds pointers to this object's members, so it is valid only while this object
    // lives.
    m_context.session = &m_session;
    m_context.identity = &m_identity;
    m_context.ring = &m_ring;
    m_context.store = &m_store;
    m_context.ringPlayer = &m_ringPlayer;
    m_context.beeper = &m_beeper;
    m_context.prompts = &m_prompts;
    m_context.login = this;
    m_context.workingDir = files.dataDir;
    m_context.ringDir = QFileInfo(files.defaultRing).path();
    m_context.directoryUrl = m_directory.server().base();
    m_context.openTMailPage = [this](const QString& nti) { m_directory.OpenTMailPage(nti); };
    m_context.directory = &m_directory;
    m_context.bindAddress = options.address;
    // False before start() has made the call control.
    m_context.callIdle = [this] { return m_call && !m_call->talking(); };
    m_context.callNti = [this](const QString& nti) {
        // Before start() has built the main window a requested NTI is ignored.
        if (!m_main)
            return;
        m_main->Edit1->setText(nti);
        m_main->Label38Click();
    };

    connect(&m_directory, &DirectoryClient::terminateRequested, this, &BrivoxClient::terminate);
    connect(&m_directory, &DirectoryClient::pageRequested, this,
            [](const QUrl& url) { QDesktopServices::openUrl(url); });

    const QDir work(m_context.workingDir);
    // The contact book and call log live in the working directory and are only loaded later, in
    // start().
    m_contacts = std::make_unique<ContactBook>(work.filePath(contactfile::FileName));
    m_presence = std::make_unique<ContactPresence>(&m_directory);
    m_callLog = std::make_unique<CallLogStore>(work.filePath(QStringLiteral("historique.dat")));
}

BrivoxClient::~BrivoxClient() {
    // Automation goes first so no request can reach forms being destroyed; the forms that were
    // given the main window as owner go before it.
    m_automation.reset();
    m_notifier.reset();
    m_historique.reset();
    m_identification.reset();
    m_inscription.reset();
    m_agenda.reset();
    m_apropos.reset();
    m_parametres.reset();
    m_main.reset();
    // Cleared before m_call is destroyed so the session never points at a freed call control.
    m_session.Call = nullptr;
    // Call control before the link it was built on, and route before mailbox before rendezvous
    // client, each built from a reference to the next.
    m_call.reset();
    m_route.reset();
    m_mailbox.reset();
    m_rendezvous.reset();
    m_link.reset();
}

bool BrivoxClient::start(QString* error) {
    // Listening first: start-up itself may show message boxes a driver answers.
    if (!m_options.automation.isEmpty()) {
        // The quit callback uses Label41Click(), the step shutDown() and closeBeforeQuit() use to
        // start the main window's close.
        m_automation = std::make_unique<Automation>([this] { return sessionJson(); },
                                                    [this] {
                                                        if (m_main)
                                                            m_main->Label41Click();
                                                    });
        if (!m_automation->listen(m_options.automation, error))
            return false;
    }
    // Loaded before it is installed, so forms built later find their stored placements.
    m_placement.load();
    TPersistentForm::setPlacementFile(&m_placement);
    // Told, not only logged: the user has to act on them, and Brivox would
    // otherwise start as if for the first time.
    for (const QString& problem :
         {settingsReadProblem(m_store.filePath()), m_placement.loadProblem()}) {
        if (!problem.isEmpty())
            m_prompts.tell(Prompts::Kind::Error, problem);
    }

    // On failure fromSpec() has filled error and start() stops; the backend becomes the process
    // default before the call link is made.
    std::unique_ptr<AudioBackend> audio = AudioBackend::fromSpec(m_options.audio, error);
    if (!audio)
        return false;
    AudioBackend::setProcessDefault(std::move(audio));

    // The link comes first because the call control takes a reference to it; both are recorded in
    // the context before any form is built from it.
    m_link = std::make_unique<CallLink>(m_context);
    m_call = std::make_unique<CallControl>(m_ring, *m_link);
    m_context.call = m_call.get();
    m_session.Call = m_call.get();
    connect(m_link.get(), &CallLink::messageReceived, m_call.get(), &CallControl::MsgServMSG);
    m_link->setVoiceFilter(
        [call = m_call.get()](const QHostAddress& from) { return call->hearsVoiceFrom(from); });
    m_link->setStatistics(&m_call->statistics());
    // Needs m_link and m_call, which it wires to the rendezvous route.
    setUpRendezvous();
    // The session's notification server, where one runs: its notifications
    // carry actions, the tray's messages (the fallback) none.
    if (DesktopNotifier::available()) {
        m_notifier = std::make_unique<DesktopNotifier>();
        DesktopNotifier* notifier = m_notifier.get();
        m_context.notify = [notifier](const QString& title, const QString& text) {
            notifier->show(title, text);
        };
        m_context.notifyCall = [notifier](const QString& title, const QString& text) {
            notifier->showCall(title, text);
        };
        m_context.endCallNotice = [notifier] { notifier->closeCall(); };
    }
    // Built after the notifier so the context it receives already carries the notify callbacks.
    m_main = std::make_unique<TFormPrincipale>(m_context);
    // The program ends once the main window's close has done its work, also
    // a close that a signal asks while start-up still shows a box.
    connect(m_main.get(), &TFormPrincipale::closeFinished, this, [this] { quit(); });
    if (m_notifier) {
        connect(m_notifier.get(), &DesktopNotifier::clicked, m_main.get(),
                &TFormPrincipale::notificationClicked);
        connect(m_notifier.get(), &DesktopNotifier::answerChosen, m_main.get(),
                &TFormPrincipale::notificationAnswered);
        connect(m_notifier.get(), &DesktopNotifier::refuseChosen, m_main.get(),
                &TFormPrincipale::notificationRefused);
    }
    connect(m_link.get(), &CallLink::deviceError, m_main.get(), &TFormPrincipale::showDeviceError);
    connect(m_link.get(), &CallLink::audioOpened, m_main.get(), &TFormPrincipale::showAudioOpened);
    // Started only after deviceError and audioOpened are connected, so signals raised while
    // starting reach the main window.
    m_link->start();
    // The chooser is a modal window that the main window's Timer1 confirms.
    m_main->FormCreate([this]() -> std::optional<CodecFormat> {
        TACMFormatChooser chooser(m_main.get());
        m_acmDialog.setChooser(&chooser);
        const CodecFormat* format = m_acmDialog.ChooseFormat();
        m_acmDialog.setChooser(nullptr);
        if (!format)
            return std::nullopt;
        return *format;
    });
    QWidget* owner = m_main.get();
    m_parametres = std::make_unique<TFormParametres>(m_context, owner);
    m_apropos = std::make_unique<TFormAPropos>(m_context.directoryUrl + QLatin1Char('/'),
                                               QStringLiteral("contact@brivox.example"), owner);
    QString loadError;
    // A load problem is told but start-up goes on; loadError is reused for the call log below.
    if (!m_contacts->LoadContacts(&loadError))
        m_prompts.tell(Prompts::Kind::Error, loadError);
    m_agenda = std::make_unique<TFormAgenda>(m_context, *m_contacts, *m_presence, owner);
    m_inscription = std::make_unique<TInscription>(
        m_context, [this] { m_main->close(); }, owner);
    m_identification = std::make_unique<TIdentification>(
        m_context, [this](const QString& nti) { m_main->setOwnNtiLabel(nti); }, owner);
    if (!m_callLog->load(&loadError))
        m_prompts.tell(Prompts::Kind::Error, loadError);
    m_historique = std::make_unique<TFormHistorique>(m_context, *m_callLog, owner);
    m_historique->setContacts(m_contacts.get());
    // Handed over only after the call log has been loaded.
    m_link->setCallLog(m_callLog.get());

    TFormPrincipale::Windows windows;
    windows.parametres = m_parametres.get();
    windows.apropos = m_apropos.get();
    windows.agenda = m_agenda.get();
    windows.inscription = m_inscription.get();
    windows.identification = m_identification.get();
    windows.historique = m_historique.get();
    m_main->setWindows(windows);

    connect(&m_directory, &DirectoryClient::ownNtiChanged, m_main.get(),
            &TFormPrincipale::setOwnNtiLabel);
    // The login retry is deferred out of the signal's emission and skipped while ending or when
    // the identification window already runs its own loop.
    connect(&m_directory, &DirectoryClient::offlineChanged, this, [this](bool offline) {
        m_call->setOffline(offline);
        // Back online but refused: the stored password no longer holds.
        if (!offline && !m_session.LoginAccepted)
            QTimer::singleShot(0, this, [this] {
                if (!m_terminating && !m_identification->isVisible())
                    loginLoop();
            });
    });

    m_main->show();
    return true;
}

void BrivoxClient::setUpRendezvous() {
    // Without the option, every rendezvous member stays null and logoff() skips stopping it.
    if (!m_options.rendezvous)
        return;
    m_rendezvous = std::make_unique<RendezvousClient>(m_http);
    m_rendezvous->setDirectory(QUrl(m_directory.server().base()));
    m_mailbox = std::make_unique<ClientMailbox>(*m_rendezvous);
    m_route = std::make_unique<RendezvousCall>(*m_mailbox, iceSessionPaths(*m_rendezvous));
    m_route->setCodecs(m_options.codecs);
    // Each message the rendezvous client receives is converted by ClientMailbox::message() before
    // the route sees it.
    connect(m_rendezvous.get(), &RendezvousClient::received, m_route.get(),
            [route = m_route.get()](const rendezvous::Message& m) {
                route->received(ClientMailbox::message(m));
            });
    connect(m_route.get(), &RendezvousCall::voiceReceived, m_link.get(), &CallLink::playSealed);
    m_link->setSealedSender(
        [route = m_route.get()](const QByteArray& block) { return route->sendVoice(block); });
    m_call->setRendezvous(m_route.get());
    connect(m_rendezvous.get(), &RendezvousClient::readyChanged, this,
            [this](bool ready) { m_session.RendezvousReady = ready; });
    // Each accepted log-on: a session on the rendezvous pages for this NTI.
    connect(&m_directory, &DirectoryClient::ownNtiChanged, this, [this] {
        // Only an accepted log-on starts a session; a changed NTI from a refused one does nothing.
        if (m_session.LoginAccepted)
            startRendezvous();
    });
}

void BrivoxClient::startRendezvous() {
    // The key joins NTI and password with '\n', so a change to either restarts the session.
    const QString key = m_identity.Nti + QLatin1Char('\n') + m_identity.Password;
    // A log-on that shows the window again keeps the session it had.
    if (key == m_rendezvousFor && m_rendezvous->ready())
        return;
    const auto nti = directory::toNti(m_identity.Nti);
    // An NTI that toNti() rejects starts nothing and leaves m_rendezvousFor as it was.
    if (!nti)
        return;
    m_rendezvousFor = key;
    m_rendezvous->start(*nti, m_identity.Password);
}

void BrivoxClient::showCallLink(const QString& nti) {
    // Ignored before start() has built the main window and once the program is ending.
    if (!m_main || m_terminating)
        return;
    // During a call the field belongs to the call.
    if (!m_call->talking())
        m_main->Edit1->setText(nti);
    m_main->showFromLink();
}

void BrivoxClient::savePlacement() {
    for (TPersistentForm* form : {static_cast<TPersistentForm*>(m_main.get()),
                                  static_cast<TPersistentForm*>(m_parametres.get()),
                                  static_cast<TPersistentForm*>(m_agenda.get()),
                                  static_cast<TPersistentForm*>(m_historique.get())}) {
        // Forms not yet created are skipped, so this works at any point of start-up.
        if (form)
            form->savePlacement();
    }
    QString error;
    if (m_placement.save(&error))
        return;
    // Ended by a signal, nobody may be there to close a box: it would keep
    // the program from ending.
    if (m_shuttingDown)
        qCWarning(lcGui).noquote() << error;
    else
        m_prompts.tell(Prompts::Kind::Error, error);
}

void BrivoxClient::logon(const QString& nti, const QString& password, const QString& address,
                         std::function<void()> done) {
    // The log-on result is dropped and done is called whatever it was, so done must hold a
    // callable.
    m_directory.Logon(nti, password, address,
                      [done = std::move(done)](DirectoryClient::LogonResult) { done(); });
}

void BrivoxClient::logoff(const QString& nti, const QString& password, std::function<void()> done) {
    if (m_rendezvous) {
        m_rendezvous->stop();
        // Cleared so the next log-on starts a fresh session even with the same NTI and password.
        m_rendezvousFor.clear();
    }
    m_directory.Logoff(nti, password, std::move(done));
}

bool BrivoxClient::loginLoop() {
    // Shows the identification dialog again until the log-on is accepted, the program ends or the
    // directory goes offline; m_identification must exist, so start() has to have run.
    while (!m_session.LoginAccepted && !m_terminating && !m_directory.offline())
        m_identification->exec();
    return m_session.LoginAccepted && !m_terminating;
}

void BrivoxClient::terminate() {
    if (m_terminating)
        return;
    m_terminating = true;
    // Modal loops end at once; a close in progress finishes its log-off first.
    QTimer::singleShot(0, this, [this] {
        // When the main window is already closing, its closeFinished connection calls quit() once
        // the log-off is done.
        if (!m_main || !m_main->isClosing())
            quit();
    });
}

void BrivoxClient::shutDown() {
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    // A hard deadline: quit() runs after kShutdownMs whatever the close is still doing.
    QTimer::singleShot(kShutdownMs, this, [this] { quit(); });
    // A peer that never acknowledges "RAC" leaves time for the log-off.
    if (m_main)
        m_link->setSignalTimeOut(kShutdownMs / 2);
    // A close already in progress is left to finish; without a main window there is nothing to
    // close, so the program quits at once.
    if (m_main && !m_main->isClosing())
        m_main->Label41Click();
    else if (!m_main)
        quit();
}

void BrivoxClient::quit() {
    // Every running loop ends, a message box's too. A loop not yet running
    // (a box shown before the main loop started) would forget it: the flag
    // keeps it for main().
    m_quitRequested = true;
    // Also stops terminate(), loginLoop() and closeBeforeQuit() from starting anything new.
    m_terminating = true;
    QCoreApplication::exit(0);
}

void BrivoxClient::closeBeforeQuit() {
    // The program's own end (terminate) keeps its way of ending.
    if (!m_main || m_main->isClosing() || m_shuttingDown || m_terminating)
        return;
    // Set so placement errors during this close are only logged, and so shutDown() does not start
    // a second close.
    m_shuttingDown = true;
    QEventLoop loop;
    connect(m_main.get(), &TFormPrincipale::closeFinished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kShutdownMs, &loop, &QEventLoop::quit);
    m_link->setSignalTimeOut(kShutdownMs / 2);
    m_main->Label41Click();
    // Waits only if the close really began; otherwise the loop would just sit until the timeout.
    if (m_main->isClosing())
        loop.exec();
}

QJsonObject BrivoxClient::sessionJson() const {
    QJsonObject o = gadgetJson(m_session);
    const QJsonObject ring = gadgetJson(m_ring);
    // Ring fields are merged over the session's, replacing any equal key, and "Nti" is inserted
    // last, so it always comes from the identity.
    for (auto it = ring.begin(); it != ring.end(); ++it)
        o.insert(it.key(), it.value());
    // The NTI only: the password stays inside.
    o.insert(QStringLiteral("Nti"), m_identity.Nti);
    return o;
}
