/*
 * Picks one existing file, either through a QFileDialog or, when tests install one, through a
 * process-wide chooser that replaces the dialog. A non-empty pick updates FileName and the folder
 * it lies in; a cancelled or empty pick leaves both unchanged.
 */
#include "forms/topendialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QVariant>

namespace {
// A function-local static, shared by every TOpenDialog; it stays empty until setChooser is called.
TOpenDialog::Chooser& chooser() {
    static TOpenDialog::Chooser c;
    return c;
}
}  // namespace

TOpenDialog::TOpenDialog(const QString& name, QObject* parent) : QObject(parent) {
    setObjectName(name);
    setProperty("componentClass", QStringLiteral("TOpenDialog"));
}

void TOpenDialog::setChooser(Chooser c) {
    chooser() = std::move(c);
}

bool TOpenDialog::Execute(QWidget* parent) {
    QString picked;
    if (chooser()) {
        picked = chooser()(*this);
    } else {
        // "Sons (*.wav)|*.wav" becomes Qt's "Sons (*.wav)".
        const QString qtFilter = Filter.section(QLatin1Char('|'), 0, 0);
        // A remembered file takes precedence over the folder, so the dialog opens on that file.
        QString start = FileName.isEmpty() ? InitialDir : FileName;
        QFileDialog dialog(parent, QString(), start, qtFilter);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setOption(QFileDialog::ReadOnly, false);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            picked = dialog.selectedFiles().first();
    }
    if (picked.isEmpty())
        return false;
    FileName = picked;
    InitialDir = QFileInfo(picked).absolutePath();
    return true;
}
