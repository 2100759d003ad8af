// Every window and dialog, opened as the user meets them, with the desktop
// fonts Debian ships (DejaVu Sans, Noto Sans) at 9 to 11 points: no caption,
// label, button, box title, list header or list cell is wider or taller than
// its control, no list column hides past the list's edge, and no command runs
// into the rounded end of its bar. CTest runs this at QT_SCALE_FACTOR 1, 1.5
// and 2.
// With BRIVOX_SHOTS_DIR set it also saves a picture of each window there.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStyleOptionGroupBox>
#include <QStyleOptionViewItem>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QTreeView>
#include <cmath>

#include "app/tformprincipale.h"
#include "audio/audiodevices.h"
#include "audio/audiostatus.h"
#include "core/calllogstore.h"
#include "core/contactbook.h"
#include "core/contactpresence.h"
#include "core/directoryclient.h"
#include "forms/messageboxprompts.h"
#include "forms/tacmdialog.h"
#include "forms/tformagenda.h"
#include "forms/tformapropos.h"
#include "forms/tformhistorique.h"
#include "forms/tformnewnti.h"
#include "forms/tformparametres.h"
#include "forms/tidentification.h"
#include "forms/tinscription.h"
#include "support/fakes.h"

namespace {

// The text as drawn: "&x" underlines x, "&&" is one ampersand.
QString shownText(const QString& text) {
    // Each "&" is dropped and the character after it kept: "A&ide" becomes "Aide", and "a&&b"
    // skips the first "&", keeps the second and gives "a&b". A trailing "&" has nothing after it
    // and is kept.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

// The text is split at CR, LF and the line separator, and the widest piece is returned. A CRLF
// pair leaves an empty piece between the two breaks, which measures 0 and changes nothing.
int widestLine(const QFontMetrics& fm, const QString& text) {
    int widest = 0;
    // A label breaks its lines at CR as well as LF (the message boxes' texts use CR).
    static const QRegularExpression breaks(QStringLiteral("[\r\n\u2028]"));
    for (const QString& line : text.split(breaks))
        widest = qMax(widest, fm.horizontalAdvance(line));
    return widest;
}

// what describes the control and its text; need and have are pixel sizes, the size required
// against the size available.
struct Cut {
    QString what;
    int need;
    int have;
};

// An unnamed widget is reported by its class name.
QString nameOf(const QWidget* w) {
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                     : w->objectName();
}

// A label's room for text: inside its frame and margin, less the indent on
// the side it is aligned to.
int labelRoom(const QLabel* l) {
    // A negative indent takes the label's own default: half the advance of "x" when it has a
    // frame, otherwise 0. The indent is only subtracted for left or right alignment, so a centred
    // label keeps its whole width.
    int room = l->contentsRect().width() - 2 * l->margin();
    int indent = l->indent();
    if (indent < 0)
        indent = l->frameWidth() > 0 ? l->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 : 0;
    if (l->alignment() & (Qt::AlignLeft | Qt::AlignRight))
        room -= indent;
    return room;
}

void checkLabel(const QLabel* l, QList<Cut>* cuts) {
    if (l->text().isEmpty() || !l->pixmap().isNull())
        return;
    // Auto text is measured as rich text when Qt::mightBeRichText says so, which is the test a
    // label applies to itself.
    const bool rich = l->textFormat() == Qt::RichText ||
                      (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
    if (l->wordWrap()) {
        // A wrapping label cannot run out of width, so only the height it needs at its current
        // width is checked.
        const int need = l->heightForWidth(l->width());
        if (need > l->height())
            *cuts << Cut{nameOf(l) + QStringLiteral(" (height) \"") + l->text() + QLatin1Char('"'),
                         need, l->height()};
        return;
    }
    int need;
    int lines = 1;
    if (rich) {
        // The label's font with a zero document margin gives the bare width of the text, rounded
        // up.
        QTextDocument doc;
        doc.setDefaultFont(l->font());
        doc.setDocumentMargin(0);
        doc.setHtml(l->text());
        need = int(std::ceil(doc.idealWidth()));
    } else {
        // A label treats "&" as a shortcut marker only when it has a buddy, so the marker is
        // stripped only then.
        need = widestLine(l->fontMetrics(), l->buddy() ? shownText(l->text()) : l->text());
        static const QRegularExpression breaks(QStringLiteral("[\r\n\u2028]"));
        // Only plain text counts its lines for the height check; rich text is checked as a single
        // line.
        lines = int(l->text().split(breaks).size());
    }
    const int room = labelRoom(l);
    if (need > room)
        *cuts << Cut{nameOf(l) + QStringLiteral(" \"") + l->text() + QLatin1Char('"'), need, room};
    // Accents above capitals and the descenders below need the font's whole height.
    const int tall = lines * l->fontMetrics().height();
    if (tall > l->contentsRect().height())
        *cuts << Cut{nameOf(l) + QStringLiteral(" (height) \"") + l->text() + QLatin1Char('"'),
                     tall, l->contentsRect().height()};
}

// A command drawn on a rounded bar keeps its text clear of the bar's ends.
void checkOnBar(const QLabel* l, QList<Cut>* cuts) {
    const QWidget* parent = l->parentWidget();
    // Only a ClickLabel with text and a parent is checked.
    if (!parent || l->text().isEmpty() || !l->inherits("ClickLabel"))
        return;
    for (const QWidget* bar : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // A bar is a visible TShape sibling that is wider than it is tall and wholly contains the
        // label.
        if (!bar->inherits("TShape") || !bar->isVisible() ||
            !bar->geometry().contains(l->geometry()) || bar->width() <= bar->height())
            continue;
        QTextDocument doc;
        doc.setDefaultFont(l->font());
        doc.setDocumentMargin(0);
        doc.setHtml(l->text());
        const int text = int(std::ceil(doc.idealWidth()));
        // Centred in its label; half the ends' 8 px rounding.
        const int left = l->x() + (l->width() - text) / 2;
        constexpr int kClear = 4;
        // geometry().right() + 1 is the first pixel past the bar, so the text must end kClear
        // pixels before it.
        if (left < bar->x() + kClear || left + text > bar->geometry().right() + 1 - kClear)
            *cuts << Cut{nameOf(l) + QStringLiteral(" runs into the end of its bar \"") +
                             l->text() + QLatin1Char('"'),
                         text + 2 * kClear, bar->width()};
        // Only the first bar that contains the label is looked at.
        return;
    }
}

// Every column of a list shows its header and every cell whole, within the
// list's visible width.
void checkColumns(const QTreeView* view, QList<Cut>* cuts) {
    const QHeaderView* h = view->header();
    const QAbstractItemModel* model = view->model();
    if (!model)
        return;
    // The viewport's width, not the view's, is the width the columns can show in.
    const int visible = view->viewport()->width();
    for (int c = 0; c < h->count(); ++c) {
        if (h->isSectionHidden(c) || h->sectionSize(c) == 0)
            continue;
        const QString header = model->headerData(c, Qt::Horizontal).toString();
        int used = 0;
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex index = model->index(r, c);
            // The option is set up like the view's own drawing, so the delegate reports the width
            // the cell really needs.
            QStyleOptionViewItem option;
            option.initFrom(view);
            option.font = view->font();
            option.fontMetrics = view->fontMetrics();
            option.decorationSize = view->iconSize();
            option.decorationPosition = QStyleOptionViewItem::Left;
            option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
            const int need = view->itemDelegateForIndex(index)->sizeHint(option, index).width();
            used = qMax(used, need);
            if (need > h->sectionSize(c))
                *cuts << Cut{nameOf(view) + QStringLiteral(" column \"") + header +
                                 QStringLiteral("\" cell \"") + index.data().toString() +
                                 QLatin1Char('"'),
                             need, h->sectionSize(c)};
        }
        // A header needs its text plus the style's header margin on both sides.
        const int headerNeed = QFontMetrics(h->font()).horizontalAdvance(header) +
                               2 * h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
        // A column may stretch past the edge (the last one does), its texts must not.
        const int shownRight =
            h->sectionPosition(c) + qMin(h->sectionSize(c), qMax(used, headerNeed));
        if (shownRight > visible)
            *cuts << Cut{nameOf(view) + QStringLiteral(" column \"") + header +
                             QStringLiteral("\" hides past the list's edge"),
                         shownRight, visible};
    }
}

void checkButton(const QAbstractButton* b, QList<Cut>* cuts) {
    if (b->text().isEmpty())
        return;
    int need;
    if (qobject_cast<const QCheckBox*>(b) || qobject_cast<const QRadioButton*>(b)) {
        // For check boxes and radio buttons the size hint covers the indicator, spacing and text.
        // Push buttons are measured by hand below, because their size hint carries a minimum
        // width.
        need = b->sizeHint().width();  // indicator, spacing and text; no minimum width
    } else {
        // The style's push-button margins around the text (and icon).
        const QStyle* style = b->style();
        need = widestLine(b->fontMetrics(), shownText(b->text())) +
               style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b) +
               2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
        if (!b->icon().isNull())
            need += b->iconSize().width() + 4;
    }
    if (need > b->width())
        *cuts << Cut{nameOf(b) + QStringLiteral(" \"") + b->text() + QLatin1Char('"'), need,
                     b->width()};
}

void checkGroupBox(const QGroupBox* g, QList<Cut>* cuts) {
    if (g->title().isEmpty())
        return;
    QStyleOptionGroupBox option;
    option.initFrom(g);
    option.text = g->title();
    option.lineWidth = 1;
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    option.textAlignment = g->alignment();
    const QRect label =
        g->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, g);
    // The title keeps the frame's inset on its right too.
    const int need = label.right() + 1 + label.left();
    if (need > g->width())
        *cuts << Cut{nameOf(g) + QStringLiteral(" title \"") + g->title() + QLatin1Char('"'), need,
                     g->width()};
}

