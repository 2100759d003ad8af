/*
 * Builds the settings window on four tabs and moves settings between the store, the shared client
 * state in m_ctx and the widgets. The constructor calls FormCreate, which loads the stored
 * identity, ring settings, datagram duration, audio devices and echo flag into m_ctx, and the ring
 * file into the ring player. Each showEvent then copies m_ctx into the widgets. OK writes the
 * widget values into m_ctx, logs on again only when the NTI or password was edited, and then
 * finishOk saves each group in turn, stopping at the first failure with the window still open.
 * m_busy makes OK, Purger and closing do nothing while a log-on is outstanding.
 */
#include "forms/tformparametres.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>

#include "audio/audiodevice.h"
#include "audio/audiodevices.h"
#include "audio/beeper.h"
#include "audio/waveplayer.h"
#include "core/filelocations.h"
#include "core/prompts.h"
#include "core/settings.h"
#include "forms/helpwindow.h"
#include "forms/topendialog.h"
#include "forms/updown.h"
#include "forms/widgets.h"
#include "platform/recordfile.h"

namespace {
// Returns the same pointer with its own type, so one call creates, names, places and assigns a
// widget.
template <typename W>
W* place(W* w, const char* name, int x, int y, int width, int height) {
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(x, y, width, height);
    return w;
}
}  // namespace

