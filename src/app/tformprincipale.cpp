/*
 * The main window builds its fixed layout of panels, sliders and command captions, forwards their
 * clicks to the CallControl, and repaints from the call's status whenever that changes.
 * Notifications go through the context's callbacks when they are set, and otherwise through the
 * tray. A show that is not a restore from the tray runs the start-up sequence once the window is
 * up. Closing is asynchronous: the call is hung up and the directory logged off before the window
 * hides and emits closeFinished().
 */
#include "app/tformprincipale.h"

#include "app/callpanel.h"
#include "app/formlayout.h"
#include "app/mixersliders.h"
#include "app/trafficpanel.h"
#include "app/trayicon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QSlider>

#include "audio/audiodevice.h"
#include "audio/audiodevices.h"
#include "audio/audiomixer.h"
#include "audio/volumesliders.h"
#include "core/prompts.h"
#include "core/settings.h"
#include "forms/artwork.h"
#include "forms/tformagenda.h"
#include "forms/tformapropos.h"
#include "forms/tformhistorique.h"
#include "forms/tformparametres.h"
#include "forms/tinscription.h"
#include "forms/widgets.h"
#include "platform/localaddress.h"
#include "platform/settingsstore.h"

using formlayout::command;
using formlayout::label;
using formlayout::place;

namespace {

// The call button's caption at start; showCall() later sets it from the call's status.
const QString kIdleCall = QStringLiteral("APPELER LE :");
// The window title by which Timer1 recognises the sound-format chooser.
const QString kFormatChooserCaption = QStringLiteral("Sélection du son");

}  // namespace

TFormPrincipale::TFormPrincipale(const ClientContext& context, QWidget* parent)
    : TPersistentForm(QStringLiteral("FormPrincipale"), parent),
      m_ctx(context),
      m_call(context.call),
      m_tray(new TrayIcon(this)) {
    setWindowTitle(QStringLiteral("Brivox"));
    // Single-line border, no title-bar buttons.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(artwork::appIcon());
    setModal(false);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);
    buildUi();

    // Fires every millisecond until it finds the chooser or FormCreate stops it, so the chooser
    // gets its Return almost as soon as it shows.
    Timer1 = new QTimer(this);
    Timer1->setInterval(1);
    connect(Timer1, &QTimer::timeout, this, &TFormPrincipale::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setInterval(500);
    connect(Timer2, &QTimer::timeout, this, &TFormPrincipale::Timer2Timer);

    // kClientHeight is the height without the statistics; Label52 switches to
    // kClientHeightWithStats.
    setFixedSize(kWidth, kClientHeight);
    restorePlacement();
    // The call controller drives this window until the destructor sets the view back to null.
    m_call->setView(this);
    connect(m_call, &CallControl::changed, this, &TFormPrincipale::showCall);
    connect(Panel5->Muet, &ClickLabel::clicked, m_call, &CallControl::toggleMute);
    // Ctrl+M toggles mute the same as the panel's Muet caption.
    auto* mute = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_M), this);
    connect(mute, &QShortcut::activated, m_call, &CallControl::toggleMute);
    connect(&m_call->statistics(), &CallStatistics::shown, StatsPanel, &TrafficPanel::showTraffic);
    // Hidden in the tray, the ring alone may go unnoticed; a missed call is
    // worth telling whatever the window's state.
    connect(m_call, &CallControl::ringing, this, [this](const QString& caller) {
        // Only this notice passes true, which makes notify() prefer notifyCall and remember that a
        // call notice is showing.
        if (!isVisible() || isMinimized())
            notify(QStringLiteral("Appel de ") + caller, true);
    });
    // When the phase leaves Ringing, the call notice is withdrawn only once: std::exchange clears
    // the flag that notify() set, so later phase changes do nothing until the next notice.
    connect(m_call, &CallControl::phaseChanged, this, [this](call::Phase phase) {
        if (phase != call::Phase::Ringing && std::exchange(m_callNotice, false) &&
            m_ctx.endCallNotice)
            m_ctx.endCallNotice();
    });
    connect(m_call, &CallControl::missedCall, this,
            [this](const QString& caller) { notify(QStringLiteral("Appel manqué de ") + caller); });
    connect(m_tray, &TrayIcon::restoreRequested, this, &TFormPrincipale::restoreFromTray);
    connect(m_tray, &TrayIcon::messageClicked, this, &TFormPrincipale::notificationClicked);
    Timer1->start();
    Timer2->start();
}

