#pragma once
// The main window's green panel: the send and receive lights, the two status
// lines, "Oui" and "Non", the own NTI and the duration. It shows a call
// status (core/callstatus.h) as it is given.

#include <QFrame>

#include "core/callstatus.h"

class ClickLabel;
class QLabel;
class TShape;

class CallPanel : public QFrame {
    Q_OBJECT
public:
    explicit CallPanel(QWidget* parent);

    void showStatus(const call::Status& status);

    // Elements, by their given names.
    TShape* Shape4;
    QLabel* Label2;
    TShape* Shape5;
    QLabel* Label4;
    QLabel* Label8;
    QLabel* Label7;
    TShape* Shape1;
    TShape* Shape2;
    ClickLabel* Label18;
    ClickLabel* Label19;
    QLabel* Image2;
    QLabel* Image4;
    QLabel* Label62;
    QLabel* Label63;
    QLabel* Label13;
    QLabel* LDuree;
    // The microphone off and on again, during a conversation.
    ClickLabel* Muet;
    // The call's security: encrypted with its code, or not encrypted.
    QLabel* Securite;

protected:
    bool event(QEvent* event) override;

private:
    void elide(QLabel* label, QString& shown);
    // What Label7 and Label63 show of a longer text.
    QString m_elidedPeer;
    QString m_elidedNti;
};