TFormParametres::TFormParametres(const ClientContext& context, QWidget* parent)
    : TPersistentForm(QStringLiteral("FormParametres"), parent), m_ctx(context) {
    setWindowTitle(QStringLiteral("Paramètres "));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(402, 352);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);

    // The tab pages are created without a parent; addTab gives them the tab widget as parent.
    PageControl1 = place(new QTabWidget(this), "PageControl1", 8, 8, 386, 298);
    auto* tab1 = new QWidget;
    tab1->setObjectName(QStringLiteral("TabSheet1"));
    auto* tab2 = new QWidget;
    tab2->setObjectName(QStringLiteral("TabSheet2"));
    auto* tab3 = new QWidget;
    tab3->setObjectName(QStringLiteral("TabSheet3"));
    PageControl1->addTab(tab1, QStringLiteral("Identité"));
    PageControl1->addTab(tab2, QStringLiteral("Sonnerie"));
    PageControl1->addTab(tab3, QStringLiteral("Délai"));
    auto* tab4 = new QWidget;
    tab4->setObjectName(QStringLiteral("TabSheetVoix"));
    PageControl1->addTab(tab4, QStringLiteral("Voix"));

    // Identité
    place(new QLabel(QStringLiteral("NTI :"), tab1), "Label4", 16, 28, 90, 17);
    Edit4 = place(new QLineEdit(tab1), "Edit4", 130, 24, 180, 22);
    place(new QLabel(QStringLiteral("Mot de passe :"), tab1), "Label5", 16, 62, 100, 17);
    Edit5 = place(new QLineEdit(tab1), "Edit5", 130, 58, 180, 22);
    Edit5->setEchoMode(QLineEdit::Password);
    // This is only a placeholder: showEvent replaces it with the stored password.
    Edit5->setText(QStringLiteral("xxxx"));  // replaced at every showing
    Button6 = place(new QPushButton(QStringLiteral("Purger"), tab1), "Button6", 130, 100, 90, 26);

    // Sonnerie
    CheckBox2 = place(new QCheckBox(QStringLiteral("Activer le PC Speaker"), tab2), "CheckBox2", 12,
                      14, 180, 20);
    CheckBox2->setProperty("componentClass", QStringLiteral("TCheckBox"));
    Button8 = place(new QPushButton(QStringLiteral("Tester"), tab2), "Button8", 286, 11, 80, 26);
    CheckBox1 = place(new QCheckBox(QStringLiteral("Activer la sonnerie"), tab2), "CheckBox1", 12,
                      52, 180, 20);
    CheckBox1->setProperty("componentClass", QStringLiteral("TCheckBox"));
    Edit1 = place(new QLineEdit(tab2), "Edit1", 12, 80, 324, 22);
    // The path can't be typed; it changes only through Button2's file dialog or Button5's default.
    Edit1->setReadOnly(true);
    Button2 = place(new QPushButton(QStringLiteral("..."), tab2), "Button2", 340, 80, 26, 22);
    Button5 = place(new QPushButton(QStringLiteral("Sonnerie par défaut"), tab2), "Button5", 12,
                    114, 150, 26);
    Button4 = place(new QPushButton(QStringLiteral("Tester"), tab2), "Button4", 286, 114, 80, 26);

    // Délai
    Memo1 = place(new QPlainTextEdit(tab3), "Memo1", 8, 8, 366, 118);
    Memo1->setReadOnly(true);
    Memo1->setFrameShape(QFrame::NoFrame);
    setFieldBackground(Memo1, colours::silver);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont small = Memo1->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    Memo1->setFont(small);
    Memo1->setPlainText(
        QStringLiteral("Ce délai correspond, en secondes, à la durée de \n"
                       "sonnerie de votre téléphone, lorsque vous recevez un \n"
                       "appel. \n"
                       "Si au bout de ce délai, vous n'avez pas accepté ou \n"
                       "refusé l'appel, il est alors refusé automatiquement."));
    // The delay can't be typed: UpDown1 moves it in 5-second steps between 10 and 45, and
    // Button1Click reads the number back from this text.
    Edit2 = place(new QLineEdit(QStringLiteral("15"), tab3), "Edit2", 160, 138, 40, 22);
    Edit2->setReadOnly(true);
    UpDown1 = place(new TUpDown(tab3), "UpDown1", 200, 138, 17, 22);
    UpDown1->setRange(10, 45);
    UpDown1->setSingleStep(5);
    // The value 15 matches Edit2's initial text; showEvent's setDelay replaces both with the
    // stored delay.
    UpDown1->setValue(15);

    // Voix
    place(new QLabel(QStringLiteral("Durée de voix par paquet :"), tab4), "LabelDuree", 12, 18, 180,
          17);
    ComboDuree = place(new QComboBox(tab4), "ComboDuree", 200, 14, 170, 24);
    // Each entry keeps its duration in ms as item data, which showEvent's findData and finishOk's
    // currentData use. 1000 gets the "compatible" caption, kDefaultDatagramMs gets "conversation",
    // and any other value gets a plain "N ms".
    for (int ms : kDatagramDurations)
        ComboDuree->addItem(ms == 1000 ? QStringLiteral("1 s (compatible)")
                            : ms == kDefaultDatagramMs
                                ? QStringLiteral("%1 ms (conversation)").arg(ms)
                                : QStringLiteral("%1 ms").arg(ms),
                            ms);
    auto* voixNote = place(new QLabel(tab4), "LabelDureeNote", 12, 48, 358, 74);
    voixNote->setWordWrap(true);
    voixNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    voixNote->setText(
        QStringLiteral("Des paquets courts donnent une conversation sans retard. "
                       "Choisissez 1 s seulement si votre correspondant utilise "
                       "un ancien logiciel qui l'exige."));
    // The devices: the sound server's, by their description.
    const struct {
        const char* name;
        const char* label;
        const char* caption;
        int y;
    } devices[] = {{"LabelMicro", "Micro :", "ComboMicro", 128},
                   {"LabelHautParleur", "Haut-parleur :", "ComboHautParleur", 160},
                   {"LabelSonnerie", "Sonnerie sur :", "ComboSonnerie", 192}};
    // The combos are in micro, speaker, ring order, matching the devices rows, and are assigned to
    // members by index below.
    QComboBox* deviceCombos[3];
    for (int i = 0; i < 3; ++i) {
        place(new QLabel(QString::fromUtf8(devices[i].label), tab4), devices[i].name, 12,
              devices[i].y + 4, 100, 17);
        deviceCombos[i] =
            place(new QComboBox(tab4), devices[i].caption, 120, devices[i].y, 250, 24);
    }
    ComboMicro = deviceCombos[0];
    ComboHautParleur = deviceCombos[1];
    ComboSonnerie = deviceCombos[2];
    ComboMicro->setAccessibleName(QStringLiteral("Micro"));
    ComboHautParleur->setAccessibleName(QStringLiteral("Haut-parleur"));
    ComboSonnerie->setAccessibleName(QStringLiteral("Appareil de la sonnerie"));
    // The list is kept in a member so that it and its changed signal stay alive as long as the
    // window.
    m_devices = AudioBackend::processDefault()->deviceList();
    connect(m_devices.get(), &audio::AudioDeviceList::changed, this,
            // Open, the boxes keep what the user picked; closed, what is in use.
            [this] { fillDeviceCombos(isVisible() ? selectedDevices() : currentDevices()); });
    CheckAnnulationEcho = place(new QCheckBox(QStringLiteral("Annulation d'écho"), tab4),
                                "CheckAnnulationEcho", 12, 224, 358, 20);
    CheckAnnulationEcho->setToolTip(
        QStringLiteral("Retire de votre micro l'écho du haut-parleur et le bruit de fond, "
                       "et règle le niveau de votre voix. Prend effet à l'appel suivant."));

    Button1 = place(new QPushButton(QStringLiteral("&OK"), this), "Button1", 140, 316, 80, 26);
    Button1->setDefault(true);
    Button3 = place(new QPushButton(QStringLiteral("&Annuler"), this), "Button3", 228, 316, 80, 26);
    Button7 = place(new QPushButton(QStringLiteral("A&ide"), this), "Button7", 316, 316, 80, 26);

    WavOpenDialog = new TOpenDialog(QStringLiteral("WavOpenDialog"), this);
    WavOpenDialog->Filter = QStringLiteral("Fichiers sons (*.wav)|*.wav");

    // Any edit to the NTI or password sets IdentityChanged, which makes OK log on again; showEvent
    // clears it after filling the fields.
    connect(Edit4, &QLineEdit::textChanged, this, &TFormParametres::ValueChanged);
    connect(Edit5, &QLineEdit::textChanged, this, &TFormParametres::ValueChanged);
    connect(CheckBox1, &QCheckBox::toggled, this, &TFormParametres::CheckBox1Click);
    connect(CheckBox2, &QCheckBox::toggled, this, &TFormParametres::CheckBox2Click);
    // setDelay blocks UpDown1's signals, so setting the value there doesn't re-enter this
    // connection.
    connect(UpDown1, &TUpDown::valueChanged, this, &TFormParametres::setDelay);
    connect(Button1, &QPushButton::clicked, this, &TFormParametres::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TFormParametres::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TFormParametres::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TFormParametres::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TFormParametres::Button5Click);
    connect(Button6, &QPushButton::clicked, this, &TFormParametres::Button6Click);
    connect(Button7, &QPushButton::clicked, this, &TFormParametres::Button7Click);
    connect(Button8, &QPushButton::clicked, this, &TFormParametres::Button8Click);

    restorePlacement();
    // Running at construction puts the stored settings into m_ctx even if the window is never
    // shown.
    FormCreate();
}

