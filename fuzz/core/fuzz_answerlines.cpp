// A directory answer of any bytes: cutting it into lines and reading it as each kind of answer
// (log-on, look-up, address-book check, contact details) and its first line as an NTI or a
// server address never crash; every line is non-empty and free of blanks and control
// characters at both ends, and the typed results hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/directoryrequests.h"
#include "text/ansi.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString answer =
        ansi::toUnicode(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    std::optional<QStringList> lines = directory::cutAnswerLines(answer);
    if (!lines)
        return 0;
    for (const QString& line : *lines)
        check(!line.isEmpty() && line.front().unicode() > 0x20 && line.back().unicode() > 0x20);

    const directory::LogonAnswer logon = directory::readLogon(*lines);
    check(!logon.hasNotices || logon.messagesBlock);

    QStringList lookUpLines = *lines;
    directory::stripLookUpLabel(lookUpLines);
    const directory::LookUpAnswer lookUp = directory::readLookUp(true, lookUpLines);
    check(lookUp.hasName == (lookUpLines.size() >= 3));
    check(lookUp.serverError == (lookUp.value == QLatin1String("Err")));

    const qsizetype count =
        lines->isEmpty() ? 0 : lines->size() % (directory::kMaxNtisPerCheck + 1);
    if (const auto presences = directory::readAddressBookCheck(true, *lines, count))
        check(presences->size() <= count);

    const directory::ContactDetails details = directory::readContactDetails(true, *lines);
    check(details.outcome == directory::ContactDetails::Outcome::Found || !details.company);

    if (!lines->isEmpty()) {
        (void)directory::toNti(lines->first());
        (void)directory::parseServerAddress(lines->first());
    }
    return 0;
}
