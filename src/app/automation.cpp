/*
 * Serves the automation socket: each newline-ended JSON object a client sends gets one compact
 * JSON line back, built by handle(), which in-process callers can also call directly. handle()
 * dispatches on "op"; the element ops go through find(), which picks a named top-level window and
 * then a child by objectName. The anonymous-namespace helpers read text, rows and enablement from
 * the many widget kinds. Reads answer at once. click and press queue their action on a zero-delay
 * timer guarded by a QPointer, so the answer is written before the widget reacts, while set and
 * select act before answering.
 */
#include "app/automation.h"

#include "forms/log.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalSocket>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include "forms/widgets.h"

namespace {

// A peer that sends a megabyte without a newline is not a test driver.
constexpr qint64 kMaxLine = 1 << 20;

// Keys already in o are kept, so a result object only gains "ok": true.
QJsonObject ok(QJsonObject o = {}) {
    o.insert(QStringLiteral("ok"), true);
    return o;
}

QJsonObject fail(const QString& error) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// The "#rrggbb" form, so any alpha is dropped from the reported colour.
QString colourName(const QColor& c) {
    return c.name(QColor::HexRgb);
}

// Turns a caption with mnemonics into what the user reads: "Save && &Quit" becomes "Save \x01
// &Quit", then "Save \x01 Quit", then "Save & Quit".
QString stripMnemonic(QString text) {
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

// Every message box answers to "MessageBox", whatever its objectName, so a client can find one
// without knowing its name.
QString windowName(const QWidget* w) {
    if (qobject_cast<const QMessageBox*>(w))
        return QStringLiteral("MessageBox");
    return w->objectName();
}

// Unnamed top-level widgets are left out, so nothing without an objectName can be listed or
// targeted.
QList<QWidget*> topLevels() {
    QList<QWidget*> list;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isWindow() || windowName(w).isEmpty())
            continue;
        list.append(w);
    }
    return list;
}

// Only a QStandardItemModel can mark an entry disabled here; any other model, or a missing item,
// counts as enabled.
bool comboItemEnabled(const QComboBox* c, int i) {
    const auto* model = qobject_cast<const QStandardItemModel*>(c->model());
    return !model || !model->item(i) || model->item(i)->isEnabled();
}

// The order of the casts decides which text wins: ClickLabel is tested first, and a QMessageBox
// reports its message rather than its window title because it is caught before the general QWidget
// case.
QString textOf(const QObject* o) {
    if (auto* cl = qobject_cast<const ClickLabel*>(o))
        return cl->caption();
    if (auto* l = qobject_cast<const QLabel*>(o))
        return l->text();
    if (auto* e = qobject_cast<const QLineEdit*>(o))
        return e->text();
    if (auto* b = qobject_cast<const QAbstractButton*>(o))
        return b->text();
    if (auto* g = qobject_cast<const QGroupBox*>(o))
        return g->title();
    if (auto* p = qobject_cast<const QPlainTextEdit*>(o))
        return p->toPlainText();
    if (auto* mb = qobject_cast<const QMessageBox*>(o))
        return mb->text();
    if (auto* w = qobject_cast<const QWidget*>(o)) {
        if (w->isWindow())
            return w->windowTitle();
        // A tab page reads as its tab's caption.
        if (auto* tabs = qobject_cast<QTabWidget*>(
                w->parentWidget() ? w->parentWidget()->parentWidget() : nullptr)) {
            const int i = tabs->indexOf(const_cast<QWidget*>(w));
            if (i >= 0)
                return tabs->tabText(i);
        }
    }
    return {};
}

// QTreeWidget is tested before QTreeView because it is one; both report only top-level rows, every
// column as text, and a list widget yields rows of one cell.
QJsonArray rowsOf(const QObject* o) {
    QJsonArray rows;
    if (auto* tree = qobject_cast<const QTreeWidget*>(o)) {
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QJsonArray row;
            for (int c = 0; c < tree->columnCount(); ++c)
                row.append(tree->topLevelItem(i)->text(c));
            rows.append(row);
        }
    } else if (auto* view = qobject_cast<const QTreeView*>(o); view && view->model()) {
        const QAbstractItemModel* m = view->model();
        for (int i = 0; i < m->rowCount(); ++i) {
            QJsonArray row;
            for (int c = 0; c < m->columnCount(); ++c)
                row.append(m->index(i, c).data().toString());
            rows.append(row);
        }
    } else if (auto* list = qobject_cast<const QListWidget*>(o)) {
        for (int i = 0; i < list->count(); ++i)
            rows.append(QJsonArray{list->item(i)->text()});
    }
    return rows;
}

}  // namespace

