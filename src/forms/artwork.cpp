/*
 * Draws every picture of the interface at run time with QPainter, on transparent pixmaps from
 * canvas except for aboutPicture, which fills its whole area itself. drawHandset is shared by the
 * icon fallback, the about picture, the call arrows and the in-call state image, and each caller
 * paints its own background or marks around it. Most shapes are placed by fractions of the
 * requested size, so the same code serves any size. appIcon prefers the built-in SVG and draws a
 * likeness only when the SVG cannot be rendered.
 */
#include "forms/artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

// Resources of a static library are linked only when something names them.
static void initIconResource() {
    // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this wrapper sits outside
    // artwork.
    Q_INIT_RESOURCE(icons);
}

namespace artwork {
namespace {

// A telephone handset in a w x h box, drawn as one thick curved stroke with
// two rounded ends.
void drawHandset(QPainter& p, const QRectF& box, const QColor& colour) {
    // save and restore keep the translation and rotation from leaking into the caller's later
    // drawing. Everything is drawn around the box centre, turned 35 degrees anticlockwise on
    // screen. For the about picture's 46 x 34 box, w is 41.4 and h is 15.3, so the grip is stroked
    // 6.9 px wide and each end piece is 10.7 x 8.4.
    p.save();
    p.translate(box.center());
    p.rotate(-35);
    const qreal w = box.width() * 0.9, h = box.height() * 0.45;
    QPainterPath grip;
    grip.moveTo(-w / 2, -h * 0.1);
    grip.cubicTo(-w / 4, -h, w / 4, -h, w / 2, -h * 0.1);
    p.setPen(QPen(colour, h * 0.45, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(grip);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(-w / 2 - h * 0.25, -h * 0.2, h * 0.7, h * 0.55), h * 0.15, h * 0.15);
    p.drawRoundedRect(QRectF(w / 2 - h * 0.45, -h * 0.2, h * 0.7, h * 0.55), h * 0.15, h * 0.15);
    p.restore();
}

QPixmap canvas(int w, int h) {
    // A new QPixmap holds undefined pixels, so each one is cleared to transparent before drawing.
    QPixmap pm(w, h);
    pm.fill(Qt::transparent);
    return pm;
}

}  // namespace

QIcon appIcon() {
    // The installed theme's icon and this one are drawn from the same SVG.
    // Without the SVG icon engine (libqt6svg6), a drawn likeness stands in.
    initIconResource();
    QIcon svg(QStringLiteral(":/icons/brivox.svg"));
    // pixmap comes back null when no engine can render the SVG. The icon is then drawn at 16, 32
    // and 64 px, so QIcon can pick the nearest size.
    if (!svg.pixmap(32, 32).isNull())
        return svg;
    QIcon icon;
    for (int size : {16, 32, 64}) {
        QPixmap pm = canvas(size, size);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // The gradient's centre lies up and to the left of the disc's, which gives a highlight.
        // The disc is inset half a pixel so its antialiased edge stays inside the pixmap.
        QRadialGradient g(size * 0.35, size * 0.3, size * 0.75);
        g.setColorAt(0, QColor(0x78, 0xaa, 0xff));
        g.setColorAt(1, QColor(0x14, 0x3c, 0xa0));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
        // At 32 px the handset box is 5.76, 6.4, 20.48 x 19.2, whose centre falls at 16, 16, the
        // disc's centre.
        drawHandset(p, QRectF(size * 0.18, size * 0.2, size * 0.64, size * 0.6), Qt::white);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

QPixmap aboutPicture() {
    // No canvas is needed here, because the gradient fill covers every pixel.
    QPixmap pm(205, 133);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 133);
    sky.setColorAt(0, QColor(24, 58, 140));
    sky.setColorAt(1, QColor(96, 150, 220));
    p.fillRect(pm.rect(), sky);
    // Two handsets joined by sound waves: two people talking over the net.
    drawHandset(p, QRectF(16, 44, 46, 34), QColor(250, 250, 250));
    drawHandset(p, QRectF(143, 44, 46, 34), QColor(250, 250, 250));
    p.setPen(QPen(QColor(255, 220, 90), 2.5, Qt::SolidLine, Qt::RoundCap));
    // The arcs are centred at x 66 and 138, y 61, with radii 8, 16 and 24. Angles are in
    // sixteenths of a degree, so the left set spans -40 to 40 degrees and the right set 140 to 220
    // degrees, and both bulge towards the middle.
    for (int i = 0; i < 3; ++i) {
        const qreal r = 8 + i * 8;
        p.drawArc(QRectF(102 - 36 - r, 61 - r, 2 * r, 2 * r), -40 * 16, 80 * 16);
        p.drawArc(QRectF(102 + 36 - r, 61 - r, 2 * r, 2 * r), 140 * 16, 80 * 16);
    }
    // A darker band for the version lines drawn over the picture.
    p.fillRect(QRectF(0, 90, 205, 43), QColor(10, 30, 80, 110));
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(30);
    f.setBold(true);
    p.setFont(f);
    // A dark translucent copy, two pixels right and down, is drawn first as a shadow under the
    // white title.
    p.setPen(QColor(0, 0, 0, 90));
    p.drawText(QRectF(2, 8, 205, 40), Qt::AlignHCenter, QStringLiteral("Brivox"));
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 6, 205, 40), Qt::AlignHCenter, QStringLiteral("Brivox"));
    p.end();
    return pm;
}

QPixmap microphone(int size) {
    QPixmap pm = canvas(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 60, 60));
    p.drawRoundedRect(QRectF(s * 0.35, s * 0.08, s * 0.3, s * 0.52), s * 0.15, s * 0.15);
    p.setPen(QPen(QColor(60, 60, 60), s * 0.08));
    p.setBrush(Qt::NoBrush);
    // A start of 180 degrees and a span of 180 degrees draw the lower half of the ellipse, the
    // cradle under the capsule.
    p.drawArc(QRectF(s * 0.22, s * 0.25, s * 0.56, s * 0.5), 180 * 16, 180 * 16);
    p.drawLine(QPointF(s * 0.5, s * 0.75), QPointF(s * 0.5, s * 0.9));
    p.drawLine(QPointF(s * 0.32, s * 0.9), QPointF(s * 0.68, s * 0.9));
    p.end();
    return pm;
}