// The call notice goes through notifyCall when that callback is set, other texts go through
// notify, and the tray balloon is used when notify is unset. An incoming call without notifyCall
// falls through to the same chain.
void TFormPrincipale::notify(const QString& text, bool incomingCall) {
    const QString title = QStringLiteral("Brivox");
    if (incomingCall && m_ctx.notifyCall) {
        m_callNotice = true;
        m_ctx.notifyCall(title, text);
    } else if (m_ctx.notify)
        m_ctx.notify(title, text);
    else
        m_tray->showMessage(title, text);
}

void TFormPrincipale::notificationClicked() {
    showFromLink();
}

void TFormPrincipale::notificationAnswered() {
    // Answering from the notification works only while the call still rings; a click that comes
    // after the phase has moved on is dropped.
    if (m_call->phase() == call::Phase::Ringing)
        Label18Click();
}

void TFormPrincipale::notificationRefused() {
    if (m_call->phase() == call::Phase::Ringing)
        Label19Click();
}

void TFormPrincipale::keyPressEvent(QKeyEvent* event) {
    // While the call rings, Return or Enter answers and Escape refuses. Every other key, and these
    // keys in any other phase, go to the base class.
    if (m_call->phase() == call::Phase::Ringing) {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                Label18Click();
                return;
            case Qt::Key_Escape:
                Label19Click();
                return;
            default:
                break;
        }
    }
    TPersistentForm::keyPressEvent(event);
}

void TFormPrincipale::showDeviceError(const QString& text) {
    // Shown once the current handler is done: the call goes on meanwhile.
    QTimer::singleShot(0, this, [this, text] { m_ctx.prompts->tell(Prompts::Kind::Error, text); });
}

void TFormPrincipale::showAudioOpened(bool microphone, bool speaker) {
    m_audio.microphoneFailed = !microphone;
    m_audio.speakerFailed = !speaker;
    showAudioState();
    // The message is shown at most once per window, on the first failure. std::exchange sets
    // m_audioMessageShown as it tests it, and a full success neither shows the message nor uses up
    // that one showing.
    if ((microphone && speaker) || std::exchange(m_audioMessageShown, true))
        return;
    const auto devices = AudioBackend::processDefault()->deviceList();
    // The device list tells whether the sound server runs, and the failure text depends on that.
    const QString text =
        audiostatus::failureMessage(!microphone, !speaker, !devices->serverAvailable());
    // Shown once the current handler is done: the call goes on meanwhile.
    QTimer::singleShot(0, this, [this, text] { m_ctx.prompts->tell(Prompts::Kind::Error, text); });
}

// The fell-back flags come from whether each chosen device is present, while the failed flags keep
// what showAudioOpened last set; the line and the tooltip use all four.
void TFormPrincipale::showAudioState() {
    const auto& choice = audio::DeviceChoice::instance();
    m_audio.microphoneFellBack = !choice.present(audio::DeviceChoice::Role::Microphone);
    m_audio.speakerFellBack = !choice.present(audio::DeviceChoice::Role::Speaker);
    EtatAudio->setText(audiostatus::line(m_audio));
    EtatAudio->setToolTip(audiostatus::tip(m_audio));
    EtatAudio->setAccessibleDescription(audiostatus::tip(m_audio));
    fitText(EtatAudio);
}

