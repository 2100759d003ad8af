/*
 * Builds the fixed-size about dialog. It holds a sunken panel with the picture and two white
 * captions over its lower part, two underlined links that open the given site and a mail to the
 * given address, and an Ok label on a grey bar that closes the dialog. When shown, the dialog fits
 * its texts and centres itself on its parent.
 */
#include "forms/tformapropos.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QUrl>

#include "forms/artwork.h"
#include "forms/widgets.h"

TFormAPropos::TFormAPropos(const QString& webAddress, const QString& mail, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("FormAPropos"));
    setWindowTitle(QStringLiteral("À propos"));
    setFixedSize(233, 204);
    setBackground(this, colours::silver);
    setAutoFillBackground(true);

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("Panel5"));
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setGeometry(12, 8, 209, 137);
    auto* image = new QLabel(panel);
    image->setObjectName(QStringLiteral("Image2"));
    image->setGeometry(2, 2, 205, 133);
    image->setPixmap(artwork::aboutPicture());

    // The captions are children of the panel, at y 94 and 112 within its 137-pixel height, so they
    // lie over the picture.
    auto* version = new QLabel(QStringLiteral("Version 1.3"), panel);
    version->setObjectName(QStringLiteral("Label1"));
    version->setGeometry(2, 94, 205, 18);
    version->setAlignment(Qt::AlignHCenter);
    setTextColour(version, colours::white);
    QFont bold = version->font();
    bold.setBold(true);
    version->setFont(bold);
    auto* second = new QLabel(QStringLiteral("La téléphonie par Internet"), panel);
    second->setObjectName(QStringLiteral("Label2"));
    second->setGeometry(2, 112, 205, 18);
    second->setAlignment(Qt::AlignHCenter);
    setTextColour(second, colours::white);

    // A click opens target through the desktop's handler; QUrl::fromUserInput turns a bare site
    // text into a full URL.
    auto makeLink = [this](const char* name, const QString& text, const QString& target, int y) {
        auto* link = new ClickLabel(text, this);
        link->setObjectName(QString::fromLatin1(name));
        link->setGeometry(8, y, 217, 15);
        link->setAlignment(Qt::AlignHCenter);
        QFont f = link->font();
        f.setUnderline(true);
        link->setFont(f);
        setTextColour(link, QColor(0, 0, 255));
        connect(link, &ClickLabel::clicked, this,
                [target] { QDesktopServices::openUrl(QUrl::fromUserInput(target)); });
    };
    makeLink("Label3", webAddress, webAddress, 147);
    // The mail link shows the plain address but opens a mailto: URL built from it.
    makeLink("Label4", mail, QStringLiteral("mailto:") + mail, 161);

    auto* bar = new TShape(TShape::Kind::RoundRect, colours::barGrey, this);
    bar->setObjectName(QStringLiteral("Shape1"));
    bar->setGeometry(84, 180, 64, 20);
    // The label has the same geometry as the bar, so it lies exactly over it.
    auto* ok = new ClickLabel(QStringLiteral("&Ok"), this);
    ok->setObjectName(QStringLiteral("Label39"));
    ok->setGeometry(84, 180, 64, 20);
    ok->setAlignment(Qt::AlignCenter);
    connect(ok, &ClickLabel::clicked, this, &QDialog::accept);
}

void TFormAPropos::showEvent(QShowEvent* event) {
    fitTexts(this);
    QDialog::showEvent(event);
    // Subtracting the dialog's own centre lines the two centres up. A parent at (100, 100) sized
    // 400 by 300 has centre (299, 249), and the 233 by 204 rect has centre (116, 101), so the
    // dialog moves to (183, 148).
    if (parentWidget())  // centred on the main window
        move(parentWidget()->geometry().center() - rect().center());
}