void checkHeader(const QHeaderView* h, QList<Cut>* cuts) {
    if (h->orientation() != Qt::Horizontal || !h->model())
        return;
    const int margin = h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
    for (int i = 0; i < h->count(); ++i) {
        if (h->isSectionHidden(i) || h->sectionSize(i) == 0)
            continue;
        const QString text = h->model()->headerData(i, Qt::Horizontal).toString();
        QFont font = h->font();
        // A font given for the section through FontRole replaces the header's own font for that
        // section.
        const QVariant f = h->model()->headerData(i, Qt::Horizontal, Qt::FontRole);
        if (f.isValid())
            font = f.value<QFont>();
        int need = QFontMetrics(font).horizontalAdvance(text) + 2 * margin;
        // The section showing the sort arrow also needs room for the arrow and one more margin.
        if (h->isSortIndicatorShown() && h->sortIndicatorSection() == i)
            need += h->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, h) + margin;
        if (need > h->sectionSize(i))
            *cuts << Cut{
                nameOf(h->parentWidget()) + QStringLiteral(" column \"") + text + QLatin1Char('"'),
                need, h->sectionSize(i)};
    }
}

// Every visible text control of a window that cuts its text or sticks out
// of its parent.
QStringList cutTexts(QWidget* window) {
    QList<Cut> cuts;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // isVisibleTo skips whatever is hidden inside the window, such as tab pages that are not
        // current.
        if (!w->isVisibleTo(window))
            continue;
        // The count before this widget's checks tells afterwards whether the widget itself added a
        // cut.
        const int before = int(cuts.size());
        if (auto* l = qobject_cast<QLabel*>(w)) {
            checkLabel(l, &cuts);
            checkOnBar(l, &cuts);
        } else if (auto* t = qobject_cast<QTreeView*>(w)) {
            checkColumns(t, &cuts);
            // A list's columns are checked above, and the list is left out of the sticks-out test.
            continue;
        } else if (auto* b = qobject_cast<QAbstractButton*>(w))
            checkButton(b, &cuts);
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            checkGroupBox(g, &cuts);
        else if (auto* h = qobject_cast<QHeaderView*>(w))
            checkHeader(h, &cuts);
        else
            continue;
        const QWidget* parent = w->parentWidget();
        const bool hasText =
            !(qobject_cast<QLabel*>(w) && static_cast<QLabel*>(w)->text().isEmpty());
        // A widget that sticks out is reported only when it has no cut of its own, carries text,
        // is not a header, and does not sit in a scroll area, whose contents may be larger than
        // what it shows.
        if (int(cuts.size()) == before && hasText && parent && !qobject_cast<QHeaderView*>(w) &&
            !parent->inherits("QAbstractScrollArea") && !parent->rect().contains(w->geometry()))
            cuts << Cut{nameOf(w) + QStringLiteral(" sticks out of ") + nameOf(parent),
                        w->geometry().right() + 1, parent->width()};
    }
    QStringList out;
    for (const Cut& c : cuts)
        out << QStringLiteral("%1: %2: needs %3 px, has %4")
                   .arg(nameOf(window), c.what)
                   .arg(c.need)
                   .arg(c.have);
    return out;
}

