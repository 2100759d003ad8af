// The message server's reader: whatever bytes a peer sends, it yields at most
// one message, takes no more bytes than the two length fields announce, and
// asks for no field longer than the protocol allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/msgprotocol.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    qsizetype pos = 0;
    int calls = 0;
    const std::optional<msgwire::Fields> fields = msgwire::readFields([&](int n) {
        check(n >= 1 && n <= msgwire::kMaxField);
        check(++calls <= 4);
        const qsizetype take = std::min<qsizetype>(n, input.size() - pos);
        const QByteArray out = input.mid(pos, take);
        pos += take;
        return out;
    });
    check(pos <= input.size());
    if (!fields)
        return 0;
    // Exactly the announced bytes were taken, and they are the fields.
    const qsizetype nameLen = fields->from.size();
    const qsizetype textLen = fields->msg.size();
    check(nameLen <= msgwire::kMaxField && textLen <= msgwire::kMaxField);
    check(pos == 8 + nameLen + textLen);
    const std::optional<int> announcedName = msgwire::strToInt(input.left(4));
    check(announcedName && std::max(*announcedName, 0) == nameLen);
    check(input.mid(4, nameLen) == fields->from);
    const std::optional<int> announcedText = msgwire::strToInt(input.mid(4 + nameLen, 4));
    check(announcedText && std::max(*announcedText, 0) == textLen);
    check(input.mid(8 + nameLen, textLen) == fields->msg);
    // What the client would send for these fields reads back the same.
    const QByteArray wire = msgwire::encodeField(fields->from) + msgwire::encodeField(fields->msg);
    qsizetype again = 0;
    const std::optional<msgwire::Fields> reread = msgwire::readFields([&](int n) {
        const QByteArray out = wire.mid(again, n);
        again += out.size();
        return out;
    });
    check(reread && reread->from == fields->from && reread->msg == fields->msg);
    check(again == wire.size());
    return 0;
}
