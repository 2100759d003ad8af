/*
 * Shows a modal message box for each prompt and turns the button clicked back into an Answer.
 * askTitled builds the buttons from the Buttons set, each with a French caption and a role, makes
 * the first one the default and runs the box with exec. ask does the same with the application's
 * name as the title.
 */
#include "forms/messageboxprompts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

Prompts::Answer MessageBoxPrompts::ask(Kind kind, const QString& text, Buttons buttons) {
    return askTitled(QApplication::applicationName(), kind, text, buttons);
}

Prompts::Answer MessageBoxPrompts::askTitled(const QString& title, Kind kind, const QString& text,
                                             Buttons buttons) {
    QMessageBox box;
    box.setObjectName(QStringLiteral("MessageBox"));
    box.setWindowTitle(title);
    box.setText(text);
    switch (kind) {
        case Kind::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case Kind::Error:
            box.setIcon(QMessageBox::Critical);
            break;
        case Kind::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case Kind::Confirmation:
            box.setIcon(QMessageBox::Question);
            break;
    }
    // One button: its caption, the Answer it returns, and the role that decides where the box
    // places it.
    struct Choice {
        QString caption;
        Answer answer;
        QMessageBox::ButtonRole role;
    };
    QList<Choice> choices;
    switch (buttons) {
        case Buttons::Ok:
            choices = {{QStringLiteral("OK"), Answer::Ok, QMessageBox::AcceptRole}};
            break;
        case Buttons::OkCancel:
            choices = {{QStringLiteral("OK"), Answer::Ok, QMessageBox::AcceptRole},
                       {QStringLiteral("Annuler"), Answer::Cancel, QMessageBox::RejectRole}};
            break;
        case Buttons::YesNo:
            choices = {{QStringLiteral("&Oui"), Answer::Yes, QMessageBox::YesRole},
                       {QStringLiteral("&Non"), Answer::No, QMessageBox::NoRole}};
            break;
        case Buttons::Abort:
            choices = {{QStringLiteral("Abandonner"), Answer::Abort, QMessageBox::RejectRole}};
            break;
        case Buttons::Cancel:
            choices = {{QStringLiteral("Annuler"), Answer::Cancel, QMessageBox::RejectRole}};
            break;
        case Buttons::RetryOfflineQuit:
            choices = {
                {QStringLiteral("Réessayer"), Answer::Retry, QMessageBox::AcceptRole},
                {QStringLiteral("Continuer hors ligne"), Answer::Offline, QMessageBox::ActionRole},
                {QStringLiteral("Quitter"), Answer::Quit, QMessageBox::RejectRole}};
            break;
        case Buttons::YesNoCancel:
            choices = {{QStringLiteral("&Oui"), Answer::Yes, QMessageBox::YesRole},
                       {QStringLiteral("&Non"), Answer::No, QMessageBox::NoRole},
                       {QStringLiteral("Annuler"), Answer::Cancel, QMessageBox::RejectRole}};
            break;
    }
    QList<QPair<QAbstractButton*, Answer>> map;
    for (const Choice& c : choices)
        map.append({box.addButton(c.caption, c.role), c.answer});
    // addButton with a caption returns a QPushButton, which makes this cast hold. The first choice
    // becomes the default: OK, Oui, Abandonner, Annuler or Réessayer.
    box.setDefaultButton(static_cast<QPushButton*>(map.first().first));
    box.exec();
    // Closed without a button (the program ending): the safe answer.
    Answer result = buttons == Buttons::YesNo              ? Answer::No
                    : buttons == Buttons::Ok               ? Answer::Ok
                    : buttons == Buttons::Abort            ? Answer::Abort
                    : buttons == Buttons::RetryOfflineQuit ? Answer::Quit
                                                           : Answer::Cancel;
    // Buttons are compared by pointer with the one clicked, so a box closed without a click keeps
    // the answer above.
    for (const auto& [button, answer] : map) {
        if (box.clickedButton() == button)
            result = answer;
    }
    return result;
}
