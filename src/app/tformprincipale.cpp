#include "app/tformprincipale.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QSystemTrayIcon>
#include <utility>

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
#include "voice/audiomixer.h"
#include "voice/volumesliders.h"

namespace {

const QString kIdleCall = QStringLiteral("APPELER LE :");
const QString kHangUp = QStringLiteral("RACCROCHER");
const QString kNoCall = QStringLiteral("Pas de communication en cours");
const QString kFormatChooserCaption = QStringLiteral("Sélection du son");

template <typename W>
W* place(W* w, const char* name, int x, int y, int width, int height) {
    if (name)
        w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(x, y, width, height);
    return w;
}

QLabel* label(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* l = place(new QLabel(text, parent), name, x, y, w, h);
    l->setAlignment(align);
    l->setTextFormat(Qt::PlainText);
    return l;
}

ClickLabel* command(QWidget* parent, const char* name, const QString& caption, int x, int y, int w,
                    int h) {
    auto* l = place(new ClickLabel(caption, parent), name, x, y, w, h);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace

TFormPrincipale::TFormPrincipale(const ClientContext& context, QWidget* parent)
    : TPersistentForm(QStringLiteral("FormPrincipale"), parent), m_ctx(context) {
    setWindowTitle(QStringLiteral("Brivox"));
    // Single-line border, no title-bar buttons.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(artwork::appIcon());
    setModal(false);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);
    buildUi();

    m_trafficTimer.setSingleShot(true);
    m_trafficTimer.setInterval(kTrafficRepaintMs);
    connect(&m_trafficTimer, &QTimer::timeout, this, &TFormPrincipale::showTraffic);
    Timer1 = new QTimer(this);
    Timer1->setInterval(1);
    connect(Timer1, &QTimer::timeout, this, &TFormPrincipale::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setInterval(500);
    connect(Timer2, &QTimer::timeout, this, &TFormPrincipale::Timer2Timer);
    Timer10s = new QTimer(this);
    Timer10s->setInterval(25000);
    // The answer step is one second, not "about" one.
    Timer10s->setTimerType(Qt::PreciseTimer);
    TimerDuree = new QTimer(this);
    TimerDuree->setInterval(1000);
    connect(TimerDuree, &QTimer::timeout, this, &TFormPrincipale::TimerDureeTimer);

    setFixedSize(kWidth, kClientHeight);
    restorePlacement();
    m_call = new CallControl(*m_ctx.session, *m_ctx.ring, *this, *m_ctx.callServices, Timer10s,
                             TimerDuree, this);
    connect(m_call, &CallControl::stateChanged, this, &TFormPrincipale::showCallState);
    // Hidden in the tray, the ring alone may go unnoticed; a missed call is
    // worth telling whatever the window's state.
    connect(m_call, &CallControl::ringing, this, [this](const QString& caller) {
        if (!isVisible() || isMinimized())
            notify(QStringLiteral("Appel de ") + caller);
    });
    connect(m_call, &CallControl::missedCall, this,
            [this](const QString& caller) { notify(QStringLiteral("Appel manqué de ") + caller); });
    Timer1->start();
    Timer2->start();
}

void TFormPrincipale::notify(const QString& text) {
    const QString title = QStringLiteral("Brivox");
    if (m_ctx.notify)
        m_ctx.notify(title, text);
    else if (m_tray)
        m_tray->showMessage(title, text, artwork::appIcon());
}

void TFormPrincipale::notificationClicked() {
    showFromLink();
}

void TFormPrincipale::showDeviceError(const QString& text) {
    // Shown once the current handler is done: the call goes on meanwhile.
    QTimer::singleShot(0, this, [this, text] { m_ctx.prompts->tell(Prompts::Kind::Error, text); });
}

void TFormPrincipale::showSentTraffic(const TrafficTexts& t) {
    queueTraffic(m_sentTexts, t);
}

void TFormPrincipale::showReceivedTraffic(const TrafficTexts& t) {
    queueTraffic(m_receivedTexts, t);
}

void TFormPrincipale::queueTraffic(TrafficTexts& pending, const TrafficTexts& t) {
    pending.packets = t.packets;
    pending.total = t.total;
    if (!t.rate.isEmpty())
        pending.rate = t.rate;
    // At most four repaints a second, made on the datagram's own wake-up; the
    // timer shows the last counts only when the traffic pauses, so a call
    // adds no wake-ups of its own for them.
    if (!m_trafficShown.isValid() || m_trafficShown.hasExpired(kTrafficRepaintMs))
        showTraffic();
    else
        m_trafficTimer.start();
}

void TFormPrincipale::showTraffic() {
    m_trafficTimer.stop();
    m_trafficShown.start();
    const auto show = [](QLabel* packets, QLabel* total, QLabel* rate, const TrafficTexts& t) {
        if (t.packets.isEmpty())
            return;
        packets->setText(t.packets);
        total->setText(t.total);
        if (!t.rate.isEmpty())
            rate->setText(t.rate);
    };
    show(Label3, Label6, Label5, std::exchange(m_sentTexts, {}));
    show(Label30, Label32, Label31, std::exchange(m_receivedTexts, {}));
}

// The call state machine shows itself here.
QString TFormPrincipale::ntiField() const {
    return Edit1->text();
}
void TFormPrincipale::setNtiField(const QString& text) {
    Edit1->setText(text);
}
QString TFormPrincipale::ownNtiLabel() const {
    return Label63->text();
}
void TFormPrincipale::showCallState(CallControl::State state) {
    Label38->setCaption(state == CallControl::State::Idle ? kIdleCall : kHangUp);
}
void TFormPrincipale::setStatusLine(const QString& text) {
    Label8->setText(text);
}
void TFormPrincipale::setPeerLine(const QString& text) {
    Label7->setText(text);
}
void TFormPrincipale::showAnswerButtons(bool shown) {
    for (QWidget* w : {static_cast<QWidget*>(Label18), static_cast<QWidget*>(Label19),
                       static_cast<QWidget*>(Shape1), static_cast<QWidget*>(Shape2)})
        w->setVisible(shown);
    Image2->setVisible(!shown);
    Image4->setVisible(!shown);
}
void TFormPrincipale::setDuration(const QString& text) {
    LDuree->setText(text);
}
void TFormPrincipale::resetRoundIndicator() {
    Shape14->setBrush(colours::paleGreen);
}
void TFormPrincipale::bringToFront() {
    show();
    raise();
    activateWindow();
}

TFormPrincipale::~TFormPrincipale() {
    removeTrayIcon();  // FormDestroy
}

void TFormPrincipale::buildUi() {
    Panel5 = place(new QFrame(this), "Panel5", 4, 4, 266, 112);
    Panel5->setProperty("componentClass", QStringLiteral("TPanel"));
    Panel5->setFrameShape(QFrame::Panel);
    Panel5->setFrameShadow(QFrame::Sunken);
    setBackground(Panel5, colours::panelGreen);
    Panel5->setAutoFillBackground(true);

    Shape4 = place(new TShape(TShape::Kind::Circle, colours::panelGreen, Panel5), "Shape4", 6, 7,
                   10, 10);
    Label2 = label(Panel5, "Label2", QStringLiteral("Émission"), 19, 4, 70, 16);
    Shape5 = place(new TShape(TShape::Kind::Circle, colours::panelGreen, Panel5), "Shape5", 250, 7,
                   10, 10);
    Label4 = label(Panel5, "Label4", QStringLiteral("Réception"), 160, 4, 87, 16,
                   Qt::AlignRight | Qt::AlignVCenter);
    Label8 = label(Panel5, "Label8", QStringLiteral("Communication en cours"), 2, 24, 262, 16,
                   Qt::AlignCenter);
    Label7 = label(Panel5, "Label7", QStringLiteral("nom destinataire"), 2, 42, 262, 16,
                   Qt::AlignCenter);
    QFont bold = Label7->font();
    bold.setBold(true);
    Label7->setFont(bold);

    Shape1 = place(new TShape(TShape::Kind::RoundRect, colours::paleGreen, Panel5), "Shape1", 50,
                   63, 66, 20);
    Label18 = command(Panel5, "Label18", QStringLiteral("Oui"), 50, 63, 66, 20);
    Shape2 = place(new TShape(TShape::Kind::RoundRect, colours::paleGreen, Panel5), "Shape2", 150,
                   63, 66, 20);
    Label19 = command(Panel5, "Label19", QStringLiteral("Non"), 150, 63, 66, 20);
    Image2 = place(new QLabel(Panel5), "Image2", 50, 63, 66, 20);
    Image2->setPixmap(artwork::idleAnswer(66, 20));
    Image4 = place(new QLabel(Panel5), "Image4", 150, 63, 66, 20);
    Image4->setPixmap(artwork::idleAnswer(66, 20));
    for (QWidget* w : {static_cast<QWidget*>(Shape1), static_cast<QWidget*>(Shape2),
                       static_cast<QWidget*>(Label18), static_cast<QWidget*>(Label19)})
        w->hide();

    Label62 = label(Panel5, "Label62", QStringLiteral("Votre NTI :"), 6, 90, 64, 16);
    // Up to "Durée :": "Connexion impossible" needs all of it, and a smaller font.
    Label63 = label(Panel5, "Label63", QStringLiteral("non attribué"), 74, 90, 96, 16);
    Label13 = label(Panel5, "Label13", QStringLiteral("Durée :"), 170, 90, 46, 16);
    LDuree = label(Panel5, "LDuree", QStringLiteral("00:00"), 216, 90, 44, 16);

    GroupBox1 = place(new QGroupBox(QStringLiteral("Volumes"), this), "GroupBox1", 4, 120, 266, 62);
    Image1 = place(new QLabel(GroupBox1), "Image1", 6, 24, 24, 24);
    Image1->setPixmap(artwork::microphone(24));
    TrackBarMic = place(new QSlider(Qt::Horizontal, GroupBox1), "TrackBarMic", 32, 26, 96, 22);
    Image3 = place(new QLabel(GroupBox1), "Image3", 236, 24, 24, 24);
    Image3->setPixmap(artwork::speaker(24));
    TrackBarOut = place(new QSlider(Qt::Horizontal, GroupBox1), "TrackBarOut", 136, 26, 96, 22);
    for (QSlider* s : {TrackBarMic, TrackBarOut}) {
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
    Label38 = command(this, "Label38", kIdleCall, 38, 194, 110, 24);
    Label38->setFont(bold);
    Edit1 =
        place(new QLineEdit(QStringLiteral("(saisir le NTI)"), this), "Edit1", 152, 196, 116, 20);
    Edit1->setFrame(false);
    setFieldBackground(Edit1, colours::white);
    Edit1->setAccessibleName(QStringLiteral("NTI à appeler"));
    // Enter places the call; during a conversation it must not hang up.
    connect(Edit1, &QLineEdit::returnPressed, this, [this] {
        if (m_call && m_call->isIdle())
            Label38Click();
    });

    Shape16 = place(new TShape(TShape::Kind::RoundRect, colours::barGrey, this), "Shape16", 38, 230,
                    110, 22);
    Label9 = command(this, "Label9", QStringLiteral("R-UZER"), 38, 230, 110, 22);
    Shape17 = place(new TShape(TShape::Kind::RoundRect, colours::barGrey, this), "Shape17", 152,
                    230, 116, 22);
    Label10 = command(this, "Label10", QStringLiteral("RÉPERTOIRE"), 152, 230, 116, 22);

    auto* bar = place(new TShape(TShape::Kind::RoundRect, colours::barGrey, this), "Shape18", 2,
                      298, 270, 22);
    (void)bar;
    Label39 = command(this, "Label39", QStringLiteral("&Params"), 4, 301, 50, 16);
    Label52 = command(this, "Label52", QStringLiteral("&Stats"), 56, 301, 42, 16);
    Label40 = command(this, "Label40", QStringLiteral("&À propos"), 100, 301, 60, 16);
    Label11 = command(this, "Label11", QStringLiteral("&Réduire"), 162, 301, 54, 16);
    Label41 = command(this, "Label41", QStringLiteral("&Quitter"), 218, 301, 50, 16);

    // The statistics panel has no name: its placement keys start with the point.
    StatsPanel = place(new QFrame(this), nullptr, 4, 328, 266, 106);
    StatsPanel->setProperty("componentClass", QStringLiteral("TPanel"));
    StatsPanel->setFrameShape(QFrame::Panel);
    StatsPanel->setFrameShadow(QFrame::Raised);
    label(StatsPanel, "Label49", QStringLiteral("Émission"), 90, 4, 80, 18, Qt::AlignCenter);
    label(StatsPanel, "Label51", QStringLiteral("Réception"), 176, 4, 80, 18, Qt::AlignCenter);
    struct Row {
        const char* title;
        const char* titleName;
        const char* sent;
        const char* received;
        QString initial;
        QColor background;
    };
    const Row rows[] = {
        {"Paquets", "Label45", "Label3", "Label30", QStringLiteral("0"), QColor(99, 121, 180)},
        {"Débit", "Label47", "Label5", "Label31", QStringLiteral("0 o/s"), QColor(123, 142, 191)},
        {"Total", "Label48", "Label6", "Label32", QStringLiteral("0 Ko"), QColor(148, 164, 205)}};
    QLabel* figures[3][2];
    int y = 26;
    int r = 0;
    for (const Row& row : rows) {
        label(StatsPanel, row.titleName, QString::fromUtf8(row.title), 8, y, 78, 22);
        for (int c = 0; c < 2; ++c) {
            QLabel* l = label(
                StatsPanel, c == 0 ? row.sent : row.received, row.initial, 90 + c * 86, y, 80, 22,
                c == 0 ? (Qt::AlignLeft | Qt::AlignVCenter) : (Qt::AlignRight | Qt::AlignVCenter));
            setBackground(l, row.background);
            l->setAutoFillBackground(true);
            setTextColour(l, colours::white);
            l->setIndent(4);
            figures[r][c] = l;
        }
        y += 25;
        ++r;
    }
    Label3 = figures[0][0];
    Label30 = figures[0][1];
    Label5 = figures[1][0];
    Label31 = figures[1][1];
    Label6 = figures[2][0];
    Label32 = figures[2][1];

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
    Panel5->installEventFilter(this);
}

void TFormPrincipale::FormCreate(const FormatChooser& chooseFormat) {
    Edit1->setText(QStringLiteral("(saisir le NTI)"));
    m_ctx.session->Codec = chooseFormat ? chooseFormat() : std::nullopt;
    // The chooser is closed now, confirmed or not: Timer1 has nothing left to find.
    Timer1->stop();
    if (!m_ctx.session->Codec)
        return;
    m_ctx.session->AnswerLines.clear();
    // The sliders follow the mixer from now on; without a microphone line
    // the microphone slider is hidden and disabled.
    MixerOut = new TAudioMixer(nullptr, this);
    m_volumes = new TVolumeSliders(*MixerOut, this);
    connect(TrackBarOut, &QSlider::valueChanged, m_volumes, &TVolumeSliders::setOutPosition);
    connect(TrackBarMic, &QSlider::valueChanged, m_volumes, &TVolumeSliders::setMicPosition);
    connect(m_volumes, &TVolumeSliders::outPositionChanged, TrackBarOut, &QSlider::setValue);
    connect(m_volumes, &TVolumeSliders::micPositionChanged, TrackBarMic, &QSlider::setValue);
    connect(m_volumes, &TVolumeSliders::micAvailableChanged, TrackBarMic, [this](bool on) {
        TrackBarMic->setEnabled(on);
        TrackBarMic->setVisible(on);
    });
    m_volumes->StartUp();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = new QSystemTrayIcon(artwork::appIcon(), this);
        m_tray->setObjectName(QStringLiteral("TrayIcon"));
        m_tray->setToolTip(QApplication::applicationName().left(63));
        connect(m_tray, &QSystemTrayIcon::messageClicked, this,
                &TFormPrincipale::notificationClicked);
        connect(m_tray, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
                        restoreFromTray();
                });
        m_tray->show();
    }
}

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
    return m_tray && m_tray->isVisible();
}

