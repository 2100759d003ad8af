#pragma once
// Small widgets the windows are built from: labels that act as buttons,
// filled shapes, and colour helpers.

#include <QColor>
#include <QLabel>
#include <QWidget>

// A label that reports a left click, as the windows' command labels do.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(const QString& text, QWidget* parent = nullptr);

    // The caption as designed, "&" marking the underlined letter ("&Params").
    // It is what automation reads as the label's text.
    QString caption() const { return m_caption; }
    void setCaption(const QString& caption);

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_pressed = false;
    QString m_caption;
};

// A filled shape (circle or rounded rectangle). Its brush is the palette's
// Window colour, so reading the background gives the brush.
class TShape : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Circle, RoundRect };
    TShape(Kind kind, const QColor& brush, QWidget* parent = nullptr);
    QColor brush() const;
    void setBrush(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind m_kind;
};

class QTreeView;

// The framed list of the address book and the call log: black rounded bars
// above and below a sunken grey-green "Panel5" holding "ListView1", a
// read-only report list with whole-row selection. The list's model is already
// set (its columns exist).
// The columns then take the width of their header and widest cell, and the
// window widens to show them all (the command bar below follows).
void placeListView(QWidget* window, QTreeView* list, const QList<int>& widths,
                   bool multipleSelection);

class ListFitter : public QObject {
    Q_OBJECT
public:
    ListFitter(QWidget* window, QTreeView* list, QWidget* topBar, QWidget* bottomBar,
               QWidget* panel);
    void fit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layOut();
    QWidget* m_window;
    QTreeView* m_list;
    QWidget* m_topBar;
    QWidget* m_bottomBar;
    QWidget* m_panel;
    int m_designWidth;
};

// Fixed geometry meets fonts wider than the ones it was drawn for. A label,
// button or check box whose text is wider than the control gets a smaller
// font, down to 70% of the size it was given; a later call (new text) starts
// again from that size. fitTexts does it for every such control of a window.
void fitText(QWidget* control);
void fitTexts(QWidget* window);

// Palette helpers: text and background colours of any widget.
void setTextColour(QWidget* w, const QColor& colour);
QColor textColour(const QWidget* w);
// The window or panel colour; children inherit it.
void setBackground(QWidget* w, const QColor& colour);
// The colour behind the text of an entry field or a list.
void setFieldBackground(QWidget* w, const QColor& colour);

// Colours of the windows.
namespace colours {
inline const QColor silver{192, 192, 192};
inline const QColor panelGreen{151, 181, 149};
inline const QColor paleGreen{165, 191, 164};
inline const QColor brightGreen{0, 240, 0};
inline const QColor white{255, 255, 255};
inline const QColor red{255, 0, 0};
inline const QColor grey{128, 128, 128};
inline const QColor black{0, 0, 0};
inline const QColor darkGrey{92, 92, 92};
inline const QColor barGrey{160, 160, 160};
}  // namespace colours