void TFormParametres::FormCreate() {
    const StoredSettings s = loadSettings(*m_ctx.store, m_ctx.defaultRingDir());
    *m_ctx.identity = Identity{s.Nti, s.Password};
    *m_ctx.ring = s.ring;
    // The stored ring path passes through ringFileOrDefault, with the default ring file as the
    // fallback.
    m_ctx.ring->RingFile =
        ringFileOrDefault(m_ctx.ring->RingFile, defaultRingFile(m_ctx.defaultRingDir()));
    m_ctx.session->DatagramMs = loadDatagramMs(*m_ctx.store);
    // The stored devices go into DeviceChoice first, so that currentDevices, and therefore the
    // boxes, show what the streams will use.
    applyDevices(loadAudioDevices(*m_ctx.store));
    fillDeviceCombos(currentDevices());
    m_ctx.session->EchoCancellation = loadEchoCancellation(*m_ctx.store);
    CheckBox1->setChecked(m_ctx.ring->RingEnabled);
    // toggled fires only on a change, so the handler is called directly to make the ring widgets'
    // state match even when setChecked changed nothing.
    CheckBox1Click();
    CheckBox2->setChecked(m_ctx.ring->SpeakerEnabled);
    CheckBox2Click();
    if (!m_ctx.ring->RingFile.isEmpty())
        loadRingFile(m_ctx.ring->RingFile);
}