Automation::Automation(SessionReader session, std::function<void()> quit, QObject* parent)
    : QObject(parent), m_session(std::move(session)), m_quit(std::move(quit)) {
    connect(&m_server, &QLocalServer::newConnection, this, &Automation::onNewConnection);
}

// removeServer() clears a socket file left by an earlier run, and UserAccessOption restricts
// connections to the same user.
bool Automation::listen(const QString& path, QString* error) {
    QLocalServer::removeServer(path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(path)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

void Automation::onNewConnection() {
    // Drains every pending connection per signal; each socket deletes itself on disconnect and has
    // its own readyRead handler.
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    }
}

void Automation::onReadyRead(QLocalSocket* socket) {
    // The guard is needed because handling a request can run nested event loops, during which the
    // client may disconnect and the socket be deleted; it is checked again after handle().
    QPointer<QLocalSocket> guard(socket);
    while (guard && socket->canReadLine()) {
        const QByteArray line = socket->readLine(kMaxLine).trimmed();
        // Blank lines, such as a stray CRLF, get no answer.
        if (line.isEmpty())
            continue;
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
        const QJsonObject answer =
            doc.isObject() ? handle(doc.object())
                           : fail(QStringLiteral("not a JSON object: ") + parseError.errorString());
        if (!guard)
            return;
        qCDebug(lcGui) << "automation" << line << "->"
                       << answer.value(QStringLiteral("ok")).toBool();
        socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
        socket->flush();
    }
    // Bytes still buffered without a newline beyond kMaxLine get one error line and the connection
    // is dropped.
    if (guard && socket->bytesAvailable() > kMaxLine) {
        socket->write(
            QJsonDocument(fail(QStringLiteral("line too long"))).toJson(QJsonDocument::Compact) +
            '\n');
        socket->disconnectFromServer();
    }
}

QJsonObject Automation::handle(const QJsonObject& request) {
    // A missing or non-string "op" reads as empty and ends in "unknown op ''".
    const QString op = request.value(QStringLiteral("op")).toString();
    if (op == QLatin1String("windows"))
        return windows();
    if (op == QLatin1String("get"))
        return get(request);
    if (op == QLatin1String("click"))
        return click(request);
    if (op == QLatin1String("set"))
        return set(request);
    if (op == QLatin1String("select"))
        return select(request);
    if (op == QLatin1String("press"))
        return press(request);
    if (op == QLatin1String("session"))
        return ok({{QStringLiteral("session"), m_session ? m_session() : QJsonObject()}});
    if (op == QLatin1String("quit")) {
        // Quitting is deferred so this answer is returned and written before m_quit runs.
        QTimer::singleShot(0, this, [this] {
            if (m_quit)
                m_quit();
        });
        return ok();
    }
    return fail(QStringLiteral("unknown op '%1'").arg(op));
}

QJsonObject Automation::windows() const {
    QJsonArray list;
    for (QWidget* w : topLevels()) {
        // Hidden message boxes are skipped, and "modal" is reported only for a window that is also
        // visible.
        if (qobject_cast<QMessageBox*>(w) && !w->isVisible())
            continue;
        QJsonObject o{{QStringLiteral("name"), windowName(w)},
                      {QStringLiteral("title"), w->windowTitle()},
                      {QStringLiteral("visible"), w->isVisible()},
                      {QStringLiteral("modal"), w->isModal() && w->isVisible()}};
        if (auto* mb = qobject_cast<QMessageBox*>(w))
            o.insert(QStringLiteral("text"), mb->text());
        list.append(o);
    }
    return ok({{QStringLiteral("windows"), list}});
}

QObject* Automation::find(const QJsonObject& request, QString* error) const {
    const QString windowNameWanted = request.value(QStringLiteral("window")).toString();
    const QString name = request.value(QStringLiteral("name")).toString();
    QList<QWidget*> candidates;
    for (QWidget* w : topLevels()) {
        // With no window named, every named top-level window is a candidate.
        if (windowNameWanted.isEmpty() || windowName(w) == windowNameWanted)
            candidates.append(w);
    }
    if (candidates.isEmpty()) {
        *error = QStringLiteral("no window '%1'").arg(windowNameWanted);
        return nullptr;
    }
    // Visible windows first when no window is named.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](QWidget* a, QWidget* b) { return a->isVisible() && !b->isVisible(); });
    for (QWidget* w : candidates) {
        // An empty name, or one equal to the window's own, targets the window itself; otherwise
        // the first matching descendant, searched recursively, of the first candidate that has one
        // wins.
        if (name.isEmpty() || windowName(w) == name)
            return w;
        if (QObject* o = w->findChild<QObject*>(name))
            return o;
    }
    *error = QStringLiteral("no element '%1'").arg(name);
    return nullptr;
}

QJsonObject Automation::get(const QJsonObject& request) const {
    QString error;
    QObject* o = find(request, &error);
    if (!o)
        return fail(error);
    QJsonObject r{{QStringLiteral("text"), textOf(o)}};
    if (auto* w = qobject_cast<QWidget*>(o)) {
        // A child reports whether it would show with its window, so a widget in a hidden window
        // can still read as visible.
        r.insert(QStringLiteral("visible"),
                 w->isWindow() ? w->isVisible() : w->isVisibleTo(w->window()));
        r.insert(QStringLiteral("enabled"), w->isEnabled());
        r.insert(QStringLiteral("color"), colourName(textColour(w)));
        r.insert(QStringLiteral("background"), colourName(w->palette().color(w->backgroundRole())));
        // For a TShape its brush colour replaces the palette background inserted just above.
        if (auto* shape = qobject_cast<TShape*>(w))
            r.insert(QStringLiteral("background"), colourName(shape->brush()));
        r.insert(QStringLiteral("width"), w->width());
        r.insert(QStringLiteral("height"), w->height());
    }
    if (auto* s = qobject_cast<QAbstractSlider*>(o))
        r.insert(QStringLiteral("value"), s->value());
    if (auto* c = qobject_cast<QComboBox*>(o)) {
        QJsonArray items, greyed;
        for (int i = 0; i < c->count(); ++i) {
            items.append(c->itemText(i));
            if (!comboItemEnabled(c, i))
                greyed.append(i);
        }
        r.insert(QStringLiteral("items"), items);
        r.insert(QStringLiteral("greyed"), greyed);
        r.insert(QStringLiteral("value"), c->currentIndex());
        // For a combo box "text" is replaced by the current entry's text, and "value" is its index
        // (-1 when none is selected).
        r.insert(QStringLiteral("text"), c->currentText());
    }
    if (auto* b = qobject_cast<QAbstractButton*>(o); b && b->isCheckable())
        r.insert(QStringLiteral("checked"), b->isChecked());
    if (qobject_cast<QTreeView*>(o) || qobject_cast<QListWidget*>(o))
        r.insert(QStringLiteral("rows"), rowsOf(o));
    // Properties that are not widgets' (a file dialog's FileName, ...).
    for (const QByteArray& p : o->dynamicPropertyNames()) {
        // QJsonObject::insert replaces, so a dynamic property with the same name as a key above
        // overrides it.
        if (p != "componentClass")
            r.insert(QString::fromLatin1(p), QJsonValue::fromVariant(o->property(p)));
    }
    return ok(r);
}

QJsonObject Automation::click(const QJsonObject& request) {
    QString error;
    QObject* o = find(request, &error);
    auto* w = qobject_cast<QWidget*>(o);
    // Distinguishes a found object that is not a widget from nothing found at all.
    if (!w)
        return fail(o ? QStringLiteral("not a widget") : error);
    if (!w->isEnabled())
        return fail(QStringLiteral("'%1' is disabled").arg(w->objectName()));
    if (!w->isVisibleTo(w->window()))
        return fail(QStringLiteral("'%1' is hidden").arg(w->objectName()));
    QPointer<QWidget> target(w);
    QTimer::singleShot(0, this, [target] {
        if (!target)
            return;
        // Buttons go through click() so their own signals fire; other widgets get a synthetic left
        // press and release at their centre.
        if (auto* b = qobject_cast<QAbstractButton*>(target.data())) {
            b->click();
            return;
        }
        const QPointF centre = QRectF(target->rect()).center();
        QMouseEvent press(QEvent::MouseButtonPress, centre, target->mapToGlobal(centre),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        // The press handler may have deleted the widget, so the pointer is checked before the
        // release is sent.
        if (!target)
            return;
        QMouseEvent release(QEvent::MouseButtonRelease, centre, target->mapToGlobal(centre),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    });
    return ok();
}

QJsonObject Automation::set(const QJsonObject& request) {
    QString error;
    QObject* o = find(request, &error);
    if (!o)
        return fail(error);
    if (auto* w = qobject_cast<QWidget*>(o); w && !w->isEnabled())
        return fail(QStringLiteral("'%1' is disabled").arg(o->objectName()));
    if (auto* e = qobject_cast<QLineEdit*>(o)) {
        if (e->isReadOnly())
            return fail(QStringLiteral("'%1' is read-only").arg(o->objectName()));
        const QString text = request.value(QStringLiteral("text")).toString();
        e->setText(text);
        // setText() does not emit textEdited, so it is emitted here to run the handlers a user's
        // typing would.
        Q_EMIT e->textEdited(text);
        return ok();
    }
    const QJsonValue value = request.value(QStringLiteral("value"));
    if (auto* c = qobject_cast<QCheckBox*>(o)) {
        // click() only when the state differs, so the clicked and toggled handlers run just as for
        // a user; a missing "value" means unchecked.
        if (c->isChecked() != value.toBool())
            c->click();
        return ok();
    }
    if (auto* s = qobject_cast<QAbstractSlider*>(o)) {
        // QAbstractSlider::setValue() clamps to the slider's range.
        s->setValue(value.toInt());
        return ok();
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(o)) {
        tabs->setCurrentIndex(value.toInt());
        return ok();
    }
    if (auto* c = qobject_cast<QComboBox*>(o)) {
        // By caption with "text", else by index with "value"; the user can
        // pick neither a greyed-out entry nor one that is not there.
        const int i = request.contains(QStringLiteral("text"))
                          ? c->findText(request.value(QStringLiteral("text")).toString())
                          : value.toInt(-1);
        // findText() gives -1 for an unknown caption, and value.toInt(-1) gives -1 for a missing
        // or non-numeric value, so both end here.
        if (i < 0 || i >= c->count())
            return fail(QStringLiteral("'%1' has no such entry").arg(o->objectName()));
        if (!comboItemEnabled(c, i))
            return fail(QStringLiteral("'%1': entry %2 is greyed out").arg(o->objectName()).arg(i));
        c->setCurrentIndex(i);
        // setCurrentIndex() does not emit activated, which Qt reserves for user choices, so it is
        // emitted here.
        Q_EMIT c->activated(i);
        return ok();
    }
    return fail(QStringLiteral("'%1' cannot be set").arg(o->objectName()));
}

QJsonObject Automation::select(const QJsonObject& request) {
    QString error;
    QObject* o = find(request, &error);
    if (!o)
        return fail(error);
    // Each entry is read with toInt(), so a non-numeric entry selects row 0; indices outside the
    // rows are skipped, and an empty list just clears the selection.
    const QJsonArray rows = request.value(QStringLiteral("rows")).toArray();
    if (auto* tree = qobject_cast<QTreeWidget*>(o)) {
        tree->clearSelection();
        for (const QJsonValue& r : rows) {
            if (QTreeWidgetItem* item = tree->topLevelItem(r.toInt())) {
                item->setSelected(true);
                tree->setCurrentItem(item, 0, QItemSelectionModel::Select);
            }
        }
        Q_EMIT tree->itemSelectionChanged();
        return ok();
    }
    // Reached only for views that are not QTreeWidgets; whole root-level rows are selected through
    // column 0.
    if (auto* view = qobject_cast<QTreeView*>(o); view && view->selectionModel()) {
        view->clearSelection();
        for (const QJsonValue& r : rows) {
            const QModelIndex at = view->model()->index(r.toInt(), 0);
            if (at.isValid())
                view->selectionModel()->select(
                    at, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        return ok();
    }
    if (auto* list = qobject_cast<QListWidget*>(o)) {
        list->clearSelection();
        for (const QJsonValue& r : rows) {
            if (QListWidgetItem* item = list->item(r.toInt()))
                item->setSelected(true);
        }
        return ok();
    }
    return fail(QStringLiteral("'%1' has no rows").arg(o->objectName()));
}

QJsonObject Automation::press(const QJsonObject& request) {
    const QString wanted = request.value(QStringLiteral("text")).toString();
    // Only the active modal widget is searched, so press works for whatever dialog currently
    // blocks the user.
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog)
        return fail(QStringLiteral("no modal dialog is open"));
    for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
        // Captions are compared with mnemonics removed, so "OK" matches "&OK"; hidden buttons are
        // skipped and the first visible match is used.
        if (stripMnemonic(b->text()) != stripMnemonic(wanted) || !b->isVisible())
            continue;
        if (!b->isEnabled())
            return fail(QStringLiteral("'%1' is disabled").arg(wanted));
        QPointer<QAbstractButton> target(b);
        QTimer::singleShot(0, this, [target] {
            if (target)
                target->click();
        });
        return ok();
    }
    return fail(QStringLiteral("no button '%1' in '%2'").arg(wanted, dialog->windowTitle()));
}