void TFormPrincipale::showCall() {
    // The status depends on whether the address book is loading, so Label10Click calls this both
    // before and after the address-book dialog.
    const call::Status st = m_call->status(m_ctx.session->LoadingAddressBook);
    Panel5->showStatus(st);
    // White and Red map to their colours; any other round shows pale green.
    Shape14->setBrush(st.round == call::Status::Round::White ? colours::white
                      : st.round == call::Status::Round::Red ? colours::red
                                                             : colours::paleGreen);
    Label38->setCaption(st.callButton);
    // A call button that is not live is drawn dark grey instead of black.
    setTextColour(Label38, st.callButtonLive ? colours::black : colours::darkGrey);
}

// What the call asks of the window.
QString TFormPrincipale::ntiField() const {
    return Edit1->text();
}
void TFormPrincipale::setNtiField(const QString& text) {
    Edit1->setText(text);
}
void TFormPrincipale::bringToFront() {
    show();
    raise();
    activateWindow();
}

// The tray icon is removed and the call loses its view before the widgets go, so the controller no
// longer drives this window.
TFormPrincipale::~TFormPrincipale() {
    m_tray->remove();  // FormDestroy
    m_call->setView(nullptr);
}

void TFormPrincipale::buildUi() {
    Panel5 = new CallPanel(this);
    const CallPanel& panel = *Panel5;
    // The panel creates these widgets; the tuples copy its pointers into the form's members of the
    // same names.
    std::tie(Shape4, Label2, Shape5, Label4, Label8, Label7, Shape1, Shape2, Label18, Label19) =
        std::tie(panel.Shape4, panel.Label2, panel.Shape5, panel.Label4, panel.Label8, panel.Label7,
                 panel.Shape1, panel.Shape2, panel.Label18, panel.Label19);
    std::tie(Image2, Image4, Label62, Label63, Label13, LDuree) = std::tie(
        panel.Image2, panel.Image4, panel.Label62, panel.Label63, panel.Label13, panel.LDuree);
    QFont bold = Label7->font();

    GroupBox1 = place(new QGroupBox(QStringLiteral("Volumes"), this), "GroupBox1", 4, 120, 266, 62);
    Image1 = place(new QLabel(GroupBox1), "Image1", 6, 24, 24, 24);
    Image1->setPixmap(artwork::microphone(24));
    TrackBarMic = place(new QSlider(Qt::Horizontal, GroupBox1), "TrackBarMic", 32, 26, 96, 22);
    Image3 = place(new QLabel(GroupBox1), "Image3", 236, 24, 24, 24);
    Image3->setPixmap(artwork::speaker(24));
    TrackBarOut = place(new QSlider(Qt::Horizontal, GroupBox1), "TrackBarOut", 136, 26, 96, 22);
    // Beside the title, clear of the sliders.
    EtatAudio =
        label(GroupBox1, "EtatAudio", QString(), 70, 0, 192, 18, Qt::AlignRight | Qt::AlignVCenter);
    setTextColour(EtatAudio, colours::red);
    // Device changes refresh the status line; the mixer is rebound separately by MixerSliders.
    connect(&audio::DeviceChoice::instance(), &audio::DeviceChoice::changed, this,
            &TFormPrincipale::showAudioState);
    for (QSlider* s : {TrackBarMic, TrackBarOut}) {
        // Full 16-bit range. The page step of 6553 is a tenth of 65535 (6553.5 rounded down) and
        // the single step of 655 a hundredth (655.35 rounded down).
        s->setRange(0, 65535);
        s->setPageStep(6553);
        s->setSingleStep(655);
    }

    Shape14 = place(new TShape(TShape::Kind::Circle, colours::paleGreen, this), "Shape14", 6, 192,
                    28, 28);
    Image5 = place(new ClickLabel(QString(), this), "Image5", 12, 198, 16, 16);
    Image5->setPixmap(artwork::callLog(16));
    // Controls that show only a picture say what they are.
    const struct {
        QWidget* widget;
        const char* name;
        const char* tip;
    } pictures[] = {
        {Image2, "Accepter l'appel", "Accepter l'appel : aucun appel en attente"},
        {Image4, "Refuser l'appel", "Refuser l'appel : aucun appel en attente"},
        {Image1, "Volume du micro", "Volume du micro"},
        {TrackBarMic, "Volume du micro", "Volume du micro"},
        {Image3, "Volume du haut-parleur", "Volume du haut-parleur"},
        {TrackBarOut, "Volume du haut-parleur", "Volume du haut-parleur"},
        {Image5, "Journal des appels", "Journal des appels"},
    };
    for (const auto& p : pictures) {
        p.widget->setAccessibleName(QString::fromUtf8(p.name));
        p.widget->setToolTip(QString::fromUtf8(p.tip));
    }
    Shape15 = place(new TShape(TShape::Kind::RoundRect, colours::barGrey, this), "Shape15", 38, 194,
                    110, 24);
    // Inside its bar's rounded ends.
    Label38 = command(this, "Label38", kIdleCall, 42, 194, 102, 24);
    Label38->setFont(bold);
    setTextColour(Label38, colours::black);
    Edit1 = place(new QLineEdit(this), "Edit1", 152, 196, 116, 20);
    Edit1->setPlaceholderText(QStringLiteral("(saisir le NTI)"));
    Edit1->setFrame(false);
    setFieldBackground(Edit1, colours::white);
    Edit1->setAccessibleName(QStringLiteral("NTI à appeler"));
    // Enter places the call; during a conversation it must not hang up, and
    // a call that rings here or is being answered is the window's (keyPressEvent).
    connect(Edit1, &QLineEdit::returnPressed, this, [this] {
        // Enter reaches Label38Click only when no conversation is going on and the phase is Idle
        // or a call is being placed; otherwise it does nothing here.
        if (!m_call->talking() && (m_call->phase() == call::Phase::Idle || m_call->placingCall()))
            Label38Click();
    });

    Shape16 = place(new TShape(TShape::Kind::RoundRect, colours::barGrey, this), "Shape16", 38, 230,
                    110, 22);
    Label9 = command(this, "Label9", QStringLiteral("R-UZER"), 38, 230, 110, 22);
    Shape17 = place(new TShape(TShape::Kind::RoundRect, colours::barGrey, this), "Shape17", 152,
                    230, 116, 22);
    Label10 = command(this, "Label10", QStringLiteral("RÉPERTOIRE"), 152, 230, 116, 22);

    // The bottom bar is only drawn; its pointer is not kept.
    auto* bar = place(new TShape(TShape::Kind::RoundRect, colours::barGrey, this), "Shape18", 2,
                      298, 270, 22);
    (void)bar;
    Label39 = command(this, "Label39", QStringLiteral("&Params"), 6, 301, 48, 16);
    Label52 = command(this, "Label52", QStringLiteral("&Stats"), 56, 301, 42, 16);
    Label40 = command(this, "Label40", QStringLiteral("&À propos"), 100, 301, 60, 16);
    Label11 = command(this, "Label11", QStringLiteral("&Réduire"), 162, 301, 54, 16);
    Label41 = command(this, "Label41", QStringLiteral("&Quitter"), 218, 301, 48, 16);

    StatsPanel = new TrafficPanel(this);
    Label3 = StatsPanel->Label3;
    Label30 = StatsPanel->Label30;
    Label5 = StatsPanel->Label5;
    Label31 = StatsPanel->Label31;
    Label6 = StatsPanel->Label6;
    Label32 = StatsPanel->Label32;

    connect(Label38, &ClickLabel::clicked, this, &TFormPrincipale::Label38Click);
    connect(Label18, &ClickLabel::clicked, this, &TFormPrincipale::Label18Click);
    connect(Label19, &ClickLabel::clicked, this, &TFormPrincipale::Label19Click);
    connect(Label11, &ClickLabel::clicked, this, &TFormPrincipale::Label11Click);
    connect(Label41, &ClickLabel::clicked, this, &TFormPrincipale::Label41Click);
    connect(Label39, &ClickLabel::clicked, this, &TFormPrincipale::Label39Click);
    connect(Label40, &ClickLabel::clicked, this, &TFormPrincipale::Label40Click);
    connect(Label9, &ClickLabel::clicked, this, &TFormPrincipale::Label9Click);
    connect(Label10, &ClickLabel::clicked, this, &TFormPrincipale::Label10Click);
    connect(Image5, &ClickLabel::clicked, this, &TFormPrincipale::Image5Click);
    connect(Label52, &ClickLabel::clicked, this, &TFormPrincipale::Label52Click);
}