bool TFormParametres::loadRingFile(const QString& path) {
    // The read is capped at kRingMaxBytes; any status other than Ok is reported and treated as a
    // failure.
    recordfile::ReadResult file = recordfile::read(path, recordfile::kRingMaxBytes);
    if (file.status != recordfile::ReadStatus::Ok) {
        m_ctx.prompts->tell(Prompts::Kind::Error, recordfile::unreadableText(path));
        return false;
    }
    // The player's sound is replaced only on success, so a failed read keeps the previous sound
    // playing.
    m_ctx.ringPlayer->Sound = std::move(file.data);
    return true;
}

void TFormParametres::showEvent(QShowEvent* event) {
    TPersistentForm::showEvent(event);
    Edit4->setText(m_ctx.identity->Nti);
    Edit5->setText(m_ctx.identity->Password);
    Edit1->setText(m_ctx.ring->RingFile);
    setDelay(m_ctx.ring->RingDelay);
    // findData gives -1 for a duration that isn't listed; std::max then selects the first entry
    // instead.
    ComboDuree->setCurrentIndex(std::max(0, ComboDuree->findData(m_ctx.session->DatagramMs)));
    fillDeviceCombos(currentDevices());
    CheckAnnulationEcho->setChecked(m_ctx.session->EchoCancellation);
    CheckBox1->setChecked(m_ctx.ring->RingEnabled);
    CheckBox1Click();
    CheckBox2->setChecked(m_ctx.ring->SpeakerEnabled);
    CheckBox2Click();
    IdentityChanged = false;  // last: filling the boxes fired ValueChanged
    m_busy = false;
}

// DeviceChoice is a process-wide instance, so this reads the choice the audio streams use, not the
// boxes.
AudioDeviceNames TFormParametres::currentDevices() const {
    const auto& choice = audio::DeviceChoice::instance();
    using Role = audio::DeviceChoice::Role;
    return {choice.chosen(Role::Microphone), choice.chosen(Role::Speaker),
            choice.chosen(Role::Ring)};
}

void TFormParametres::applyDevices(const AudioDeviceNames& devices) {
    auto& choice = audio::DeviceChoice::instance();
    using Role = audio::DeviceChoice::Role;
    choice.setChosen(Role::Microphone, devices.microphone);
    choice.setChosen(Role::Speaker, devices.speaker);
    choice.setChosen(Role::Ring, devices.ring);
}

AudioDeviceNames TFormParametres::selectedDevices() const {
    return {ComboMicro->currentData().toString(), ComboHautParleur->currentData().toString(),
            ComboSonnerie->currentData().toString()};
}

