#pragma once
// An address book window with its surroundings: a temporary working folder,
// the contact-book store and the presence check over it, recorded message
// boxes, a directory client pointed at a given server, the main window's call
// controls as a caption and a list of called NTIs.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <functional>
#include <memory>

#include "core/contactbook.h"
#include "core/contactpresence.h"
#include "core/directoryclient.h"
#include "forms/tformagenda.h"
#include "forms/tformnewnti.h"
#include "forms/widgets.h"
#include "support/fakes.h"

struct AgendaFixture {
    explicit AgendaFixture(const QString& serverBase)
        : directory(session, prompts), presence(&directory) {
        directory.setServer(*directory::parseServerAddress(serverBase));
        directory.setTimeoutMs(5000);
        context.session = &session;
        context.prompts = &prompts;
        context.workingDir = dir.path();
        context.directory = &directory;
        context.directoryUrl = directory.server().base();
        context.callIdle = [this] { return callIdle; };
        context.callNti = [this](const QString& nti) { called << nti; };
        QObject::connect(&directory, &DirectoryClient::pageRequested,
                         [this](const QUrl& url) { opened << url.toString(); });
        // A continuation may start the next request before the end of a request is signalled
        // here, so each request's URL is taken at its first progress (or at its end when none
        // came).
        THTTPFetch* http = &directory.http();
        QObject::connect(http, &THTTPFetch::OnProgress, http, [this, http] {
            if (!m_seen)
                requested << http->url();
            m_seen = true;
        });
        auto ended = [this, http] {
            if (!m_seen)
                requested << http->url();
            m_seen = false;
        };
        QObject::connect(http, &THTTPFetch::OnDoneString, http, ended);
        QObject::connect(http, &THTTPFetch::OnError, http, ended);
    }
    ~AgendaFixture() { form.reset(); }

    QString agendaPath() const { return dir.filePath(QStringLiteral("agenda.dat")); }
    bool writeContacts(const QList<ContactRecord>& records) {
        ContactBook file(agendaPath());
        for (const ContactRecord& r : records)
            file.append(r);
        return file.SaveContacts();
    }
    QList<ContactRecord> fileContacts() const {
        ContactBook file(agendaPath());
        file.LoadContacts();
        return file.Contacts();
    }
    // The store reads the file as the application has it read, then the window shows it.
    TFormAgenda& open() {
        form.reset();
        book = std::make_unique<ContactBook>(agendaPath());
        QString error;
        if (!book->LoadContacts(&error))
            prompts.tell(Prompts::Kind::Error, error);
        form = std::make_unique<TFormAgenda>(context, *book, presence);
        return *form;
    }
    // Request paths as sent, without the server's address.
    QStringList paths() const {
        QStringList out;
        for (const QString& url : requested)
            out << url.mid(directory.server().base().size());
        return out;
    }
    // The list as shown, row by row.
    QAbstractItemModel* rows() const { return form->ListView1->model(); }
    int rowCount() const { return rows()->rowCount(); }
    QString text(int row, int column) const { return rows()->index(row, column).data().toString(); }
    QIcon icon(int row) const {
        return rows()->index(row, 0).data(Qt::DecorationRole).value<QIcon>();
    }
    QStringList column(int c) const {
        QStringList out;
        for (int i = 0; i < rowCount(); ++i)
            out << text(i, c);
        return out;
    }
    void select(const QList<int>& selected) const {
        QItemSelectionModel* selection = form->ListView1->selectionModel();
        selection->clearSelection();
        for (int r : selected)
            selection->select(rows()->index(r, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    QStringList selectedColumn(int c) const {
        QStringList out;
        for (const QModelIndex& r : form->ListView1->selectionModel()->selectedRows(c))
            out << r.data().toString();
        return out;
    }
    QStringList promptTexts() const {
        QStringList out;
        for (const auto& q : prompts.asked)
            out << q.text;
        return out;
    }

    QTemporaryDir dir;
    ClientSession session;
    RecordingPrompts prompts;
    DirectoryClient directory;
    ContactPresence presence;
    ClientContext context;
    bool callIdle = true;  // no conversation: a call may be placed
    QStringList called;
    QStringList opened;
    QStringList requested;  // full URLs, in order
    std::unique_ptr<ContactBook> book;
    std::unique_ptr<TFormAgenda> form;

private:
    bool m_seen = false;
};

// Drives a modal dialog from inside its own loop: each step waits for its condition, then acts.
class ModalScript {
public:
    using Condition = std::function<bool()>;
    using Action = std::function<void()>;
    ModalScript() {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    ModalScript& then(Condition ready, Action act) {
        m_steps.append({std::move(ready), std::move(act)});
        if (!m_timer.isActive())
            m_clock.start();
        m_timer.start();
        return *this;
    }
    ModalScript& then(Action act) {
        return then([] { return true; }, std::move(act));
    }
    bool done() const { return m_steps.isEmpty() && !m_timedOut; }

    static TFormNewNti* dialog() {
        return qobject_cast<TFormNewNti*>(QApplication::activeModalWidget());
    }
    static bool dialogShown() { return dialog() != nullptr; }

private:
    void tick() {
        // A step that never becomes ready closes the dialog so that the test can fail.
        if (m_clock.elapsed() > 10000) {
            m_timedOut = true;
            m_steps.clear();
            if (QDialog* d = dialog())
                d->reject();
        }
        while (!m_steps.isEmpty() && m_steps.first().first()) {
            const Action act = m_steps.takeFirst().second;
            act();
        }
        if (m_steps.isEmpty())
            m_timer.stop();
    }
    QTimer m_timer;
    QElapsedTimer m_clock;
    bool m_timedOut = false;
    QList<std::pair<Condition, Action>> m_steps;
};
