#include "voice/acmdialog.h"

#include "voice/gsmcodec.h"

QList<FormatChoice> TACMDialog::supportedFormats() {
    // GSM 6.10 at 8000 Hz mono is the only format whose second fits a
    // datagram the peer reads whole (2048 bytes) with the codecs we run.
    const CodecFormat gsm;
    Q_ASSERT(gsmSupports(gsm));
    return {FormatChoice{kDefaultTagName, kDefaultFormatName, gsm}};
}

const CodecFormat* TACMDialog::ChooseFormat() {
    if (!m_block) {
        m_block = std::make_unique<CodecFormat>();
        m_tagName = kDefaultTagName;
        m_formatName = kDefaultFormatName;
    }
    const QList<FormatChoice> choices = supportedFormats();
    int current = 0;
    for (int i = 0; i < choices.size(); ++i)
        if (choices[i].format == *m_block) {
            current = i;
            break;
        }
    const int picked = m_chooser ? m_chooser->choose(choices, current) : current;
    if (picked < 0 || picked >= choices.size())
        return nullptr;
    *m_block = choices[picked].format;
    m_tagName = choices[picked].tagName.left(kTagNameChars - 1);
    m_formatName = choices[picked].formatName.left(kFormatNameChars - 1);
    return m_block.get();
}