void TFormParametres::fillDeviceCombos(const AudioDeviceNames& selected) {
    // For one combo, signals are blocked while it is cleared and refilled: first the fixed
    // entries, then the present devices, then wanted is selected by its data. A stored empty name,
    // for example, matches the fixed entry whose data is QString().
    const auto fill = [](QComboBox* combo, const QList<audio::DeviceInfo>& present,
                         const QList<std::pair<QString, QString>>& first, const QString& wanted) {
        const QSignalBlocker block(combo);
        combo->clear();
        for (const auto& [caption, name] : first)
            combo->addItem(caption, name);
        for (const audio::DeviceInfo& d : present)
            combo->addItem(d.description.isEmpty() ? d.name : d.description, d.name);
        int at = combo->findData(wanted);
        if (at < 0) {
            // A stored device that is not there now: kept, greyed out; the
            // default plays meanwhile.
            combo->addItem(QStringLiteral("%1 (absent)").arg(wanted), wanted);
            at = combo->count() - 1;
            // Disabling one entry needs QStandardItemModel, QComboBox's default model; with any
            // other model the absent entry stays selectable.
            if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
                model->item(at)->setEnabled(false);
        }
        combo->setCurrentIndex(at);
    };
    const QString byDefault = QStringLiteral("Par défaut");
    fill(ComboMicro, m_devices->microphones(), {{byDefault, QString()}}, selected.microphone);
    fill(ComboHautParleur, m_devices->speakers(), {{byDefault, QString()}}, selected.speaker);
    // For the ring, an empty name means "same as the speaker", while "Par défaut" carries
    // kDefaultSpeaker's name, so the two entries are stored differently.
    fill(ComboSonnerie, m_devices->speakers(),
         {{QStringLiteral("Comme le haut-parleur"), QString()},
          {byDefault, QString::fromLatin1(audio::kDefaultSpeaker)}},
         selected.ring);
}

void TFormParametres::setDelay(int seconds) {
    // Without the blocker, setValue would emit valueChanged, which is connected back to this
    // method.
    const QSignalBlocker block(UpDown1);
    UpDown1->setValue(seconds);
    Edit2->setText(QString::number(seconds));
}

void TFormParametres::ValueChanged() {
    IdentityChanged = true;
}

void TFormParametres::CheckBox1Click() {
    const bool on = CheckBox1->isChecked();
    // The ring file, its chooser, its test and its default button are usable only while the ring
    // is enabled.
    for (QWidget* w : {static_cast<QWidget*>(Edit1), static_cast<QWidget*>(Button2),
                       static_cast<QWidget*>(Button4), static_cast<QWidget*>(Button5)})
        w->setEnabled(on);
}

void TFormParametres::CheckBox2Click() {
    Button8->setEnabled(CheckBox2->isChecked());
}

void TFormParametres::Button1Click() {
    if (m_busy)
        return;
    // Stops any test playback from Button4 and restores looping, since Button4 turns looping off.
    m_ctx.ringPlayer->setActive(false);
    m_ctx.ringPlayer->Loop = true;
    // m_ctx takes the widget values here, before any log-on or save.
    m_ctx.ring->RingFile = Edit1->text();
    Identity& id = *m_ctx.identity;
    id = Identity{Edit4->text(), Edit5->text()};
    m_ctx.ring->RingEnabled = CheckBox1->isChecked();
    m_ctx.ring->SpeakerEnabled = CheckBox2->isChecked();
    m_ctx.ring->RingDelay = Edit2->text().toInt();
    // When the identity wasn't edited, there is no log-on and the settings go straight to be
    // saved.
    if (!IdentityChanged) {
        finishOk();
        return;
    }
    m_busy = true;
    // m_busy stays set until the callback, so OK, Purger and closing are ignored meanwhile.
    m_ctx.login->logon(id.Nti, id.Password, m_ctx.session->OwnAddress, [this] {
        m_busy = false;
        finishOk();
    });
}

void TFormParametres::finishOk() {
    if (!m_ctx.login->loginLoop())
        return;  // the program is ending: nothing is written
    StoredSettings s;
    s.Nti = m_ctx.identity->Nti;
    s.Password = m_ctx.identity->Password;
    s.ring = *m_ctx.ring;
    QString error;
    // Groups are saved in order: identity and ring, datagram duration, devices, echo cancellation.
    // Each m_ctx field or device choice is updated only after its own save succeeds; a failure
    // shows the error and leaves the later groups unsaved with the window open.
    if (!saveSettings(*m_ctx.store, s, &error)) {
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
        return;  // the window stays open
    }
    const int ms = ComboDuree->currentData().toInt();
    if (!saveDatagramMs(*m_ctx.store, ms, &error)) {
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
        return;
    }
    m_ctx.session->DatagramMs = ms;
    const AudioDeviceNames devices = selectedDevices();
    if (!saveAudioDevices(*m_ctx.store, devices, &error)) {
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
        return;
    }
    applyDevices(devices);
    const bool echo = CheckAnnulationEcho->isChecked();
    if (!saveEchoCancellation(*m_ctx.store, echo, &error)) {
        m_ctx.prompts->tell(Prompts::Kind::Error, error);
        return;
    }
    m_ctx.session->EchoCancellation = echo;
    // The player's sound is reread from the kept ring path before the window closes.
    if (!m_ctx.ring->RingFile.isEmpty())
        loadRingFile(m_ctx.ring->RingFile);
    accept();
}