// Where the pictures go, or empty.
QString shotsDir() {
    // When the variable is set, its folder is created if needed; an empty result turns pictures
    // off.
    const QString dir = qEnvironmentVariable("BRIVOX_SHOTS_DIR");
    if (!dir.isEmpty())
        QDir().mkpath(dir);
    return dir;
}

// Set by init() for each font row, so that picture names say which font they were taken with.
QString gFontTag;
QString fontTag() {
    return gFontTag;
}

QString scaleTag() {
    QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
    // "1.5" becomes "1_5x", and an unset variable gives "1x".
    return scale.replace(QLatin1Char('.'), QLatin1Char('_')) + QLatin1Char('x');
}

void shoot(QWidget* window, const QString& name) {
    const QString dir = shotsDir();
    // For example "main-DejaVuSans10-1_5x.png": the shot name, the font tag and the scale tag.
    if (!dir.isEmpty())
        window->grab().save(QDir(dir).filePath(name + QLatin1Char('-') + fontTag() +
                                               QLatin1Char('-') + scaleTag() + ".png"));
}

// Shows a window as the user sees it and lists what it cuts.
QStringList shownCuts(QWidget* window, const QString& shot) {
    window->show();
    // Geometry is only final once the window is exposed; a window that never appears is reported
    // as a single cut.
    if (!QTest::qWaitForWindowExposed(window))
        return {QStringLiteral("%1 never appeared").arg(shot)};
    QStringList cuts = cutTexts(window);
    shoot(window, shot);
    return cuts;
}

