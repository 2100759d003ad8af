/*
 * Gathers, on each GetLocalAddress call, the route's source address from the kernel, the host
 * name's list as last cached, and the addresses of up interfaces, then lets chooseOwnAddress pick
 * by preference unless an override string is set. The host list is the only shared state with a
 * mutex: a background QHostInfo lookup refills it and each read starts the next one.
 */
#include "platform/localaddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostInfo>
#include <QMutex>
#include <QNetworkInterface>

namespace {

// Function-local static built on first call; unlike the host list it has no mutex.
QString& overrideAddress() {
    static QString address;
    return address;
}

bool usable(const QHostAddress& a) {
    return a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback() && !a.isNull() &&
           a != QHostAddress(QHostAddress::AnyIPv4);
}

// The host name's list, looked up in the background: a resolver may wait
// on the network, and the address is asked for on the UI thread.
struct HostList {
    QMutex mutex;
    QStringList addresses;
    bool lookingUp = false;
};

HostList& hostList() {
    static HostList list;
    return list;
}

// Returns the list as it stood and starts a lookup when none is running, so the first call gives
// an empty list and later ones the previous lookup's result.
QStringList cachedHostList() {
    HostList& h = hostList();
    QMutexLocker lock(&h.mutex);
    const QStringList result = h.addresses;
    if (h.lookingUp || !QCoreApplication::instance())
        return result;
    h.lookingUp = true;
    lock.unlock();
    // The application object is the context: the callback runs on its thread.
    QHostInfo::lookupHost(QHostInfo::localHostName().left(64), QCoreApplication::instance(),
                          [](const QHostInfo& info) {
                              QStringList list;
                              for (const QHostAddress& a : info.addresses())
                                  list.append(a.toString());
                              HostList& cache = hostList();
                              QMutexLocker done(&cache.mutex);
                              // A failed lookup leaves an empty list here, replacing the old one.
                              cache.addresses = list;
                              cache.lookingUp = false;
                          });
    return result;
}

QList<QHostAddress> upInterfaceAddresses() {
    QList<QHostAddress> result;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        if (!(i.flags() & QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry& e : i.addressEntries())
            result.append(e.ip());
    }
    return result;
}

}  // namespace

void setLocalAddressOverride(const QString& address) {
    overrideAddress() = address;
}

QString lastIPv4Address(const QStringList& addresses) {
    QString result;
    for (const QString& a : addresses) {
        QHostAddress h(a);
        if (h.protocol() == QAbstractSocket::IPv4Protocol)
            result = h.toString();
    }
    return result;
}

QString chooseOwnAddress(const QHostAddress& routeSource, const QStringList& hostList,
                         const QList<QHostAddress>& interfaces) {
    if (usable(routeSource))
        return routeSource.toString();
    // The host name's address counts only where it is one of ours: a copied
    // hosts file may name another machine's.
    const QHostAddress listed(lastIPv4Address(hostList));
    // A usable listed address of no up interface falls through to the scan.
    if (usable(listed) && interfaces.contains(listed))
        return listed.toString();
    for (const QHostAddress& a : interfaces) {
        if (usable(a))
            return a.toString();
    }
    return QHostAddress(QHostAddress::LocalHost).toString();
}

QHostAddress defaultRouteSource() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    // Any address outside the local networks follows the default route; a
    // documentation address is never a real peer.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
    QHostAddress result;
    // Connecting a datagram socket makes the kernel choose the source address that getsockname
    // then reports; any failure leaves the result null.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0)
            result = QHostAddress(ntohl(local.sin_addr.s_addr));
    }
    ::close(fd);
    return result;
}

QString GetLocalAddress() {
    if (!overrideAddress().isEmpty())
        return overrideAddress();
    return chooseOwnAddress(defaultRouteSource(), cachedHostList(), upInterfaceAddresses());
}
