#include "platform/localaddress.h"

#include <QHostAddress>
#include <QHostInfo>

namespace {
QString& overrideAddress() {
    static QString address;
    return address;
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

QString GetLocalAddress() {
    if (!overrideAddress().isEmpty())
        return overrideAddress();
    const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName().left(64));
    if (info.error() != QHostInfo::NoError)
        return {};
    QStringList list;
    for (const QHostAddress& a : info.addresses())
        list.append(a.toString());
    return lastIPv4Address(list);
}
