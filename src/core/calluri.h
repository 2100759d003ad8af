#pragma once
// brivox: links, as a browser or the desktop hands them to the program:
//   link = "brivox:" [ "//" ] nti [ "/" ]
//   nti  = 1*9 DIGIT
// Scheme in any case; blanks around the link and the NTI, and
// percent-encoded ones, are dropped. Anything else is not a link to call.

#include <QString>
#include <optional>

// The NTI the link names, or nothing when text is not such a link.
std::optional<QString> ntiFromCallUri(const QString& text);
