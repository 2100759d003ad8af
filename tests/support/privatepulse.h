#pragma once
// A private PulseAudio for one test process (scripts/pulse-harness): null
// sinks "brivox_speaker" and a virtual microphone, in a folder of the test's
// own. It ends with the test process, or sooner through stop().

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

class PrivatePulse {
public:
    static QString harness() { return QStringLiteral(BRIVOX_SOURCE_DIR "/scripts/pulse-harness"); }

    ~PrivatePulse() { stop(); }

    // Starts the server in `dir` and points this process at it (PULSE_SERVER
    // and the like), before anything connects.
    // False when the harness hangs; else *unavailable tells why there is no
    // server (a test skips then), empty when it runs.
    bool start(const QString& dir, QString* unavailable) {
        QProcess h;
        h.start(harness(), {QStringLiteral("start"), dir, QStringLiteral("--watch"),
                            QString::number(QCoreApplication::applicationPid())});
        unavailable->clear();
        if (!h.waitForFinished(20000))
            return false;
        if (h.exitCode() != 0) {
            *unavailable = QStringLiteral("the private PulseAudio did not start: ") +
                           QString::fromLocal8Bit(h.readAllStandardError());
            return true;
        }
        m_dir = dir;
        for (const QString& line : QString::fromLocal8Bit(h.readAllStandardOutput())
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq > 0)
                qputenv(line.left(eq).toLocal8Bit().constData(), line.mid(eq + 1).toLocal8Bit());
        }
        return true;
    }

    void stop() {
        if (!m_dir.isEmpty() && QFile::exists(m_dir + QStringLiteral("/pulseaudio.pid")))
            QProcess::execute(harness(), {QStringLiteral("stop"), m_dir});
        m_dir.clear();
    }

    const QString& dir() const { return m_dir; }

    // pactl's answer, empty when it fails.
    static QString pactl(const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral("pactl"), args);
        if (!p.waitForFinished(5000))
            return {};
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    }

    // Streams of clients (not of the harness's own modules) in
    // `pactl list short WHAT`: the third column names the client.
    static int streams(const QString& what) {
        int n = 0;
        for (const QString& line : pactl({QStringLiteral("list"), QStringLiteral("short"), what})
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (const QStringList cols = line.split(QLatin1Char('\t'));
                cols.size() > 2 && cols[2] != QLatin1String("-"))
                ++n;
        return n;
    }

private:
    QString m_dir;
};
