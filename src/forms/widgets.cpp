/*
 * Provides the windows' building blocks: a label that emits clicked on a left press and release
 * inside it, a shape whose fill is its palette's Window colour, and palette setters. placeListView
 * lays out bars, panel and list at fixed coordinates and attaches a ListFitter. On show and on
 * model changes, the fitter sizes columns to their content and widens the window; on every resize
 * it stretches the list and shifts the controls below it. fitText shrinks a control's font in 5%
 * steps until the text fits, keeping the designed font in a dynamic property so each later call
 * starts from it.
 */
#include "forms/widgets.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFrame>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTextDocument>
#include <QTreeView>
#include <QtMath>

ClickLabel::ClickLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
    setCaption(text);
}

void ClickLabel::setCaption(const QString& caption) {
    m_caption = caption;
    const qsizetype amp = caption.indexOf(QLatin1Char('&'));
    // With no '&', or with '&' as the last character, the caption is shown literally.
    if (amp < 0 || amp + 1 >= caption.size()) {
        setTextFormat(Qt::PlainText);
        setText(caption);
        return;
    }
    setTextFormat(Qt::RichText);
    // For example, "&Params" becomes "<u>P</u>arams"; "a&&b" shows "a&b" with the '&' underlined.
    setText(caption.left(amp).toHtmlEscaped() + QStringLiteral("<u>") +
            caption.mid(amp + 1, 1).toHtmlEscaped() + QStringLiteral("</u>") +
            caption.mid(amp + 2).toHtmlEscaped());
}

void ClickLabel::mousePressEvent(QMouseEvent* event) {
    // Only a left press arms the click.
    m_pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPressed = m_pressed;
    m_pressed = false;
    QLabel::mouseReleaseEvent(event);
    // A click needs a left press and a left release both inside the label; releasing outside
    // disarms it without emitting.
    if (wasPressed && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint()) && isEnabled())
        Q_EMIT clicked();
}

TShape::TShape(Kind kind, const QColor& brush, QWidget* parent) : QWidget(parent), m_kind(kind) {
    setBrush(brush);
    // Clicks pass through the shape to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QColor TShape::brush() const {
    return palette().color(QPalette::Window);
}

void TShape::setBrush(const QColor& colour) {
    // Setting the same colour again does not trigger a repaint.
    if (brush() == colour)
        return;
    setBackground(this, colour);
    update();
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(brush());
    // The half-pixel inset keeps the 1-pixel outline inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (m_kind == Kind::Circle)
        p.drawEllipse(r);
    else
        p.drawRoundedRect(r, 8, 8);
}

void setTextColour(QWidget* w, const QColor& colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::Text, colour);
    pal.setColor(QPalette::ButtonText, colour);
    w->setPalette(pal);
}

QColor textColour(const QWidget* w) {
    // foregroundRole picks the role the widget draws its text with, so the value matches what is
    // shown.
    return w->palette().color(w->foregroundRole());
}

void setBackground(QWidget* w, const QColor& colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, colour);
    w->setPalette(pal);
}

void setFieldBackground(QWidget* w, const QColor& colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, colour);
    w->setPalette(pal);
}