// Sets the session codec from the chooser. With no chooser, or a choice that gives no codec, Codec
// stays empty and setup stops there: the sliders stay unbound and the tray icon hidden.
void TFormPrincipale::FormCreate(const FormatChooser& chooseFormat) {
    Edit1->clear();
    m_ctx.session->Codec = chooseFormat ? chooseFormat() : std::nullopt;
    // The chooser is closed now, confirmed or not: Timer1 has nothing left to find.
    Timer1->stop();
    if (!m_ctx.session->Codec)
        return;
    m_ctx.session->AnswerLines.clear();
    // The sliders follow the mixer from now on.
    m_sliders = new MixerSliders(TrackBarOut, TrackBarMic, this);
    m_tray->show();
}

// Looks for a visible top-level window titled kFormatChooserCaption, activates it and sends Return
// to its focus widget, or to the window itself, which confirms the chooser's current choice. The
// timer stops at the first match, so the key is sent only once.
void TFormPrincipale::Timer1Timer() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == kFormatChooserCaption) {
            Timer1->stop();
            w->activateWindow();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(w->focusWidget() ? w->focusWidget() : w, &press);
            return;
        }
    }
}

bool TFormPrincipale::trayIconVisible() const {
    return m_tray->isVisible();
}

// The flag tells FormShow that this show only restores from the tray and must not run the start-up
// sequence again.
void TFormPrincipale::restoreFromTray() {
    m_ctx.session->RestoringFromTray = true;
    show();
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

// A hidden window is restored as from the tray, which also makes FormShow skip the start-up
// sequence; a visible one is only unminimised, raised and activated.
void TFormPrincipale::showFromLink() {
    if (!isVisible()) {
        restoreFromTray();
        return;
    }
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void TFormPrincipale::setClientHeight(int height) {
    setFixedSize(kWidth, height);
}

void TFormPrincipale::setOwnNtiLabel(const QString& nti) {
    Label63->setText(nti);
    fitText(Label63);
    m_tray->setNti(nti);
}

void TFormPrincipale::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    // Only shows the program itself asks for run FormShow; spontaneous ones from the window system
    // do not.
    if (!event->spontaneous())
        FormShow();
}

void TFormPrincipale::FormShow() {
    ClientSession& s = *m_ctx.session;
    // A restore from the tray uses up the flag and skips the rest, so the start-up sequence runs
    // only on other shows.
    if (s.RestoringFromTray) {
        s.RestoringFromTray = false;
        return;
    }
    setClientHeight(kClientHeight);
    showCall();
    s.OwnAddress = GetLocalAddress();
    const bool configured = m_ctx.store->keyExists();
    // The dialogs of the sequence are modal: run them once the window is up.
    QMetaObject::invokeMethod(
        this,
        [this, configured] {
            // Without a stored key the registration dialog runs instead of a log-on. With a key,
            // the log-on also needs the settings dialog to exist.
            if (!configured) {
                if (m_windows.inscription)
                    m_windows.inscription->exec();
                return;
            }
            if (!m_windows.parametres)
                return;
            // Once the log-on is done, the login loop starts unless the client is terminating.
            m_ctx.login->logon(m_ctx.identity->Nti, m_ctx.identity->Password, GetLocalAddress(),
                               [this] {
                                   if (!m_ctx.login->terminating())
                                       m_ctx.login->loginLoop();
                               });
        },
        Qt::QueuedConnection);
}

bool TFormPrincipale::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate)
        FormActivate();
    return TPersistentForm::event(e);
}

