#pragma once
// Whom a call-log entry calls back. An entry written since the log holds
// NTIs names its peer's; an older one holds only a name, which calls back
// only when it names exactly one contact: a guess could call a stranger.

#include <QList>
#include <optional>

#include "core/calllog.h"
#include "core/contactbook.h"

// The contact's name as the log writes a peer's: first name, then last name,
// as the directory gives it.
QString callLogName(const ContactRecord& contact);

// The NTI to call back, or none (calling back is not offered). Contacts that
// share one NTI count as one.
std::optional<qint32> callBackNti(const CallLogRecord& record,
                                  const QList<ContactRecord>& contacts);
