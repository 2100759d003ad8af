#pragma once
// The main window: call controls, status lines, volume sliders, menu bar and
// statistics panel. It binds to the call the application hands it: it shows
// the call's status (core/callstatus.h) and statistics and passes the
// buttons on; the sockets and devices are the CallLink's.

#include <QTimer>
#include <functional>

#include "app/callpanel.h"
#include "app/trafficpanel.h"
#include "audio/audiostatus.h"
#include "core/callcontrol.h"
#include "core/clientcontext.h"
#include "forms/tpersistentform.h"

class ClickLabel;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSlider;
class MixerSliders;
class TrayIcon;
class TShape;
class TFormParametres;
class TFormAPropos;
class TFormAgenda;
class TFormHistorique;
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
    // The 500 ms animation step: blinking, cycling dots, flashing round.
    void Timer2Timer();

    // The tray icon's click: restores the window without the start-up sequence.
    void restoreFromTray();
    // A link asks for the window: from the tray without the start-up
    // sequence, or to the front.
    void showFromLink();
    // A click on one of our desktop notifications.
    void notificationClicked();
    // "Répondre" and "Refuser" on the incoming call's notification; only
    // while the call rings.
    void notificationAnswered();
    void notificationRefused();
    void setOwnNtiLabel(const QString& nti);
    bool trayIconVisible() const;
    bool isClosing() const { return m_closing; }
    // A port failed; the call goes on.
    void showDeviceError(const QString& text);
    // The call's sound devices were opened, or some could not be: EtatAudio
    // says which are missing, and the first failure of the run is explained
    // in a message; the call goes on.
    void showAudioOpened(bool microphone, bool speaker);

Q_SIGNALS:
    // FormClose has finished its work (hang-up, log-off); the program may end.
    void closeFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    // While a call rings, Enter answers and Escape refuses.
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override {}  // Escape does not close the main window

    // CallView
    QString ntiField() const override;
    void setNtiField(const QString& text) override;
    void bringToFront() override;

private:
    void buildUi();
    void FormShow();
    void FormActivate();
    void FormClose();
    void finishFormClose();
    // The call's status, as the call says it: the only writer of Label8.
    void showCall();
    void setClientHeight(int height);
    void notify(const QString& text, bool incomingCall = false);

    ClientContext m_ctx;
    Windows m_windows;
    bool m_closing = false;
    bool m_closed = false;
    CallControl* m_call;
    TrayIcon* m_tray;
    bool m_callNotice = false;  // the ringing call's notification is out
    MixerSliders* m_sliders = nullptr;
    audiostatus::State m_audio;
    bool m_audioMessageShown = false;  // once per run
    void showAudioState();

public:
    // Elements, by their given names.
    CallPanel* Panel5;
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
    // Under the "Volumes" title: a microphone or speaker that cannot be
    // opened, or a chosen one replaced by the default; empty when all is well.
    QLabel* EtatAudio;
    TrafficPanel* StatsPanel;
    QLabel* Label3;
    QLabel* Label30;
    QLabel* Label5;
    QLabel* Label31;
    QLabel* Label6;
    QLabel* Label32;

    QTimer* Timer1;
    QTimer* Timer2;
};
