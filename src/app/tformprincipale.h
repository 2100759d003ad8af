#pragma once
// The main window: call controls, status lines, volume sliders, menu bar,
// statistics panel and tray icon. It shows the call state machine's state and
// the call's statistics; the sockets and devices are the CallLink's.

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <functional>

#include "core/callcontrol.h"
#include "forms/clientcontext.h"
#include "forms/tpersistentform.h"

class ClickLabel;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSlider;
class QSystemTrayIcon;
class TShape;
class TFormParametres;
class TFormAPropos;
class TFormAgenda;
class TFormHistorique;
class TAudioMixer;
class TVolumeSliders;
class TInscription;
class TIdentification;

class TFormPrincipale : public TPersistentForm, public CallView {
    Q_OBJECT
public:
    static constexpr int kWidth = 274;
    static constexpr int kClientHeight = 325;
    static constexpr int kClientHeightWithStats = 439;

    // The windows created after the main window, known once they exist.
    struct Windows {
        TFormParametres* parametres = nullptr;
        TFormAPropos* apropos = nullptr;
        TFormAgenda* agenda = nullptr;
        TInscription* inscription = nullptr;
        TIdentification* identification = nullptr;
        TFormHistorique* historique = nullptr;
    };

    explicit TFormPrincipale(const ClientContext& context, QWidget* parent = nullptr);
    ~TFormPrincipale() override;

    void setWindows(const Windows& windows) { m_windows = windows; }
    // The codec chooser runs inside the window's creation, as a modal dialog
    // that Timer1 confirms. The application passes how to run it.
    using FormatChooser = std::function<std::optional<CodecFormat>()>;
    void FormCreate(const FormatChooser& chooseFormat);

    // The call button: places a call to Edit1's NTI, or hangs up.
    void Label38Click();
    void Label18Click();  // "Oui"
    void Label19Click();  // "Non"
    CallControl& calls() { return *m_call; }
    void Label11Click();  // "&Réduire"
    void Label41Click();  // "&Quitter"
    void Label39Click();  // "&Params"
    void Label40Click();  // "&À propos"
    void Label9Click();   // "R-UZER"
    void Label10Click();  // "RÉPERTOIRE"
    void Image5Click();   // call log
    void Label52Click();  // "&Stats"
    void Timer1Timer();
    void Timer2Timer();
    void TimerDureeTimer();

    // The tray icon's click: restores the window without the start-up sequence.
    void restoreFromTray();
    // A link asks for the window: from the tray without the start-up
    // sequence, or to the front.
    void showFromLink();
    // A click on one of our desktop notifications.
    void notificationClicked();
    void setOwnNtiLabel(const QString& nti);
    bool trayIconVisible() const;
    bool isClosing() const { return m_closing; }
    // The call's statistics labels and its device errors.
    void showSentTraffic(const TrafficTexts& texts);
    void showReceivedTraffic(const TrafficTexts& texts);
    void showDeviceError(const QString& text);

Q_SIGNALS:
    // FormClose has finished its work (hang-up, log-off); the program may end.
    void closeFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override {}  // Escape does not close the main window

    // CallView
    QString ntiField() const override;
    void setNtiField(const QString& text) override;
    QString ownNtiLabel() const override;
    void setStatusLine(const QString& text) override;
    void setPeerLine(const QString& text) override;
    void showAnswerButtons(bool shown) override;
    void setDuration(const QString& text) override;
    void resetRoundIndicator() override;
    void bringToFront() override;

private:
    void buildUi();
    void FormShow();
    void FormActivate();
    void FormClose();
    void finishFormClose();
    void showCallState(CallControl::State state);
    void setClientHeight(int height);
    void removeTrayIcon();
    void notify(const QString& text);

    ClientContext m_ctx;
    Windows m_windows;
    bool m_closing = false;
    bool m_closed = false;

    QSystemTrayIcon* m_tray = nullptr;

public:
    // Elements, by their given names.
    QFrame* Panel5;
    QLabel* Label2;
    TShape* Shape4;
    QLabel* Label4;
    TShape* Shape5;
    QLabel* Label8;
    QLabel* Label7;
    TShape* Shape1;
    TShape* Shape2;
    ClickLabel* Label18;
    ClickLabel* Label19;
    QLabel* Image2;
    QLabel* Image4;
    QLabel* Label62;
    QLabel* Label63;
    QLabel* Label13;
    QLabel* LDuree;
    QGroupBox* GroupBox1;
    QLabel* Image1;
    QSlider* TrackBarMic;
    QSlider* TrackBarOut;
    QLabel* Image3;
    TShape* Shape14;
    ClickLabel* Image5;
    TShape* Shape15;
    ClickLabel* Label38;
    QLineEdit* Edit1;
    TShape* Shape16;
    ClickLabel* Label9;
    TShape* Shape17;
    ClickLabel* Label10;
    ClickLabel* Label39;
    ClickLabel* Label52;
    ClickLabel* Label40;
    ClickLabel* Label11;
    ClickLabel* Label41;
    QFrame* StatsPanel;
    QLabel* Label3;
    QLabel* Label30;
    QLabel* Label5;
    QLabel* Label31;
    QLabel* Label6;
    QLabel* Label32;

    TAudioMixer* MixerOut = nullptr;

    QTimer* Timer1;
    QTimer* Timer2;
    QTimer* Timer10s;
    // The traffic labels follow the counters at most ten times a second:
    // with short datagrams, a repaint per datagram would cost more than the
    // voice itself.
    TrafficTexts m_sentTexts, m_receivedTexts;
    static constexpr int kTrafficRepaintMs = 250;
    QTimer m_trafficTimer;
    QElapsedTimer m_trafficShown;
    QTimer* TimerDuree;

private:
    void queueTraffic(TrafficTexts& pending, const TrafficTexts& texts);
    void showTraffic();
    CallControl* m_call = nullptr;
    TVolumeSliders* m_volumes = nullptr;
};
