#pragma once
// What the call state machine uses around it, scripted: look-ups and sends
// wait until the test answers them; everything else is recorded.

#include <QList>
#include <QStringList>
#include <functional>

#include "core/callcontrol.h"
#include "support/recordingprompts.h"

struct ScriptedCallServices : CallServices {
    struct Send {
        QString host, text;
        std::function<void()> written;
        std::function<void(const QString&)> done;
    };
    QStringList lookUps;
    QList<directory::LookUpPage> lookUpPages;
    std::function<void(const directory::LookUpAnswer&)> pendingLookUp;
    QList<Send> sends;
    QList<CallLogEntry> log;
    QStringList events;  // reportCallEnd, open, close, ring on/off, tune, tmail
    RecordingPrompts prompter;

    void lookUp(directory::LookUpPage page, const QString& nti,
                std::function<void(const directory::LookUpAnswer&)> done) override {
        lookUps << nti;
        lookUpPages << page;
        pendingLookUp = std::move(done);
    }
    void reportCallEnd() override { events << QStringLiteral("end"); }
    void openTMailPage() override { events << QStringLiteral("tmail"); }
    QString ownNti() const override { return QStringLiteral("1001"); }
    void sendSignal(const QString& host, const QString& text, std::function<void()> written,
                    std::function<void(const QString&)> done) override {
        sends.append({host, text, std::move(written), std::move(done)});
    }
    void openDevices(const QString& peer) override { events << QStringLiteral("open ") + peer; }
    void closeDevices() override { events << QStringLiteral("close"); }
    void setMuted(bool on) override {
        events << (on ? QStringLiteral("mute") : QStringLiteral("unmute"));
    }
    void setRinging(bool on) override {
        events << (on ? QStringLiteral("ring on") : QStringLiteral("ring off"));
    }
    void playSpeakerTune() override { events << QStringLiteral("tune"); }
    void addCallLogEntry(const CallLogEntry& e) override { log << e; }
    Prompts& prompts() override { return prompter; }

    // Finishes the last send: written, then done with error.
    void deliver(const QString& error = {}) {
        Send send = sends.last();
        if (error.isEmpty() && send.written)
            send.written();
        send.done(error);
    }
    // A look-up answer with this value in line 0 (terminated) and the name lines of lines
    // (lines 1 and 2).
    static directory::LookUpAnswer lookUpAnswer(const QString& value,
                                                const QStringList& lines = {}) {
        QStringList answer = lines;
        if (answer.isEmpty())
            answer << QString();
        answer[0] = value + QStringLiteral("<br>");
        return directory::readLookUp(true, answer);
    }
    // Answers the pending look-up.
    void answer(const QString& value, const QStringList& lines = {}) {
        auto done = std::move(pendingLookUp);
        pendingLookUp = nullptr;
        done(lookUpAnswer(value, lines));
    }
};
