#pragma once
// What any call uses of the network, the client's as well as the echo
// service's: the directory's look-up and end-of-call report, and one
// signalling message to the peer's port 6711.

#include <QString>
#include <functional>

#include "core/directoryrequests.h"

class CallNetwork {
public:
    virtual ~CallNetwork() = default;
    // The other subscriber's presence, address and name, asked on the page of the given side.
    virtual void lookUp(directory::LookUpPage page, const QString& nti,
                        std::function<void(const directory::LookUpAnswer&)> done) = 0;
    virtual void reportCallEnd() = 0;
    // One signalling message to host. written runs once the text is on the
    // wire; done runs last, with an empty error when the exchange succeeded.
    virtual void sendSignal(const QString& host, const QString& text, std::function<void()> written,
                            std::function<void(const QString& error)> done) = 0;
};