struct Fixture : WindowContext {
    DirectoryClient directory{session, prompts};
    std::unique_ptr<TFormPrincipale> main;

    Fixture() {
        // Nothing listens there: the address book's requests fail quietly.
        directory.setServer(*directory::parseServerAddress(QStringLiteral("127.0.0.1:9")));
        // The directory and its address are put in the context before the main window is created
        // from that context.
        ctx.directory = &directory;
        ctx.directoryUrl = directory.server().base();
        // Calls are always reported idle, and dialling an NTI does nothing.
        ctx.callIdle = [] { return true; };
        ctx.callNti = [](const QString&) {};
        session.OwnAddress = QStringLiteral("127.0.0.9");
        main = std::make_unique<TFormPrincipale>(ctx);
        // The main window's set-up is given a function that always provides a default codec
        // format.
        main->FormCreate([] { return std::optional<CodecFormat>(CodecFormat{}); });
    }
};

}  // namespace

class TestTextFit : public QObject {
    Q_OBJECT
private slots:
    // Debian's desktop fonts at the sizes desktops set: what the forms' fixed sizes meet.
    void initTestCase_data() {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("points");
        // Two families at three sizes make six global rows, and every test function runs once for
        // each.
        for (const char* family : {"DejaVu Sans", "Noto Sans"})
            for (int points : {9, 10, 11})
                QTest::addRow("%s %d pt", family, points) << QString::fromLatin1(family) << points;
    }
    void initTestCase() {
        QApplication::setApplicationName(QStringLiteral("Brivox"));
        qInfo("scale %s", qPrintable(scaleTag()));
    }
    void init() {
        QFETCH_GLOBAL(QString, family);
        QFETCH_GLOBAL(int, points);
        QApplication::setFont(QFont(family, points));
        // The check fails when the family is not installed, instead of silently measuring a
        // fallback font.
        QCOMPARE(QFontInfo(QApplication::font()).family(), family);
        // For example "Noto Sans" at 11 points gives "NotoSans11".
        gFontTag = QString(family).remove(QLatin1Char(' ')) + QString::number(points);
    }

