#pragma once
// The main window's statistics panel: packets, rate and total each way, as
// the call's statistics give them.

#include <QFrame>

#include "core/callstatistics.h"

class QLabel;

class TrafficPanel : public QFrame {
    Q_OBJECT
public:
    explicit TrafficPanel(QWidget* parent);

    // A direction whose texts are empty keeps its labels; an empty rate keeps its label.
    void showTraffic(const TrafficTexts& sent, const TrafficTexts& received);

    // Elements, by their given names.
    QLabel* Label3;   // packets sent
    QLabel* Label30;  // packets received
    QLabel* Label5;   // rate sent
    QLabel* Label31;  // rate received
    QLabel* Label6;   // total sent
    QLabel* Label32;  // total received
};
