/*
 * Builds the statistics panel's header, row titles and six figure labels at fixed positions, then
 * keeps pointers to the figures so showTraffic() can rewrite them. The figures are laid out as a
 * grid of three rows (packets, rate, total) by two columns (sent, received). Each figure starts
 * with its row's initial text until showTraffic() is first called with non-empty texts.
 */
#include "app/trafficpanel.h"

#include "app/formlayout.h"

using formlayout::label;

TrafficPanel::TrafficPanel(QWidget* parent) : QFrame(parent) {
    // The panel has no name: its placement keys start with the point.
    setGeometry(4, 328, 266, 106);
    setProperty("componentClass", QStringLiteral("TPanel"));
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Raised);
    label(this, "Label49", QStringLiteral("Émission"), 90, 4, 80, 18, Qt::AlignCenter);
    label(this, "Label51", QStringLiteral("Réception"), 176, 4, 80, 18, Qt::AlignCenter);
    struct Row {
        const char* title;
        const char* titleName;
        const char* sent;
        const char* received;
        QString initial;
        QColor background;
    };
    // One entry per statistic row; each row's figures share one background, lighter from top to
    // bottom.
    const Row rows[] = {
        {"Paquets", "Label45", "Label3", "Label30", QStringLiteral("0"), QColor(99, 121, 180)},
        {"Débit", "Label47", "Label5", "Label31", QStringLiteral("0 o/s"), QColor(123, 142, 191)},
        {"Total", "Label48", "Label6", "Label32", QStringLiteral("0 Ko"), QColor(148, 164, 205)}};
    // Indexed [row][column]: row 0 packets, 1 rate, 2 total; column 0 sent, 1 received, matching
    // the order of rows[].
    QLabel* figures[3][2];
    int y = 26;
    int r = 0;
    for (const Row& row : rows) {
        label(this, row.titleName, QString::fromUtf8(row.title), 8, y, 78, 22);
        for (int c = 0; c < 2; ++c) {
            // Column x is 90 + c * 86, so sent figures sit at 90 and received at 176, under the
            // "Émission" and "Réception" headers. Sent text is left-aligned and received text
            // right-aligned.
            QLabel* l = label(
                this, c == 0 ? row.sent : row.received, row.initial, 90 + c * 86, y, 80, 22,
                c == 0 ? (Qt::AlignLeft | Qt::AlignVCenter) : (Qt::AlignRight | Qt::AlignVCenter));
            setBackground(l, row.background);
            l->setAutoFillBackground(true);
            setTextColour(l, colours::white);
            l->setIndent(4);
            figures[r][c] = l;
        }
        // Rows start at y 26, 51 and 76. The last row ends at 98, inside the panel's 106-pixel
        // height.
        y += 25;
        ++r;
    }
    Label3 = figures[0][0];
    Label30 = figures[0][1];
    Label5 = figures[1][0];
    Label31 = figures[1][1];
    Label6 = figures[2][0];
    Label32 = figures[2][1];
}

void TrafficPanel::showTraffic(const TrafficTexts& sent, const TrafficTexts& received) {
    const auto show = [](QLabel* packets, QLabel* total, QLabel* rate, const TrafficTexts& t) {
        // An empty packet count skips the whole direction, total included, so a direction with no
        // figures keeps its last ones.
        if (t.packets.isEmpty())
            return;
        packets->setText(t.packets);
        total->setText(t.total);
        if (!t.rate.isEmpty())
            rate->setText(t.rate);
    };
    // Arguments go packets, total, rate, which differs from the row order in the panel.
    show(Label3, Label6, Label5, sent);
    show(Label30, Label32, Label31, received);
}
