#pragma once

#include <QString>

// The machine's IPv4 address as dotted text: the last IPv4 address that the
// host name resolves to, or empty when it does not resolve. An override
// (the --address option) wins when set.
QString GetLocalAddress();
void setLocalAddressOverride(const QString& address);
// Of a host's address list, the last IPv4 address (empty when none).
QString lastIPv4Address(const QStringList& addresses);
