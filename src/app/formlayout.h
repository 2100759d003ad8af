/*
 * Helpers that create the main window's widgets already named and positioned in one step: place()
 * sets an object name and a fixed geometry on any widget, and label() and command() build on it
 * for plain-text labels and centred clickable captions.
 */
#pragma once
// Placing the main window's elements: by their given names, at their
// design-time positions.

#include <QLabel>
#include <QString>

#include "forms/widgets.h"

namespace formlayout {

template <typename W>
W* place(W* w, const char* name, int x, int y, int width, int height) {
    // A null name leaves the object name untouched; the geometry is set either way.
    if (name)
        w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(x, y, width, height);
    return w;
}

inline QLabel* label(QWidget* parent, const char* name, const QString& text, int x, int y, int w,
                     int h, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* l = place(new QLabel(text, parent), name, x, y, w, h);
    l->setAlignment(align);
    l->setTextFormat(Qt::PlainText);
    return l;
}

inline ClickLabel* command(QWidget* parent, const char* name, const QString& caption, int x, int y,
                           int w, int h) {
    auto* l = place(new ClickLabel(caption, parent), name, x, y, w, h);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace formlayout
