#pragma once
// The new-contact dialog: an NTI and three names, which "Infos" fills from the
// directory server. Add mode checks the NTI before closing; modify mode shows
// an existing contact with its NTI fixed.

#include <QDialog>
#include <functional>
#include <optional>

#include "core/clientcontext.h"
#include "core/directoryrequests.h"

class QLabel;
class QLineEdit;
class QPushButton;

class TFormNewNti : public QDialog {
    Q_OBJECT
public:
    enum class Mode { Add, Modify };
    // exists: whether the book already holds an NTI (add mode only).
    TFormNewNti(const ClientContext& context, Mode mode, std::function<bool(qint32)> exists,
                QWidget* parent = nullptr);

    // The message boxes' texts.
    static const QString kBadNti;
    static const QString kDuplicate;
    static const QString kBadValue;
    static const QString kSiteProblem;
    static const QString kNoSuchNti;

    Mode mode() const { return m_mode; }
    // Edit1 read as an NTI; empty when it is not an integer.
    std::optional<qint32> nti() const;
    bool lookUpPending() const { return m_lookUpPending; }

    void InfosClick();
    void Button1Click();

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLineEdit* Edit1;
    QLineEdit* Edit2;
    QLineEdit* Edit3;
    QLineEdit* Edit4;
    QPushButton* Infos;
    QPushButton* Button1;
    QPushButton* Button2;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setNamesEnabled(bool enabled);
    void showLookUp(const directory::ContactDetails& details);

    ClientContext m_ctx;
    Mode m_mode;
    std::function<bool(qint32)> m_exists;
    bool m_lookUpPending = false;
};