void placeListView(QWidget* window, QTreeView* list, const QList<int>& widths,
                   bool multipleSelection) {
    // The coordinates assume the window's designed width; ListFitter later adds the width gained
    // (dx) to them.
    auto* topBar = new TShape(TShape::Kind::RoundRect, colours::black, window);
    topBar->setGeometry(4, 4, 362, 8);
    auto* bottomBar = new TShape(TShape::Kind::RoundRect, colours::black, window);
    bottomBar->setGeometry(4, 189, 362, 5);

    auto* panel = new QFrame(window);
    panel->setObjectName(QStringLiteral("Panel5"));
    // Marked as a TPanel, so a persistent form stores its geometry under "Panel5.Left" and similar
    // keys.
    panel->setProperty("componentClass", QStringLiteral("TPanel"));
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setGeometry(6, 14, 358, 174);
    setBackground(panel, colours::panelGreen);
    panel->setAutoFillBackground(true);

    list->setParent(panel);
    list->setObjectName(QStringLiteral("ListView1"));
    list->setGeometry(2, 2, 354, 170);
    list->setRootIsDecorated(false);
    list->setSelectionMode(multipleSelection ? QAbstractItemView::ExtendedSelection
                                             : QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setIconSize(QSize(16, 16));
    // Widths apply to the first widths.size() columns; once the window is visible, fit resizes
    // every shown column to its content.
    for (int i = 0; i < widths.size(); ++i)
        list->header()->resizeSection(i, widths[i]);
    setFieldBackground(list, colours::panelGreen);
    // Parented to the window, so the fitter lives exactly as long as the window does.
    new ListFitter(window, list, topBar, bottomBar, panel);
}

ListFitter::ListFitter(QWidget* window, QTreeView* list, QWidget* topBar, QWidget* bottomBar,
                       QWidget* panel)
    : QObject(window),
      m_window(window),
      m_list(list),
      m_topBar(topBar),
      m_bottomBar(bottomBar),
      m_panel(panel),
      m_designWidth(window->width()) {
    window->installEventFilter(this);
    QAbstractItemModel* model = list->model();
    // The fit is queued so it runs after the model change has been handled by the view; several
    // signals in a row each queue one fit.
    const auto refit = [this] {
        QMetaObject::invokeMethod(this, &ListFitter::fit, Qt::QueuedConnection);
    };
    connect(model, &QAbstractItemModel::modelReset, this, refit);
    connect(model, &QAbstractItemModel::rowsInserted, this, refit);
    connect(model, &QAbstractItemModel::dataChanged, this, refit);
    connect(model, &QAbstractItemModel::layoutChanged, this, refit);
}

void ListFitter::fit() {
    // A hidden window is skipped; the Show event queues a fit later.
    if (!m_window->isVisible())
        return;
    // Every column as wide as its header and its widest cell.
    QHeaderView* header = m_list->header();
    int total = 0;
    for (int c = 0; c < header->count(); ++c) {
        if (header->isSectionHidden(c))
            continue;
        m_list->resizeColumnToContents(c);  // the header's text or the widest cell
        const int width = header->sectionSize(c);
        total += width;
    }
    // The window widens so that no column hides behind the edge or the scroll bar.
    const int scrollBar = m_list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_list);
    // With columns totalling 300, a frame width of 1 and a 16-pixel scroll bar, the list needs 300
    // + 2 + 16 + 2 = 320 and the window max(design width, 336).
    const int listWidth = total + 2 * m_list->frameWidth() + scrollBar + 2;
    const int width = qMax(m_designWidth, listWidth + 16);
    // A resize comes back through the Resize event filter into layOut; with no resize, layOut runs
    // directly so the controls still get placed.
    if (width != m_window->width())
        m_window->resize(width, m_window->height());
    else
        layOut();
}

void ListFitter::layOut() {
    // Widening from 370 to 400 gives dx 30: the bars become 392 wide and the panel 388.
    const int dx = m_window->width() - m_designWidth;
    m_topBar->setGeometry(4, 4, 362 + dx, 8);
    m_bottomBar->setGeometry(4, 189, 362 + dx, 5);
    m_panel->setGeometry(6, 14, 358 + dx, 174);
    m_list->setGeometry(2, 2, 354 + dx, 170);
    // The command bar below stretches when it spans the window; commands move with it.
    for (QWidget* w : m_window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w == m_topBar || w == m_bottomBar || w == m_panel || w->isWindow())
            continue;
        // The first geometry seen is kept as the design rectangle, so repeated layouts offset from
        // it instead of piling up shifts.
        QVariant design = w->property("brivoxDesignRect");
        if (!design.isValid()) {
            design = w->geometry();
            w->setProperty("brivoxDesignRect", design);
        }
        QRect r = design.toRect();
        // Only controls starting at or below the bottom bar's y (189) follow the width change.
        if (r.y() < 189)
            continue;
        // Controls nearly as wide as the window stretch by dx; the others shift right by half of
        // it, for example 15 for a dx of 30.
        if (r.width() >= m_designWidth - 16)
            r.setWidth(r.width() + dx);
        else
            r.translate(dx / 2, 0);
        w->setGeometry(r);
    }
}

bool ListFitter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window) {
        if (event->type() == QEvent::Show)
            QMetaObject::invokeMethod(this, &ListFitter::fit, Qt::QueuedConnection);
        else if (event->type() == QEvent::Resize)
            layOut();
    }
    // The event is observed only and is passed on.
    return QObject::eventFilter(watched, event);
}

