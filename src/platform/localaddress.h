#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// The machine's own IPv4 address as dotted text, as peers must reach it:
// the source address of the default route, else the last IPv4 address of
// the host name's list when it is not loopback and is the address of an
// interface that is up, else the first non-loopback
// IPv4 address of an interface that is up, else loopback. An override (the
// --address option) wins when set. Cheap enough to ask before every send:
// the route and interfaces come from the kernel without a packet or a name
// look-up, and the host name's list is refreshed in the background.
QString GetLocalAddress();
void setLocalAddressOverride(const QString& address);

// Of a host's address list, the last IPv4 address (empty when none).
QString lastIPv4Address(const QStringList& addresses);
// The rule above on what was found: routeSource null when there is no
// route, hostList the host name's addresses, interfaces those of the
// interfaces that are up, in their order.
QString chooseOwnAddress(const QHostAddress& routeSource, const QStringList& hostList,
                         const QList<QHostAddress>& interfaces);
// The address the kernel would send from towards the default route
// (connecting a datagram socket sends nothing); null when none.
QHostAddress defaultRouteSource();