void TFormPrincipale::FormActivate() {
    // Focus goes to the NTI field only on the first activation.
    if (m_ctx.session->FirstActivation) {
        m_ctx.session->FirstActivation = false;
        Edit1->setFocus();
    }
}

void TFormPrincipale::closeEvent(QCloseEvent* event) {
    // Once finishFormClose has run, later close requests are accepted at once.
    if (m_closed) {
        event->accept();
        return;
    }
    // FormClose waits for the directory's answer to the log-off; the window
    // goes once that is done.
    event->ignore();
    FormClose();
}

void TFormPrincipale::FormClose() {
    // m_closing makes further close requests during the wait do nothing, so the hang-up and the
    // log-off run only once.
    if (m_closing)
        return;
    m_closing = true;
    m_call->hangUpForClose([this] {
        const QString nti = m_ctx.identity->Nti;
        // With no NTI there is nothing to log off, so the close finishes as soon as the call is
        // down.
        if (nti.isEmpty()) {
            finishFormClose();
            return;
        }
        m_ctx.login->logoff(nti, m_ctx.identity->Password, [this] { finishFormClose(); });
    });
}

void TFormPrincipale::finishFormClose() {
    // m_closed lets the next closeEvent pass; the window is only hidden here, and closeFinished
    // tells listeners that the log-off is over.
    m_closed = true;
    hide();
    Q_EMIT closeFinished();
}

