#pragma once
// Up and down arrows that step a position within bounds, no wrap-around.

#include <QAbstractSlider>

class TUpDown : public QAbstractSlider {
    Q_OBJECT
public:
    explicit TUpDown(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {17, 21}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};
