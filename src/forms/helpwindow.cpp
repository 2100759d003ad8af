/*
 * Keeps at most one help dialog. The static QPointer turns null when WA_DeleteOnClose deletes the
 * closed dialog, so the next call builds a new one, while a call with the dialog still open only
 * brings it to the front.
 */
#include "forms/helpwindow.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTextBrowser>
#include <QVBoxLayout>

void showHelpContents(QWidget* parent) {
    static QPointer<QDialog> window;
    if (!window) {
        window = new QDialog(parent);
        window->setObjectName(QStringLiteral("HelpWindow"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QStringLiteral("Aide de Brivox"));
        window->resize(520, 480);
        auto* browser = new QTextBrowser(window);
        browser->setObjectName(QStringLiteral("HelpContents"));
        browser->setOpenExternalLinks(true);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(browser);
        // The copy beside the executable is preferred. At most 1 MiB is read, and a file that
        // cannot be opened leaves the browser empty.
        QString path =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Brivox.hlp"));
        if (!QFile::exists(path))
            path = QStringLiteral(":/help/Brivox.hlp");
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            browser->setHtml(QString::fromUtf8(file.read(1 << 20)));
    }
    window->show();
    window->raise();
    window->activateWindow();
}