void TFormPrincipale::Label38Click() {
    m_call->Label38Click();
}

void TFormPrincipale::Label18Click() {
    m_call->Label18Click();
}

void TFormPrincipale::Label19Click() {
    m_call->Label19Click();
}

void TFormPrincipale::Label11Click() {
    if (trayIconVisible())
        hide();
    else
        showMinimized();  // without a tray the window must stay reachable
}

// The window and the tray icon go first, the login is told to terminate, and then close() starts
// the hang-up and log-off through closeEvent.
void TFormPrincipale::Label41Click() {
    hide();
    m_tray->remove();
    m_ctx.login->terminate();
    close();
}

void TFormPrincipale::Label39Click() {
    // The settings cannot be opened during a conversation. After the dialog, a changed identity
    // logs on again with nothing to do afterwards.
    if (m_call->talking() || !m_windows.parametres)
        return;
    m_windows.parametres->exec();
    if (m_windows.parametres->IdentityChanged)
        m_ctx.login->logon(m_ctx.identity->Nti, m_ctx.identity->Password, GetLocalAddress(), [] {});
}

void TFormPrincipale::Label40Click() {
    if (m_windows.apropos)
        m_windows.apropos->exec();
}

void TFormPrincipale::Label9Click() {
    if (m_ctx.openTMailPage && m_windows.parametres)
        m_ctx.openTMailPage(m_ctx.identity->Nti);
}

void TFormPrincipale::Label10Click() {
    // The flag is set before the dialog so that the status shown while it is open reflects the
    // address-book load; showCall runs again once it closes.
    m_ctx.session->LoadingAddressBook = true;
    showCall();
    if (m_windows.agenda)
        m_windows.agenda->exec();
    showCall();
}

void TFormPrincipale::Image5Click() {
    // The missed-call mark is cleared first, even when there is no log dialog.
    m_call->clearMissedCall();
    if (m_windows.historique)
        m_windows.historique->exec();
}

void TFormPrincipale::Label52Click() {
    // Switches between the two heights: any height other than the one with statistics switches to
    // it.
    setClientHeight(height() == kClientHeightWithStats ? kClientHeight : kClientHeightWithStats);
}

void TFormPrincipale::Timer2Timer() {
    m_call->animate(m_ctx.session->LoadingAddressBook);
}
