/*
 * Builds the green call panel at fixed pixel places and names through the formlayout helpers;
 * showStatus then copies each field of a call::Status onto its widgets. The "Oui" and "Non"
 * commands and their round shapes share the places of the idle pictures Image2 and Image4, and
 * showStatus makes one set visible, never both. Text fitting runs on layout requests: event calls
 * fitText on the status labels, then elide on the peer line and the own NTI, which keep in
 * m_elidedPeer and m_elidedNti what they last wrote.
 */
#include "app/callpanel.h"

#include <QEvent>

#include "app/formlayout.h"
#include "forms/artwork.h"

using formlayout::command;
using formlayout::label;
using formlayout::place;

CallPanel::CallPanel(QWidget* parent) : QFrame(parent) {
    // Arguments after the name are x, y, width and height, in the panel's pixels.
    place(this, "Panel5", 4, 4, 266, 112);
    setProperty("componentClass", QStringLiteral("TPanel"));
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Sunken);
    setBackground(this, colours::panelGreen);
    setAutoFillBackground(true);

    // Shape4 is the left light and Shape5 the right; both stay panel green until showStatus sees a
    // conversation.
    Shape4 =
        place(new TShape(TShape::Kind::Circle, colours::panelGreen, this), "Shape4", 6, 7, 10, 10);
    Label2 = label(this, "Label2", QStringLiteral("Émission"), 19, 4, 70, 16);
    Shape5 = place(new TShape(TShape::Kind::Circle, colours::panelGreen, this), "Shape5", 250, 7,
                   10, 10);
    Label4 = label(this, "Label4", QStringLiteral("Réception"), 160, 4, 87, 16,
                   Qt::AlignRight | Qt::AlignVCenter);
    Label8 = label(this, "Label8", QStringLiteral("Communication en cours"), 2, 22, 262, 16,
                   Qt::AlignCenter);
    Label7 =
        label(this, "Label7", QStringLiteral("nom destinataire"), 2, 38, 262, 16, Qt::AlignCenter);
    QFont bold = Label7->font();
    bold.setBold(true);
    Label7->setFont(bold);

    // Each shape is made before its command at the same rectangle, so the later-created label lies
    // above it.
    Shape1 = place(new TShape(TShape::Kind::RoundRect, colours::paleGreen, this), "Shape1", 50, 56,
                   66, 20);
    Label18 = command(this, "Label18", QStringLiteral("Oui"), 50, 56, 66, 20);
    Shape2 = place(new TShape(TShape::Kind::RoundRect, colours::paleGreen, this), "Shape2", 150, 56,
                   66, 20);
    Label19 = command(this, "Label19", QStringLiteral("Non"), 150, 56, 66, 20);
    // Image2 covers Shape1 and Label18's rectangle, Image4 covers Shape2 and Label19's; the
    // pictures show while the answer commands are hidden.
    Image2 = place(new QLabel(this), "Image2", 50, 56, 66, 20);
    Image2->setPixmap(artwork::idleAnswer(66, 20));
    Image4 = place(new QLabel(this), "Image4", 150, 56, 66, 20);
    Image4->setPixmap(artwork::idleAnswer(66, 20));
    // The panel starts idle: answer commands hidden, pictures shown.
    for (QWidget* w : {static_cast<QWidget*>(Shape1), static_cast<QWidget*>(Shape2),
                       static_cast<QWidget*>(Label18), static_cast<QWidget*>(Label19)})
        w->hide();

    Label62 = label(this, "Label62", QStringLiteral("Votre NTI :"), 6, 93, 64, 16);
    // Up to "Durée :": "Connexion impossible" needs all of it, and a smaller font.
    Label63 = label(this, "Label63", QStringLiteral("non attribué"), 74, 93, 96, 16);
    Label13 = label(this, "Label13", QStringLiteral("Durée :"), 170, 93, 46, 16);
    LDuree = label(this, "LDuree", QStringLiteral("00:00"), 216, 93, 44, 16);
    // Between the two lights, free during a conversation.
    Muet = command(this, "Muet", QStringLiteral("Muet"), 90, 4, 70, 16);
    Muet->setAccessibleName(QStringLiteral("Couper le micro"));
    Muet->setToolTip(QStringLiteral("Couper le micro (Ctrl+M)"));
    Muet->hide();
    // Under the answer bars: whether the call is sealed, and the code to compare.
    Securite = label(this, "Securite", QString(), 2, 76, 262, 16, Qt::AlignCenter);
}

void CallPanel::showStatus(const call::Status& st) {
    Label8->setText(st.statusLine);
    setTextColour(Label8, st.statusGrey ? colours::grey : colours::black);
    Label7->setText(st.peerLine);
    for (QWidget* w : {static_cast<QWidget*>(Label18), static_cast<QWidget*>(Label19),
                       static_cast<QWidget*>(Shape1), static_cast<QWidget*>(Shape2)})
        w->setVisible(st.answerButtons);
    Image2->setVisible(!st.answerButtons);
    Image4->setVisible(!st.answerButtons);
    // Both lights change together; there is no separate send or receive indication here.
    const QColor light = st.talking ? colours::brightGreen : colours::panelGreen;
    Shape4->setBrush(light);
    Shape5->setBrush(light);
    LDuree->setText(st.duration);
    Securite->setText(st.security);
    Muet->setVisible(st.muteShown);
    // Muet's text, colour and accessible name all follow st.muted, so a screen reader names the
    // next action.
    Muet->setText(st.muted ? QStringLiteral("Micro coupé") : QStringLiteral("Muet"));
    setTextColour(Muet, st.muted ? colours::red : colours::black);
    Muet->setAccessibleName(st.muted ? QStringLiteral("Rétablir le micro")
                                     : QStringLiteral("Couper le micro"));
}

void CallPanel::elide(QLabel* label, QString& shown) {
    // A text longer than its line even in the smallest font is shortened,
    // whole in the tooltip; a question mark after a name stays.
    const QString text = label->text();
    // Equal text means the label still holds what this function wrote; without this check the
    // shortened text would be shortened again and its tooltip lost.
    if (text == shown)
        return;
    // New text: the old shortening and tooltip are forgotten before measuring.
    shown.clear();
    label->setToolTip(QString());
    const QFontMetrics fm = label->fontMetrics();
    const int room = label->contentsRect().width();
    if (fm.horizontalAdvance(text) <= room)
        return;
    const QString suffix = text.endsWith(QStringLiteral(" ?")) ? QStringLiteral(" ?") : QString();
    // Example: "Abcdefghijkl ?" too wide loses " ?", the rest is elided into the room less the
    // width of " ?", and " ?" is put back, giving "Abcdef… ?". Without the suffix, chopped(0)
    // keeps the whole text.
    shown = fm.elidedText(text.chopped(suffix.size()), Qt::ElideRight,
                          room - fm.horizontalAdvance(suffix)) +
            suffix;
    label->setToolTip(text);
    label->setText(shown);
}

bool CallPanel::event(QEvent* e) {
    // A status line's new text asks the panel for a layout: it may need a
    // smaller font to fit.
    if (e->type() == QEvent::LayoutRequest) {
        // fitText runs first, so elide measures with the font that will be shown.
        for (QLabel* l : {Label7, Label8, Label63, Securite, static_cast<QLabel*>(Muet)})
            fitText(l);
        elide(Label7, m_elidedPeer);
        elide(Label63, m_elidedNti);
    }
    return QFrame::event(e);
}
