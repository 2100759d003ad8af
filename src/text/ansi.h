#pragma once
// Text that leaves the program as bytes (signalling, record files, settings
// store, directory queries) is Windows-1252, one byte per character. This is
// the one place that converts to and from it.

#include <QByteArray>
#include <QString>

namespace ansi {

// Characters Windows-1252 cannot hold become '?'.
QByteArray fromUnicode(const QString& text);
QString toUnicode(const QByteArray& bytes);
char fromUnicode(QChar c);
QChar toUnicode(char byte);

}  // namespace ansi
