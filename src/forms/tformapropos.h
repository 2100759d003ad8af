#pragma once
// The about box: our picture, the version and the service's links.

#include <QDialog>

class TFormAPropos : public QDialog {
    Q_OBJECT
public:
    // webAddress: the service's site; mail: its contact address.
    TFormAPropos(const QString& webAddress, const QString& mail, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
};
