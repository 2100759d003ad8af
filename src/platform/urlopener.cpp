/*
 * Routes open() through a replaceable opener held in a function-local static, falling back to the
 * desktop's default handler when none is set.
 */
#include "platform/urlopener.h"

#include <QDesktopServices>
#include <QUrl>

namespace urlopener {
namespace {
Opener& current() {
    static Opener opener;
    return opener;
}
}  // namespace

void open(const QString& url) {
    if (current()) {
        current()(url);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromUserInput(url));
}

Opener setOpener(Opener opener) {
    Opener previous = std::move(current());
    current() = std::move(opener);
    return previous;
}

}  // namespace urlopener
