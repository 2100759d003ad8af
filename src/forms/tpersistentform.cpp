/*
 * Saves and restores a window's position, size and selected component properties through one
 * placement file shared by all persistent windows. restorePlacement reads four geometry keys from
 * a section named after the window's objectName, then LoadProperties writes stored texts onto
 * components; savePlacement writes geometry, then SaveProperties. Both property passes walk
 * considered(): components whose nearest enclosing window is this one, each with its class's
 * property list, filtered by SavedProperties. Values become text through PropertyToText and go
 * back through writeProperty.
 */
#include "forms/tpersistentform.h"

#include <QCheckBox>
#include <QFrame>
#include <QVariant>

#include "core/placementfile.h"
#include "forms/widgets.h"

namespace {
// Starts as null; restorePlacement and savePlacement do nothing until setPlacementFile has been
// called.
PlacementFile*& sharedFile() {
    static PlacementFile* file = nullptr;
    return file;
}

const char* const kComponentClass = "componentClass";

// A class that is unknown, or a component with no componentClass, yields no properties, so it
// takes no part.
QStringList propertiesOf(const QString& className) {
    if (className == QLatin1String("TPanel"))
        return {QStringLiteral("Left"), QStringLiteral("Top"), QStringLiteral("Width"),
                QStringLiteral("Height")};
    if (className == QLatin1String("TCheckBox"))
        return {QStringLiteral("Checked")};
    if (className == QLatin1String("TOpenDialog"))
        return {QStringLiteral("FileName"), QStringLiteral("InitialDir")};
    return {};
}
}  // namespace

void TPersistentForm::setPlacementFile(PlacementFile* file) {
    sharedFile() = file;
}

PlacementFile* TPersistentForm::placementFile() {
    return sharedFile();
}

TPersistentForm::TPersistentForm(const QString& name, QWidget* parent) : QDialog(parent) {
    setObjectName(name);
    InitSavedProperties();
}