    void mainWindow_data() {
        QTest::addColumn<bool>("stats");
        QTest::addColumn<QString>("ownNti");
        QTest::newRow("short") << false << "non attribué";
        QTest::newRow("short, no connection") << false << "Connexion impossible";
        QTest::newRow("with statistics") << true << "1001";
    }
    void mainWindow() {
        QFETCH(bool, stats);
        QFETCH(QString, ownNti);
        Fixture f;
        // The window is first checked as it opens, before any status text is set.
        QStringList cuts = shownCuts(f.main.get(), QStringLiteral("main"));
        QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join(QLatin1Char('\n'))));
        if (stats)
            f.main->Label52Click();
        f.main->setOwnNtiLabel(ownNti);
        // The longest texts the status lines show.
        f.main->Label8->setText(QStringLiteral("Votre interlocuteur n'a pas décroché"));
        f.main->Label7->setText(QStringLiteral("Jean-Baptiste Dupont-Moreau ?"));
        auto* muet = f.main->findChild<QLabel*>(QStringLiteral("Muet"));
        QVERIFY(muet);
        muet->setText(QStringLiteral("Micro coupé"));
        muet->show();
        // The security line's longest text, a code of wide digits.
        auto* securite = f.main->findChild<QLabel*>(QStringLiteral("Securite"));
        QVERIFY(securite);
        securite->setText(QStringLiteral("Appel chiffré – code 0000"));
        // The window adapts once it has handled the new texts.
        QTRY_VERIFY2((cuts = cutTexts(f.main.get())).isEmpty(),
                     qPrintable(cuts.join(QLatin1Char('\n'))));
        // A name longer than the line is shortened, whole in its tooltip.
        const QString longName =
            QStringLiteral("Marie-Bernadette de La Tour d'Auvergne-Lauraguais, Société Générale ?");
        f.main->Label7->setText(longName);
        QTRY_VERIFY2((cuts = cutTexts(f.main.get())).isEmpty(),
                     qPrintable(cuts.join(QLatin1Char('\n'))));
        QCOMPARE(f.main->Label7->toolTip(), longName);
        // The shortened name ends in an ellipsis before the " ?", and the full name is kept in the
        // tooltip.
        QVERIFY(f.main->Label7->text().endsWith(QStringLiteral("… ?")));
        // The sound indicator's texts: devices missing, or replaced by the default.
        auto& choice = audio::DeviceChoice::instance();
        using Role = audio::DeviceChoice::Role;
        // The device choice is shared by the whole process, so the chosen names are cleared
        // however this test ends.
        const auto reset = qScopeGuard([&] {
            choice.setChosen(Role::Speaker, {});
            choice.setChosen(Role::Microphone, {});
        });
        // With no devices present, any chosen name counts as absent, which produces the longer
        // indicator texts.
        choice.setPresent({}, {});
        // The four states run from nothing opened, to the microphone only, to both with a chosen
        // speaker, to both with both chosen.
        const struct {
            bool mic, speaker;
            const char* chosenMic;
            const char* chosenSpeaker;
        } states[] = {{false, false, "", ""},
                      {true, false, "", ""},
                      {true, true, "", "casque"},
                      {true, true, "micro", "casque"}};
        for (const auto& st : states) {
            choice.setChosen(Role::Microphone, QString::fromLatin1(st.chosenMic));
            choice.setChosen(Role::Speaker, QString::fromLatin1(st.chosenSpeaker));
            f.main->showAudioOpened(st.mic, st.speaker);
            QVERIFY(!f.main->EtatAudio->text().isEmpty());
            QTRY_VERIFY2((cuts = cutTexts(f.main.get())).isEmpty(),
                         qPrintable(f.main->EtatAudio->text() + QLatin1Char('\n') +
                                    cuts.join(QLatin1Char('\n'))));
        }
        shoot(f.main.get(), stats ? QStringLiteral("main-stats")
                                  : QStringLiteral("main-") + QString(ownNti).replace(' ', '-'));
    }

    void settingsPages() {
        Fixture f;
        TFormParametres settings(f.ctx, f.main.get());
        auto* pages = settings.findChild<QTabWidget*>(QStringLiteral("PageControl1"));
        QVERIFY(pages);
        QStringList cuts;
        // Hidden pages are skipped by the checks, so each tab is made current and the window shown
        // again before it is checked.
        for (int i = 0; i < pages->count(); ++i) {
            pages->setCurrentIndex(i);
            cuts << shownCuts(&settings, QStringLiteral("settings-") + pages->tabText(i));
        }
        QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join(QLatin1Char('\n'))));
    }

    void dialogs_data() {
        QTest::addColumn<QString>("which");
        for (const char* name : {"agenda", "new contact", "modify contact", "call log", "login",
                                 "first run", "about", "sound format"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void dialogs() {
        QFETCH(QString, which);
        Fixture f;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ContactBook book(dir.filePath(QStringLiteral("agenda.dat")));
        ContactPresence presence(&f.directory);
        CallLogStore log(dir.filePath(QStringLiteral("historique.dat")));
        // Rows as long as real ones get, more than the list shows at once.
        const QDateTime when(QDate(2026, 12, 13), QTime(14, 3, 27));
        // Twelve rows fill more than the lists show at once. NTIs run from 2000000 up to 2000000 +
        // 11×12345 = 2135795, all seven digits.
        for (int i = 0; i < 12; ++i) {
            book.append(ContactRecord{2000000 + i * 12345, QStringLiteral("Dupont-Moreau"),
                                      QStringLiteral("Jean-Baptiste"),
                                      QStringLiteral("Transports Lefebvre et Fils")});
            QString error;
            // The first argument alternates from row to row, and every third row uses the longer
            // reason, so both text lengths appear in the list.
            QVERIFY2(log.add(CallLogRecord::make(i % 2 == 0,
                                                 i % 3 == 0 ? QStringLiteral("Utilisateur déjà en "
                                                                             "communication")
                                                            : QStringLiteral("Pas de décrochage"),
                                                 when.addDays(-i),
                                                 QStringLiteral("Jean-Baptiste Dupont-Moreau"),
                                                 4500 + i, 12345),
                             &error),
                     qPrintable(error));
        }
        // w is declared after f, so it is destroyed first, while its owning main window still
        // exists.
        std::unique_ptr<QWidget> w;
        QWidget* owner = f.main.get();
        if (which == QLatin1String("agenda"))
            w = std::make_unique<TFormAgenda>(f.ctx, book, presence, owner);
        else if (which == QLatin1String("new contact"))
            w = std::make_unique<TFormNewNti>(
                f.ctx, TFormNewNti::Mode::Add, [](qint32) { return false; }, owner);
        else if (which == QLatin1String("modify contact"))
            w = std::make_unique<TFormNewNti>(
                f.ctx, TFormNewNti::Mode::Modify, [](qint32) { return false; }, owner);
        else if (which == QLatin1String("call log"))
            w = std::make_unique<TFormHistorique>(f.ctx, log, owner);
        else if (which == QLatin1String("login"))
            w = std::make_unique<TIdentification>(
                f.ctx, [](const QString&) {}, owner);
        else if (which == QLatin1String("first run"))
            w = std::make_unique<TInscription>(
                f.ctx, [] {}, owner);
        else if (which == QLatin1String("about"))
            w = std::make_unique<TFormAPropos>(QStringLiteral("http://127.0.0.1:8711/"),
                                               QStringLiteral("contact@brivox.example"), owner);
        else
            w = std::make_unique<TACMFormatChooser>(owner);
        const QStringList cuts = shownCuts(w.get(), QString(which).replace(' ', '-'));
        QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join(QLatin1Char('\n'))));
    }

    void messageBoxes_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("buttons");
        using P = Prompts;
        QTest::newRow("quit warning")
            << int(P::Kind::Warning) << "Appuyer sur OK fermera l'application"
            << int(P::Buttons::OkCancel);
        QTest::newRow("purge") << int(P::Kind::Confirmation)
                               << "Êtes-vous sûr de vouloir purger le NTI et le mot de passe ?"
                               << int(P::Buttons::YesNo);
        QTest::newRow("server problem")
            << int(P::Kind::Error)
            << "L'utilisateur 1002 a souhaité vous contacter.\rLa communication n'a pas pu être "
               "établie suite\rà un problème technique de notre serveur."
            << int(P::Buttons::Ok);
        QTest::newRow("site") << int(P::Kind::Error)
                              << "Problème d'accès au site.\rVeuillez essayer à nouveau."
                              << int(P::Buttons::RetryOfflineQuit);
        QTest::newRow("site, server error") << int(P::Kind::Warning) << "Problème d'accès au site"
                                            << int(P::Buttons::RetryOfflineQuit);
        QTest::newRow("login") << int(P::Kind::Error) << "Erreur de saisie NTI / Mot de passe"
                               << int(P::Buttons::Cancel);
        QTest::newRow("new contact")
            << int(P::Kind::Information) << TFormNewNti::kNoSuchNti << int(P::Buttons::Ok);
        QTest::newRow("no sound server")
            << int(P::Kind::Error) << audiostatus::failureMessage(true, true, true)
            << int(P::Buttons::Ok);
        QTest::newRow("no microphone")
            << int(P::Kind::Error) << audiostatus::failureMessage(true, false, false)
            << int(P::Buttons::Ok);
    }
    void messageBoxes() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(int, buttons);
        QStringList cuts;
        bool seen = false;
        // The box is modal: look at it from inside its loop, then close it.
        QTimer poll;
        // ask() blocks inside the box's own loop, so this timer, firing every 10 ms, finds the
        // active modal box, checks it, takes its picture and closes it with done(0).
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            poll.stop();
            seen = true;
            cuts = cutTexts(box);
            shoot(box, QStringLiteral("message-") + QTest::currentDataTag());
            box->done(0);
        });
        poll.start(10);
        MessageBoxPrompts prompts;
        // Returns only once the timer has closed the box; seen stays false if no message box ever
        // became the active modal widget.
        prompts.ask(Prompts::Kind(kind), text, Prompts::Buttons(buttons));
        QVERIFY(seen);
        QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestTextFit)
#include "test_textfit.moc"
