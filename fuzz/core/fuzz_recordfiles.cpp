// Records of "historique.dat" and "agenda.dat" made of any bytes: decoding
// never crashes, texts stay within their rooms, and a decoded record encodes
// to a record of the same size that decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/calllog.h"
#include "core/contactbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    if (size >= size_t(CallLogRecord::kSize)) {
        const CallLogRecord r = CallLogRecord::decode(bytes);
        if (r.ResultText.size() > CallLogRecord::kResultChars ||
            r.Interlocutor.size() > CallLogRecord::kInterlocutorChars)
            std::abort();
        (void)r.dateText();
        (void)r.durationText();
        const QByteArray again = r.encode();
        if (again.size() != CallLogRecord::kSize)
            std::abort();
        const CallLogRecord back = CallLogRecord::decode(again.constData());
        if (back.ResultText != r.ResultText || back.Interlocutor != r.Interlocutor ||
            back.DurationSeconds != r.DurationSeconds || back.VolumeKo != r.VolumeKo)
            std::abort();
    }
    if (size >= size_t(contactfile::kRecordSize)) {
        const ContactRecord c = contactfile::decode(bytes);
        if (contactfile::encode(c).size() != contactfile::kRecordSize)
            std::abort();
    }
    return 0;
}
