#pragma once
// A file-open dialog as a component: it remembers the last file and folder
// (the placement file keeps them between runs).

#include <QObject>
#include <QString>
#include <functional>

class QWidget;

class TOpenDialog : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString FileName MEMBER FileName)
    Q_PROPERTY(QString InitialDir MEMBER InitialDir)
public:
    TOpenDialog(const QString& name, QObject* parent);

    QString FileName;
    QString InitialDir;
    QString Filter;  // "Description|*.ext"

    // Runs the dialog; true when the user picked a file (FileName holds it).
    bool Execute(QWidget* parent);

    // Tests replace the dialog with a scripted chooser.
    using Chooser = std::function<QString(const TOpenDialog&)>;
    static void setChooser(Chooser chooser);
};