// Cancel stops any test and restores looping, then reloads the kept RingFile, so a sound loaded by
// Button2 or Button5 for a path that wasn't kept is replaced.
void TFormParametres::Button3Click() {
    m_ctx.ringPlayer->setActive(false);
    m_ctx.ringPlayer->Loop = true;
    if (!m_ctx.ring->RingFile.isEmpty())
        loadRingFile(m_ctx.ring->RingFile);
    QDialog::reject();
}

// Escape and the close box go through reject, so they get the same cleanup as Annuler; while a
// log-on is outstanding they do nothing.
void TFormParametres::reject() {
    if (m_busy)
        return;
    Button3Click();
}

void TFormParametres::Button2Click() {
    // A false result means no file was chosen, and the path is left as it was.
    if (!WavOpenDialog->Execute(this))
        return;
    Edit1->setText(WavOpenDialog->FileName);
    if (!Edit1->text().isEmpty())
        loadRingFile(Edit1->text());
}

void TFormParametres::Button5Click() {
    // A failed read shows the error box; the path stays in Edit1 regardless.
    Edit1->setText(defaultRingFile(m_ctx.defaultRingDir()));
    loadRingFile(Edit1->text());
}

// Plays the ring once: the player is stopped, looping is turned off, then it starts with whatever
// sound was last loaded.
void TFormParametres::Button4Click() {
    m_ctx.ringPlayer->setActive(false);
    m_ctx.ringPlayer->Loop = false;
    m_ctx.ringPlayer->setActive(true);
}

void TFormParametres::Button8Click() {
    m_ctx.beeper->PlayDefault();
}

void TFormParametres::Button6Click() {
    if (m_busy)
        return;
    // Any answer other than Yes leaves everything untouched.
    if (m_ctx.prompts->ask(
            Prompts::Kind::Confirmation,
            QStringLiteral("Êtes-vous sûr de vouloir purger le NTI et le mot de passe ?"),
            Prompts::Buttons::YesNo) != Prompts::Answer::Yes)
        return;
    m_busy = true;
    // The chain is log off, clear the stored identity, log on with an empty identity, then
    // finishPurge. m_busy stays set throughout and is cleared only on a store failure or after the
    // final log-on.
    m_ctx.login->logoff(m_ctx.identity->Nti, m_ctx.identity->Password, [this] {
        QString error;
        if (!clearIdentity(*m_ctx.store, &error)) {
            m_busy = false;
            m_ctx.prompts->tell(Prompts::Kind::Error, error);
            return;
        }
        // Clearing the fields fires ValueChanged, which sets IdentityChanged.
        Edit4->clear();
        Edit5->clear();
        *m_ctx.identity = Identity{};
        m_ctx.login->logon(QString(), QString(), m_ctx.session->OwnAddress, [this] {
            m_busy = false;
            finishPurge();
        });
    });
}

void TFormParametres::finishPurge() {
    // When the login loop says to go on, the fields show m_ctx.identity as it stands after the
    // empty log-on.
    if (!m_ctx.login->loginLoop())
        return;
    Edit4->setText(m_ctx.identity->Nti);
    Edit5->setText(m_ctx.identity->Password);
}

void TFormParametres::Button7Click() {
    showHelpContents(this);
}