namespace {

constexpr const char* kDesignFont = "brivoxDesignFont";
constexpr qreal kSmallestScale = 0.7;

QString withoutMnemonics(QString text) {
    // Each "&x" becomes "x": "&Params" gives "Params" and "&&" gives "&".
    static const QRegularExpression mnemonic(QStringLiteral("&(.)"));
    return text.replace(mnemonic, QStringLiteral("\\1"));
}

// The width of the text alone in a font: what changes with the font.
int textWidth(const QString& text, bool rich, const QFont& font) {
    // Rich text is measured by laying it out with zero margin and taking the ideal width.
    if (rich) {
        QTextDocument doc;
        doc.setDefaultFont(font);
        doc.setDocumentMargin(0);
        doc.setHtml(text);
        return qCeil(doc.idealWidth());
    }
    const QFontMetrics fm(font);
    int widest = 0;
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n]"));
    // Plain text may span several lines; the widest one counts.
    for (const QString& line : text.split(breaks))
        widest = qMax(widest, fm.horizontalAdvance(line));
    return widest;
}

// What a control shows as text, whether it is rich text, and what it needs
// around the text (margins, indicator). False for a control this does not fit.
bool textOf(const QWidget* w, QString* text, bool* rich, int* around) {
    if (const auto* l = qobject_cast<const QLabel*>(w)) {
        // Empty, word-wrapped and picture labels are left alone.
        if (l->text().isEmpty() || l->wordWrap() || !l->pixmap().isNull())
            return false;
        *rich = l->textFormat() == Qt::RichText ||
                (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
        *text = *rich || !l->buddy() ? l->text() : withoutMnemonics(l->text());
        *around = l->sizeHint().width() - textWidth(*text, *rich, l->font());
        return true;
    }
    const auto* b = qobject_cast<const QAbstractButton*>(w);
    if (!b || b->text().isEmpty())
        return false;
    *rich = false;
    *text = withoutMnemonics(b->text());
    if (qobject_cast<const QCheckBox*>(w) || qobject_cast<const QRadioButton*>(w)) {
        *around = b->sizeHint().width() - textWidth(*text, false, b->font());
        return true;
    }
    // A push button's size hint has a minimum width; the text's own need is
    // the text with the style's margins.
    *around = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b) +
              2 * b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
    if (!b->icon().isNull())
        *around += b->iconSize().width() + 4;
    return true;
}

QFont scaled(const QFont& design, qreal scale) {
    QFont f = design;
    // Fonts given in pixels report no point size, so they scale by pixel size: Arial at 16 pixels
    // and scale 0.7 gives 11.
    if (design.pointSizeF() > 0)
        f.setPointSizeF(design.pointSizeF() * scale);
    else
        f.setPixelSize(qMax(1, qRound(design.pixelSize() * scale)));
    return f;
}

}  // namespace

void fitText(QWidget* w) {
    QString text;
    bool rich = false;
    int around = 0;
    if (!textOf(w, &text, &rich, &around))
        return;
    const QVariant stored = w->property(kDesignFont);
    const QFont design = stored.isValid() ? stored.value<QFont>() : w->font();
    // Fonts are only tried here; the control's font changes once, if at all.
    // A label also needs the font's whole height per line: accents above
    // capitals and descenders below.
    const auto* label = qobject_cast<const QLabel*>(w);
    const int lines =
        rich ? 1 : int(text.count(QLatin1Char('\n')) + text.count(QLatin1Char('\r'))) + 1;
    const auto fits = [&](const QFont& f) {
        // A font fits when the text plus its surroundings fit the control's width and, for a
        // label, every line's full height fits its contents height.
        return textWidth(text, rich, f) + around <= w->width() &&
               (!label || lines * QFontMetrics(f).height() <= label->contentsRect().height());
    };
    QFont chosen = design;
    if (!fits(design)) {
        // The scales tried are 0.95, 0.90 and so on down to 0.70, six in all; the 0.001 allowance
        // keeps 0.70 despite floating-point drift. If none fits, the 0.70 font is kept.
        for (qreal scale = 0.95; scale >= kSmallestScale - 0.001; scale -= 0.05) {
            chosen = scaled(design, scale);
            if (fits(chosen))
                break;
        }
    }
    // When nothing changes, no design font is stored.
    if (chosen == w->font())
        return;
    // Only the first change records the design font, so later calls measure from it and not from
    // an already shrunken font.
    if (!stored.isValid())
        w->setProperty(kDesignFont, design);
    w->setFont(chosen);
}

void fitTexts(QWidget* window) {
    // The window's own controls; dialogs it owns fit theirs when shown.
    for (QWidget* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Child windows are skipped and every other child is searched in turn; containers with no
        // text return early from fitText.
        if (w->isWindow())
            continue;
        fitText(w);
        fitTexts(w);
    }
}
