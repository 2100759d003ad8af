/*
 * Lets the user pick one sound format from a flat list of choices, shown as two linked combo
 * boxes: the first lists each distinct tag name once, the second the format names that share the
 * chosen tag. Each attribute item carries its index in the list, so selected() returns a position
 * in the caller's choices. choose() runs load() and then the modal loop, while load() alone
 * prepares the window without running it.
 */
#include "forms/tacmdialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
#include <QVBoxLayout>

TACMFormatChooser::TACMFormatChooser(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("TACMDialog"));
    setWindowTitle(QStringLiteral("Sélection du son"));
    m_tags = new QComboBox(this);
    m_tags->setObjectName(QStringLiteral("ComboFormatTag"));
    m_attributes = new QComboBox(this);
    m_attributes->setObjectName(QStringLiteral("ComboFormat"));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Format :"), m_tags);
    form->addRow(QStringLiteral("&Attributs :"), m_attributes);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Annuler"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(m_tags, &QComboBox::currentTextChanged, this,
            [this](const QString& tag) { fillAttributes(tag, -1); });
}

// Tags keep the order in which they first appear. The blocker holds back the tag box's change
// signal while it is refilled, so fillAttributes runs once below with current and not with -1. For
// choices PCM, PCM, GSM and current 2, the tags are PCM and GSM, GSM is chosen, and the attribute
// box holds one item carrying 2.
void TACMFormatChooser::load(const QList<FormatChoice>& choices, int current) {
    m_choices = choices;
    QSignalBlocker block(m_tags);
    m_tags->clear();
    for (const FormatChoice& c : choices)
        if (m_tags->findText(c.tagName) < 0)
            m_tags->addItem(c.tagName);
    const QString tag =
        (current >= 0 && current < choices.size()) ? choices[current].tagName : QString();
    // An out-of-range current gives an empty tag, which findText misses, so max falls back to the
    // first tag.
    m_tags->setCurrentIndex(std::max(0, m_tags->findText(tag)));
    fillAttributes(m_tags->currentText(), current);
}

// When select matches no added item, the combo box keeps the first item it received as current.
void TACMFormatChooser::fillAttributes(const QString& tagName, int select) {
    m_attributes->clear();
    for (int i = 0; i < m_choices.size(); ++i)
        if (m_choices[i].tagName == tagName) {
            m_attributes->addItem(m_choices[i].formatName, i);
            if (i == select)
                m_attributes->setCurrentIndex(m_attributes->count() - 1);
        }
}

// Returns -1 when the attribute box is empty.
int TACMFormatChooser::selected() const {
    const QVariant v = m_attributes->currentData();
    return v.isValid() ? v.toInt() : -1;
}

// Cancel or Escape returns -1.
int TACMFormatChooser::choose(const QList<FormatChoice>& choices, int current) {
    load(choices, current);
    return exec() == QDialog::Accepted ? selected() : -1;
}
