/*
 * Draws two bevelled arrow buttons on a vertical QAbstractSlider. A left press in the top half
 * steps the value up and one in the bottom half steps it down; the slider's range keeps the value
 * between minimum and maximum.
 */
#include "forms/updown.h"

#include <QMouseEvent>
#include <QStyleOption>
#include <QStylePainter>

TUpDown::TUpDown(QWidget* parent) : QAbstractSlider(parent) {
    setOrientation(Qt::Vertical);
    setFocusPolicy(Qt::NoFocus);
}

void TUpDown::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    // With a height of 21, the upper button is 10 high and the lower starts at 10 and is 11 high.
    const int half = height() / 2;
    const QRect up(0, 0, width(), half);
    const QRect down(0, half, width(), height() - half);
    for (const auto& [r, arrow, enabled] :
         {std::tuple{up, QStyle::PE_IndicatorArrowUp, value() < maximum()},
          std::tuple{down, QStyle::PE_IndicatorArrowDown, value() > minimum()}}) {
        QStyleOptionButton b;
        b.initFrom(this);
        b.rect = r;
        p.drawPrimitive(QStyle::PE_PanelButtonBevel, b);
        QStyleOption a;
        a.initFrom(this);
        a.rect = r.adjusted(3, 2, -3, -2);
        // An arrow is drawn disabled once the value reaches its limit, or when the whole control
        // is disabled.
        if (!enabled || !isEnabled())
            a.state &= ~QStyle::State_Enabled;
        p.drawPrimitive(arrow, a);
    }
}

void TUpDown::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    // Any press in the upper half adds one step.
    triggerAction(event->position().y() < height() / 2 ? SliderSingleStepAdd : SliderSingleStepSub);
}
