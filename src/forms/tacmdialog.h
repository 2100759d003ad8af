#pragma once
// The sound format chooser window ("Sélection du son"): the format family,
// then its attributes; Enter confirms, Escape cancels.

#include "voice/acmdialog.h"

#include <QDialog>

class QComboBox;

class TACMFormatChooser : public QDialog, public FormatChooser {
    Q_OBJECT
public:
    explicit TACMFormatChooser(QWidget* parent = nullptr);

    // Runs the window modally.
    int choose(const QList<FormatChoice>& choices, int current) override;

    // Set up for choices without running; selected() is the current pick.
    void load(const QList<FormatChoice>& choices, int current);
    int selected() const;

private:
    void fillAttributes(const QString& tagName, int select);

    QComboBox* m_tags = nullptr;
    QComboBox* m_attributes = nullptr;
    QList<FormatChoice> m_choices;
};