// An entry is either a bare property name, which matches any class, or "Class.Property", which
// matches one class only.
void TPersistentForm::InitSavedProperties() {
    SavedProperties = {QStringLiteral("Checked"),     QStringLiteral("InitialDir"),
                       QStringLiteral("FileName"),    QStringLiteral("TPanel.Top"),
                       QStringLiteral("TPanel.Left"), QStringLiteral("TPanel.Height"),
                       QStringLiteral("TPanel.Width")};
    std::sort(
        SavedProperties.begin(), SavedProperties.end(),
        [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
}

// For example, TPanel/Top matches only through "TPanel.Top", while TOpenDialog/FileName matches
// the bare "FileName".
bool TPersistentForm::IsPropertySaved(const QString& className, const QString& propertyName) const {
    return SavedProperties.contains(propertyName, Qt::CaseInsensitive) ||
           SavedProperties.contains(className + QLatin1Char('.') + propertyName,
                                    Qt::CaseInsensitive);
}

QList<TPersistentForm::Property> TPersistentForm::considered() const {
    QList<Property> list;
    const QList<QObject*> all = findChildren<QObject*>();
    for (QObject* component : all) {
        // Owned windows (dialogs parented to this one) keep their own sections.
        QObject* owner = component->parent();
        // The walk starts at the parent and skips non-widget owners such as a TOpenDialog,
        // stopping at the first widget that is a window. Components inside a dialog parented to
        // this form therefore stop at that dialog and are skipped.
        while (owner && !(owner->isWidgetType() && static_cast<QWidget*>(owner)->isWindow()))
            owner = owner->parent();
        if (owner != this)
            continue;
        // A missing property reads as an empty string, which propertiesOf maps to no properties.
        const QString cls = component->property(kComponentClass).toString();
        for (const QString& name : propertiesOf(cls))
            list.append(Property{component, cls, name});
    }
    return list;
}

QVariant TPersistentForm::readProperty(const Property& p) {
    if (p.className == QLatin1String("TPanel")) {
        // The cast relies on "TPanel" being set only on widgets.
        const auto* w = static_cast<QWidget*>(p.component);
        if (p.name == QLatin1String("Left"))
            return w->x();
        if (p.name == QLatin1String("Top"))
            return w->y();
        if (p.name == QLatin1String("Width"))
            return w->width();
        // Any other name in the TPanel list is Height.
        return w->height();
    }
    if (p.className == QLatin1String("TCheckBox"))
        return static_cast<QCheckBox*>(p.component)->isChecked();
    // TOpenDialog reaches here: FileName and InitialDir are read through its declared Qt
    // properties.
    return p.component->property(p.name.toLatin1().constData());
}

void TPersistentForm::writeProperty(const Property& p, const QString& text) {
    if (p.className == QLatin1String("TPanel")) {
        bool ok = false;
        // Text that is not an integer leaves the panel unchanged.
        const int v = text.toInt(&ok);
        if (!ok)
            return;
        auto* w = static_cast<QWidget*>(p.component);
        QRect g = w->geometry();
        // moveLeft and moveTop keep the size; setWidth and setHeight keep the top-left corner.
        if (p.name == QLatin1String("Left"))
            g.moveLeft(v);
        else if (p.name == QLatin1String("Top"))
            g.moveTop(v);
        else if (p.name == QLatin1String("Width"))
            g.setWidth(v);
        else
            g.setHeight(v);
        w->setGeometry(g);
        return;
    }
    if (p.className == QLatin1String("TCheckBox")) {
        // Exactly "TRUE" or "FALSE"; any other spelling is ignored.
        if (text == QLatin1String("TRUE"))
            static_cast<QCheckBox*>(p.component)->setChecked(true);
        else if (text == QLatin1String("FALSE"))
            static_cast<QCheckBox*>(p.component)->setChecked(false);
        return;
    }
    p.component->setProperty(p.name.toLatin1().constData(), text);
}

QString TPersistentForm::PropertyToText(const QVariant& value) {
    // For example, a panel's x of 12 becomes "12" and a ticked box "TRUE"; any other type gives an
    // empty string, which SaveProperties does not write.
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
        case QMetaType::Int:
            return QString::number(value.toInt());
        case QMetaType::QString:
            return value.toString();
        default:
            return {};
    }
}

void TPersistentForm::LoadProperties() {
    PlacementFile* file = placementFile();
    for (const Property& p : considered()) {
        if (!IsPropertySaved(p.className, p.name))
            continue;
        const QString text =
            file->readString(SectionName, p.component->objectName() + QLatin1Char('.') + p.name);
        // An empty read leaves the component as designed.
        if (!text.isEmpty())
            writeProperty(p, text);
    }
}

void TPersistentForm::SaveProperties() {
    PlacementFile* file = placementFile();
    for (const Property& p : considered()) {
        if (!IsPropertySaved(p.className, p.name))
            continue;
        const QString text = PropertyToText(readProperty(p));
        if (!text.isEmpty())
            file->writeString(SectionName, p.component->objectName() + QLatin1Char('.') + p.name,
                              text);
    }
}

void TPersistentForm::restorePlacement() {
    PlacementFile* file = placementFile();
    if (!file)
        return;
    StorageName = file->path();
    SectionName = objectName();
    // Geometry is read before the properties are loaded but applied after them.
    const int top = file->readInteger(SectionName, QStringLiteral("Top"));
    const int left = file->readInteger(SectionName, QStringLiteral("Left"));
    const int width = file->readInteger(SectionName, QStringLiteral("Width"));
    const int height = file->readInteger(SectionName, QStringLiteral("Height"));
    LoadProperties();
    // 0 means "keep the designed value".
    if (top != 0)
        move(x(), top);
    if (left != 0)
        move(left, y());
    if (width != 0)
        resize(width, this->height());
    if (height != 0)
        resize(this->width(), height);
}

void TPersistentForm::savePlacement() {
    PlacementFile* file = placementFile();
    if (!file)
        return;
    SectionName = objectName();
    // The section name is set here as well, so saving works even if restorePlacement never ran.
    file->writeString(SectionName, QStringLiteral("Top"), QString::number(y()));
    file->writeString(SectionName, QStringLiteral("Left"), QString::number(x()));
    file->writeString(SectionName, QStringLiteral("Width"), QString::number(width()));
    file->writeString(SectionName, QStringLiteral("Height"), QString::number(height()));
    SaveProperties();
}

void TPersistentForm::showEvent(QShowEvent* event) {
    fitTexts(this);
    QDialog::showEvent(event);
}
