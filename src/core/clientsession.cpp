#include "core/clientsession.h"

#include <QJsonValue>
#include <QMetaProperty>

QString ClientSession::codecHex() const {
    return Codec ? QString::fromLatin1(Codec->toBytes().toHex()) : QString();
}

QJsonObject gadgetJson(const QMetaObject& meta, const void* gadget) {
    QJsonObject out;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty p = meta.property(i);
        const QVariant v = p.readOnGadget(gadget);
        if (v.metaType() == QMetaType::fromType<QDateTime>()) {
            const QDateTime t = v.toDateTime();
            out.insert(QLatin1String(p.name()), t.isValid() ? t.toString(Qt::ISODate) : QString());
        } else {
            out.insert(QLatin1String(p.name()), QJsonValue::fromVariant(v));
        }
    }
    return out;
}
