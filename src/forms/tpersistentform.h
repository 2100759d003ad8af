#pragma once
// A window that keeps its place, its size and a few chosen properties of its
// components in the placement file between runs.
//
// A component takes part when it carries the dynamic property
// "componentClass" (TPanel, TCheckBox, TOpenDialog); its key is
// objectName + "." + property name.

#include <QDialog>
#include <QStringList>

class PlacementFile;

class TPersistentForm : public QDialog {
    Q_OBJECT
public:
    // The file every persistent window reads at creation and writes at exit.
    static void setPlacementFile(PlacementFile* file);
    static PlacementFile* placementFile();

    QString StorageName;
    QString SectionName;
    QStringList SavedProperties;

    virtual void SaveProperties();
    virtual void LoadProperties();
    virtual bool IsPropertySaved(const QString& className, const QString& propertyName) const;
    virtual void InitSavedProperties();

    // Reads placement and properties; derived windows call it once their
    // components exist and before their own creation logic.
    void restorePlacement();
    // Writes them into the placement file (saved by the caller).
    void savePlacement();

    // Booleans travel as exactly "TRUE" / "FALSE".
    static QString PropertyToText(const QVariant& value);

protected:
    explicit TPersistentForm(const QString& name, QWidget* parent = nullptr);
    void showEvent(QShowEvent* event) override;

private:
    struct Property {
        QObject* component;
        QString className;
        QString name;
    };
    QList<Property> considered() const;
    static QVariant readProperty(const Property& p);
    static void writeProperty(const Property& p, const QString& text);
};
