#pragma once
// Opens a web page or a mailto: address with the user's default program.
// Tests install a recording opener to check the address handed over.

#include <QString>
#include <functional>

namespace urlopener {

using Opener = std::function<void(const QString& url)>;

void open(const QString& url);
// Replaces the opener (empty restores the desktop one); returns the previous.
Opener setOpener(Opener opener);

}  // namespace urlopener