QPixmap speaker(int size) {
    QPixmap pm = canvas(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPolygonF body;
    body << QPointF(s * 0.1, s * 0.38) << QPointF(s * 0.28, s * 0.38) << QPointF(s * 0.5, s * 0.15)
         << QPointF(s * 0.5, s * 0.85) << QPointF(s * 0.28, s * 0.62) << QPointF(s * 0.1, s * 0.62);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 60, 60));
    p.drawPolygon(body);
    p.setPen(QPen(QColor(60, 60, 60), s * 0.07, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Spans from -50 to 50 degrees put both arcs on the right of the cone, as sound waves.
    p.drawArc(QRectF(s * 0.35, s * 0.3, s * 0.3, s * 0.4), -50 * 16, 100 * 16);
    p.drawArc(QRectF(s * 0.3, s * 0.15, s * 0.55, s * 0.7), -50 * 16, 100 * 16);
    p.end();
    return pm;
}

QPixmap callLog(int size) {
    QPixmap pm = canvas(size, size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(QPen(QColor(40, 40, 40), 1));
    p.setBrush(QColor(255, 255, 240));
    p.drawRect(QRectF(s * 0.18, s * 0.08, s * 0.64, s * 0.84));
    p.setPen(QPen(QColor(40, 40, 120), 1));
    for (int i = 0; i < 4; ++i) {
        // The four ruled lines sit at 28, 44, 60 and 76 percent of the height, inside the page's 8
        // to 92 percent.
        const qreal y = s * (0.28 + i * 0.16);
        p.drawLine(QPointF(s * 0.3, y), QPointF(s * 0.7, y));
    }
    p.end();
    return pm;
}

namespace {
QPixmap callArrow(bool incoming) {
    QPixmap pm = canvas(16, 16);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    drawHandset(p, QRectF(0, 5, 12, 10), QColor(240, 200, 0));
    const QColor colour = incoming ? QColor(0, 170, 0) : QColor(220, 0, 0);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
    // From the top-right corner towards the handset, or away from it.
    const QPointF far(14.5, 1.5), near(8.5, 7.5);
    // incoming puts the tip at near, beside the handset, so the arrow points at it. Otherwise the
    // tip is far, in the corner. Either way the line is 8.49 px long before dir divides by that
    // length, and side is dir turned a quarter turn.
    const QPointF tip = incoming ? near : far;
    const QPointF tail = incoming ? far : near;
    p.drawLine(tail, tip);
    const QPointF dir = (tip - tail) / std::hypot(tip.x() - tail.x(), tip.y() - tail.y());
    const QPointF side(-dir.y(), dir.x());
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // The head reaches one pixel beyond tip, and its base lies 3.5 px back along the line, 2.5 px
    // to either side.
    p.drawPolygon(QPolygonF{tip + dir, tip - 3.5 * dir + 2.5 * side, tip - 3.5 * dir - 2.5 * side});
    p.end();
    return pm;
}
}  // namespace

QPixmap receivedCall() {
    return callArrow(true);
}

QPixmap placedCall() {
    return callArrow(false);
}

QPixmap idleAnswer(int w, int h) {
    QPixmap pm = canvas(w, h);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(120, 145, 118), 1));
    p.setBrush(QColor(140, 168, 138));
    // The half-pixel inset puts the one-pixel border on whole pixels inside the pixmap.
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 8, 8);
    p.end();
    return pm;
}

QPixmap stateImage(int index) {
    QPixmap pm = canvas(16, 16);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor green(0, 170, 0), red(220, 0, 0), cyan(0, 200, 220), yellow(250, 210, 0);
    // Any index outside 0 to 3 leaves the pixmap blank and transparent.
    switch (index) {
        case 0: {
            p.setPen(QPen(green, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            QPainterPath tick;
            tick.moveTo(2.5, 8.5);
            tick.lineTo(6.5, 12.5);
            tick.lineTo(13.5, 3.5);
            p.drawPath(tick);
            break;
        }
        case 1:
            p.setPen(QPen(red, 2.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
            p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
            break;
        case 2: {
            p.setPen(QPen(cyan, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            QPainterPath hook;
            hook.moveTo(4.5, 5.5);
            // The question mark is a hook of two curves plus a dot at 8, 13.5.
            hook.cubicTo(4.5, 1.0, 11.5, 1.0, 11.5, 5.0);
            hook.cubicTo(11.5, 7.5, 8.0, 7.5, 8.0, 10.0);
            p.drawPath(hook);
            p.setPen(Qt::NoPen);
            p.setBrush(cyan);
            p.drawEllipse(QPointF(8.0, 13.5), 1.5, 1.5);
            break;
        }
        case 3:
            drawHandset(p, QRectF(0.5, 1.5, 15, 13), yellow);
            break;
        default:
            break;
    }
    p.end();
    return pm;
}

}  // namespace artwork