void TFormPrincipale::removeTrayIcon() {
    if (m_tray)
        m_tray->hide();
}

void TFormPrincipale::restoreFromTray() {
    m_ctx.session->RestoringFromTray = true;
    show();
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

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
}

void TFormPrincipale::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TFormPrincipale::FormShow() {
    ClientSession& s = *m_ctx.session;
    if (s.RestoringFromTray) {
        s.RestoringFromTray = false;
        return;
    }
    setClientHeight(kClientHeight);
    s.StatusText = kNoCall;
    Label8->setText(s.StatusText);
    Label7->clear();
    s.OwnAddress = GetLocalAddress();
    const bool configured = m_ctx.store->keyExists();
    // The dialogs of the sequence are modal: run them once the window is up.
    QMetaObject::invokeMethod(
        this,
        [this, configured] {
            if (!configured) {
                if (m_windows.inscription)
                    m_windows.inscription->exec();
                return;
            }
            if (!m_windows.parametres)
                return;
            m_ctx.login->logon(m_ctx.identity->Nti, m_ctx.identity->Password, GetLocalAddress(),
                               [this] {
                                   if (!m_ctx.login->terminating())
                                       m_ctx.login->loginLoop();
                               });
        },
        Qt::QueuedConnection);
}

bool TFormPrincipale::eventFilter(QObject* watched, QEvent* e) {
    // A status line's new text asks the panel for a layout: it may need a
    // smaller font to fit.
    if (watched == Panel5 && e->type() == QEvent::LayoutRequest) {
        for (QLabel* l : {Label7, Label8, Label63})
            fitText(l);
    }
    return TPersistentForm::eventFilter(watched, e);
}

