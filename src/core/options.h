#pragma once
// Runtime options of the client: command line first, then environment, then
// defaults. Operation and tests use them; defaults give the normal behaviour.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>

#include "voice/callcodec.h"

struct Options {
    QString configDir;   // --config / BRIVOX_CONFIG_DIR
    QString directory;   // --directory / BRIVOX_DIRECTORY
    QString address;     // --address / BRIVOX_ADDRESS (empty: the machine's)
    QString audio;       // --audio / BRIVOX_AUDIO: system, null, file:IN.wav,OUT.wav
    QString automation;  // --automation / BRIVOX_AUTOMATION (empty: off)
    QString callNti;     // from a brivox:NTI argument (empty: none, or not a valid link)
    // --no-rendezvous / BRIVOX_RENDEZVOUS=0: calls take the original route
    // only, as a compatible peer's do.
    bool rendezvous = true;
    // --codecs / BRIVOX_CODECS: what a call on the new route offers, best
    // first.
    QList<CallCodec> codecs{CallCodec::Opus, CallCodec::Gsm};
    bool help = false;     // --help / -h
    bool version = false;  // --version

    static constexpr const char* kDefaultDirectory = "127.0.0.1:8711";
};

// What --audio takes. The sound backends' registry lives above core, with
// the devices; the program hands its rules in.
struct AudioSpecRules {
    std::function<bool(const QString& spec)> accepts;
    QString forms;  // for the texts: "system, null or file:IN.wav,OUT.wav"
};

// Parses args (without the program name). On a bad value returns false and
// sets error to a one-line message for stderr.
bool parseOptions(const QStringList& args, const QProcessEnvironment& env,
                  const AudioSpecRules& audio, Options* out, QString* error);

// The --help text.
QString optionsUsage(const AudioSpecRules& audio);
