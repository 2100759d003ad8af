// The registry of sound backends: an --audio value is NAME or NAME:ARGUMENT, and the
// table below is the only place that knows the names.

#include "audio/audiodevice.h"
#include "audio/backends.h"

#include <QStringList>

namespace {

// One registry row: the name matched against the part of the --audio value before the colon, the
// form printed in errors and usage, a check of the argument and the factory.
struct BackendEntry {
    const char* name;
    const char* form;  // as the usage texts show it
    bool (*accepts)(const QString& argument, bool hasArgument);
    std::unique_ptr<AudioBackend> (*create)(const QString& spec, const QString& argument,
                                            QString* error);
};

// Only the bare name is accepted: "null:" has an argument, even though it is empty, and is
// refused.
bool noArgument(const QString&, bool hasArgument) {
    return !hasArgument;
}

// "in.wav,out.wav" splits into two non-empty paths and passes. "in.wav," has an empty second path,
// and "a,b,c" has three parts; both fail.
bool twoFiles(const QString& argument, bool hasArgument) {
    const QStringList paths = argument.split(QLatin1Char(','));
    return hasArgument && paths.size() == 2 && !paths[0].isEmpty() && !paths[1].isEmpty();
}

// The order here is the order specForms() lists, and the last entry is the one put after "or".
const BackendEntry kBackends[] = {
    {"system", "system", noArgument, audio::createSystemBackend},
    {"null", "null", noArgument, audio::createNullBackend},
    {"file", "file:IN.wav,OUT.wav", twoFiles, audio::createFileBackend},
};

// The entry named by the --audio value's prefix, or null.
const BackendEntry* findBackend(const QString& spec, QString* argument, bool* hasArgument) {
    // Only the first colon splits: "file:a.wav,b.wav" gives the name "file" and the argument
    // "a.wav,b.wav".
    const qsizetype colon = spec.indexOf(QLatin1Char(':'));
    const QString name = colon < 0 ? spec : spec.left(colon);
    *hasArgument = colon >= 0;
    *argument = colon < 0 ? QString() : spec.mid(colon + 1);
    for (const BackendEntry& entry : kBackends)
        if (name == QLatin1String(entry.name))
            return &entry;
    return nullptr;
}

// Function-local static, so the slot exists before its first use from any static code.
std::shared_ptr<AudioBackend>& processDefaultSlot() {
    static std::shared_ptr<AudioBackend> backend;
    return backend;
}

}  // namespace

QString AudioBackend::specForms() {
    QStringList forms;
    for (const BackendEntry& entry : kBackends)
        forms << QString::fromLatin1(entry.form);
    // With the three entries this gives "system, null or file:IN.wav,OUT.wav".
    const QString last = forms.takeLast();
    return forms.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

bool AudioBackend::acceptsSpec(const QString& spec) {
    QString argument;
    bool hasArgument = false;
    const BackendEntry* entry = findBackend(spec, &argument, &hasArgument);
    return entry && entry->accepts(argument, hasArgument);
}

std::unique_ptr<AudioBackend> AudioBackend::fromSpec(const QString& spec, QString* error) {
    QString argument;
    bool hasArgument = false;
    const BackendEntry* entry = findBackend(spec, &argument, &hasArgument);
    if (!entry || !entry->accepts(argument, hasArgument)) {
        if (error) {
            // A known name with a bad argument shows that backend's own form. An unknown name
            // shows every form.
            const QString expected = entry ? QString::fromLatin1(entry->form) : specForms();
            *error = QStringLiteral("--audio: expected %1, not \"%2\"").arg(expected, spec);
        }
        return nullptr;
    }
    // The factory may still fail, for example on an unreadable WAV file, and returns null with its
    // own error.
    return entry->create(spec, argument, error);
}

std::shared_ptr<AudioBackend> AudioBackend::processDefault() {
    auto& slot = processDefaultSlot();
    // If the "system" backend cannot be made, the slot stays null and the next call tries again.
    if (!slot)
        slot = fromSpec(QStringLiteral("system"), nullptr);
    return slot;
}

void AudioBackend::setProcessDefault(std::shared_ptr<AudioBackend> backend) {
    processDefaultSlot() = std::move(backend);
}
