#pragma once
// The subscriber this client speaks for: the NTI and password that every directory request
// sends. Loaded from the settings at start-up; the settings window and the login dialog edit it.

#include <QString>

struct Identity {
    QString Nti;
    QString Password;
};
