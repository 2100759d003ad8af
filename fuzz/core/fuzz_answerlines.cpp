// A directory answer of any bytes: cutting it into lines, reading a look-up
// result and a display name never crash, and every line is non-empty and
// free of blanks and control characters at both ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/callcontrol.h"
#include "core/directoryrequests.h"
#include "text/ansi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString answer =
        ansi::toUnicode(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    std::optional<QStringList> lines = directory::cutAnswerLines(answer);
    if (!lines)
        return 0;
    for (const QString& line : *lines) {
        if (line.isEmpty() || line.front().unicode() <= 0x20 || line.back().unicode() <= 0x20)
            std::abort();
    }
    QStringList lookUp = *lines;
    directory::stripLookUpLabel(lookUp);
    (void)directory::lookUpResult(lookUp);
    (void)CallControl::displayName(lookUp);
    return 0;
}