bool TFormPrincipale::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate)
        FormActivate();
    return TPersistentForm::event(e);
}

void TFormPrincipale::FormActivate() {
    if (m_ctx.session->FirstActivation) {
        m_ctx.session->FirstActivation = false;
        Edit1->setFocus();
    }
}

void TFormPrincipale::closeEvent(QCloseEvent* event) {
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
    if (m_closing)
        return;
    m_closing = true;
    m_call->hangUpForClose([this] {
        const QString nti = m_ctx.identity->Nti;
        if (nti.isEmpty()) {
            finishFormClose();
            return;
        }
        m_ctx.login->logoff(nti, m_ctx.identity->Password, [this] { finishFormClose(); });
    });
}

void TFormPrincipale::finishFormClose() {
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

void TFormPrincipale::Label41Click() {
    hide();
    removeTrayIcon();
    m_ctx.login->terminate();
    close();
}

void TFormPrincipale::Label39Click() {
    if (!m_call->isIdle() || !m_windows.parametres)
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
    m_ctx.session->LoadingAddressBook = true;
    Label8->setText(QStringLiteral("Chargement du répertoire"));
    if (m_windows.agenda)
        m_windows.agenda->exec();
}

void TFormPrincipale::Image5Click() {
    m_ctx.session->MissedCall = false;
    if (m_windows.historique)
        m_windows.historique->exec();
}

void TFormPrincipale::Label52Click() {
    setClientHeight(height() == kClientHeightWithStats ? kClientHeight : kClientHeightWithStats);
}

void TFormPrincipale::TimerDureeTimer() {
    ClientSession& s = *m_ctx.session;
    ++s.CallSeconds;
    const int m = s.CallSeconds / 60;
    const int sec = s.CallSeconds % 60;
    LDuree->setText(
        QStringLiteral("%1:%2").arg(m, 2, 10, QLatin1Char('0')).arg(sec, 2, 10, QLatin1Char('0')));
}

void TFormPrincipale::Timer2Timer() {
    ClientSession& s = *m_ctx.session;
    const QColor indicator = s.InConversation ? colours::brightGreen : colours::panelGreen;
    Shape4->setBrush(indicator);
    Shape5->setBrush(indicator);

    if (m_call->state() == CallControl::State::Conversation) {
        Shape14->setBrush(Shape14->brush() == colours::paleGreen ? colours::white
                                                                 : colours::paleGreen);
    } else if (s.MissedCall) {
        Shape14->setBrush(Shape14->brush() == colours::paleGreen ? colours::red
                                                                 : colours::paleGreen);
    } else {
        Shape14->setBrush(colours::paleGreen);
        setTextColour(Label38, colours::darkGrey);
    }

    if (Label18->isHidden() && !s.Dialling && !s.StatusBlink) {
        if (s.InConversation) {
            s.StatusText = QStringLiteral("Communication avec");
            Label7->setText(s.PeerName);
        } else {
            s.StatusText = kNoCall;
            Label7->clear();
        }
        setTextColour(Label8, colours::black);
        Label8->setText(s.StatusText);
    }
    if (!Label18->isHidden() && !s.OfferingTMail) {
        Label8->setText(QStringLiteral("Acceptez-vous l'appel de"));
        Label7->setText(s.PeerName + QStringLiteral(" ?"));
    }
    const auto advanceDots = [&] {
        s.DotCount = (s.DotCount + 1) % 5;
        Label7->setText(QString(s.DotCount + 1, QLatin1Char('.')));
    };
    if (s.Dialling)
        advanceDots();
    if (s.StatusBlink) {
        if (s.BlinkTicks == 10) {
            s.BlinkTicks = 0;
            s.StatusBlink = false;
        } else {
            ++s.BlinkTicks;
        }
        s.BlinkPhase = !s.BlinkPhase;
        setTextColour(Label8, s.BlinkPhase ? colours::grey : colours::black);
    }
    if (s.LoadingAddressBook) {
        Label8->setText(QStringLiteral("Chargement du répertoire"));
        advanceDots();
    }
}
