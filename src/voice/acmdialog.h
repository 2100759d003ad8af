#pragma once
// The format chooser of the run: offers the formats our codec layer runs and
// keeps the chosen one (CodecFormat) for the rest of the process. The window
// itself is behind FormatChooser, so that this part needs no widgets.

#include "voice/codecformat.h"

#include <QList>
#include <QString>
#include <memory>

// One format as the chooser shows it.
struct FormatChoice {
    QString tagName;     // the format family, "GSM 6.10"
    QString formatName;  // its attributes, "8 000 Hz; Mono"
    CodecFormat format;
};

class FormatChooser {
public:
    virtual ~FormatChooser() = default;
    // Lets the user pick among choices, starting on choices[current].
    // Returns the index picked, or -1 when the user cancelled.
    virtual int choose(const QList<FormatChoice>& choices, int current) = 0;
};

class TACMDialog {
public:
    // The names the chooser starts on, with the default format.
    static inline const QString kDefaultTagName = QStringLiteral("GSM 6.10");
    static inline const QString kDefaultFormatName = QStringLiteral("8 000 Hz; Mono");
    // Room the chooser's name fields have, in characters.
    static constexpr int kTagNameChars = 48;
    static constexpr int kFormatNameChars = 128;

    // The formats the codec layer runs, the default first.
    static QList<FormatChoice> supportedFormats();

    // Not owned; without one, ChooseFormat takes the format it would open on
    // (the preset at start-up), as the confirmed chooser does.
    void setChooser(FormatChooser* chooser) { m_chooser = chooser; }

    // Opens the chooser on the current format (the default the first time).
    // Returns the chosen format, valid for the life of this object, or null
    // when the user cancelled; a cancel keeps the previous choice for the
    // next call but returns null.
    const CodecFormat* ChooseFormat();

    QString tagName() const { return m_tagName; }
    QString formatName() const { return m_formatName; }

private:
    FormatChooser* m_chooser = nullptr;
    std::unique_ptr<CodecFormat> m_block;
    QString m_tagName, m_formatName;
};
