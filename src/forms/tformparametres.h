#pragma once
// The settings window: identity, ring, ring-delay and voice pages. It loads the
// stored identity and ring settings into the client's state and edits them.

#include <memory>

#include "core/clientcontext.h"
#include "core/settings.h"
#include "forms/tpersistentform.h"

namespace audio {
class AudioDeviceList;
}

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TOpenDialog;
class TUpDown;

class TFormParametres : public TPersistentForm {
    Q_OBJECT
public:
    TFormParametres(const ClientContext& context, QWidget* parent = nullptr);

    bool IdentityChanged = false;

    // Loads the stored settings and the ring file (creation-time load).
    void FormCreate();
    // Reads a ring file into the ring player; reports a failure in the
    // application's error box and keeps the player's sound.
    bool loadRingFile(const QString& path);

    void reject() override;  // the cancel button, Escape and the close box

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ValueChanged();
    void CheckBox1Click();
    void CheckBox2Click();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Button8Click();
    void finishOk();
    void finishPurge();
    void setDelay(int seconds);
    // The devices the streams use now, and those the boxes show.
    AudioDeviceNames currentDevices() const;
    AudioDeviceNames selectedDevices() const;
    void applyDevices(const AudioDeviceNames& devices);
    // Lists the devices there are, with `selected` chosen in each box.
    void fillDeviceCombos(const AudioDeviceNames& selected);

    ClientContext m_ctx;
    bool m_busy = false;  // a log-on for OK or Purger is outstanding

    QTabWidget* PageControl1;
    QLineEdit* Edit4;
    QLineEdit* Edit5;
    QPushButton* Button6;
    QCheckBox* CheckBox2;
    QPushButton* Button8;
    QCheckBox* CheckBox1;
    QLineEdit* Edit1;
    QPushButton* Button2;
    QPushButton* Button5;
    QPushButton* Button4;
    QPlainTextEdit* Memo1;
    QLineEdit* Edit2;
    TUpDown* UpDown1;
    QPushButton* Button1;
    QPushButton* Button3;
    QPushButton* Button7;
    TOpenDialog* WavOpenDialog;
    // Page "Voix": sound per voice datagram, echo cancellation.
    QComboBox* ComboDuree;
    // The microphone, the speaker and the ring's device.
    QComboBox* ComboMicro;
    QComboBox* ComboHautParleur;
    QComboBox* ComboSonnerie;
    std::shared_ptr<audio::AudioDeviceList> m_devices;
    QCheckBox* CheckAnnulationEcho;
};
