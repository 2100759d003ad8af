// The single-instance lock and its hand-over socket: one holder per settings
// folder, and what a later start or a stranger on the socket can pass.
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>

#include "platform/instancelock.h"

class TestInstanceLock : public QObject {
    Q_OBJECT
private slots:
    void oneHolderPerSettingsFolder() {
        QTemporaryDir a, b;
        InstanceLock first(a.path()), second(a.path()), elsewhere(b.path());
        QVERIFY(first.tryAcquire());
        QVERIFY(!second.tryAcquire());
        QVERIFY(elsewhere.tryAcquire());
        QVERIFY(InstanceLock::socketPath(a.path()) != InstanceLock::socketPath(b.path()));
    }

    // A later start hands its line to the holder. The sender blocks, as the
    // second process does, so it runs beside this thread's event loop.
    void laterStartHandsOverALine() {
        QTemporaryDir dir;
        InstanceLock holder(dir.path());
        QVERIFY(holder.tryAcquire());
        QString error;
        QVERIFY2(holder.listen(&error), qPrintable(error));
        QSignalSpy received(&holder, &InstanceLock::messageReceived);
        InstanceLock later(dir.path());
        QVERIFY(!later.tryAcquire());
        bool sent = false;
        std::unique_ptr<QThread> sender(
            QThread::create([&] { sent = later.sendToHolder(QStringLiteral("brivox:1234")); }));
        sender->start();
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toString(), QStringLiteral("brivox:1234"));
        QTRY_VERIFY(sender->isFinished());
        QVERIFY(sent);
    }

    void nobodyHoldsIt() {
        QTemporaryDir dir;
        InstanceLock later(dir.path());
        QVERIFY(!later.sendToHolder(QStringLiteral("brivox:1234")));
    }

    // A socket file left by a crashed holder does not stop the next one.
    void staleSocketIsReplaced() {
        QTemporaryDir dir;
        const QString path = InstanceLock::socketPath(dir.path());
        {
            QFile stale(path);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        InstanceLock holder(dir.path());
        QVERIFY(holder.tryAcquire());
        QString error;
        QVERIFY2(holder.listen(&error), qPrintable(error));
        QLocalSocket probe;
        probe.connectToServer(path);
        QTRY_COMPARE(probe.state(), QLocalSocket::ConnectedState);
    }

    // Whatever a stranger writes, the holder passes on one bounded line at
    // most and closes the connection.
    void strangersAreBounded_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("one line, then more")
            << QByteArray("brivox:1\nbrivox:2\n") << QStringList{"brivox:1"};
        QTest::newRow("too long, no newline")
            << QByteArray(InstanceLock::kMaxMessageBytes + 10, 'x') << QStringList{};
        QTest::newRow("too long, then newline")
            << QByteArray(InstanceLock::kMaxMessageBytes + 10, '7') + '\n'
            << QStringList{};
        QTest::newRow("nothing") << QByteArray() << QStringList{};
        QTest::newRow("no newline") << QByteArray("brivox:1234") << QStringList{};
    }
    void strangersAreBounded() {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        InstanceLock holder(dir.path());
        QVERIFY(holder.tryAcquire());
        QString error;
        QVERIFY2(holder.listen(&error), qPrintable(error));
        QStringList messages;
        connect(&holder, &InstanceLock::messageReceived, this,
                [&](const QString& m) { messages << m; });
        QLocalSocket stranger;
        stranger.connectToServer(InstanceLock::socketPath(dir.path()));
        QTRY_COMPARE(stranger.state(), QLocalSocket::ConnectedState);
        stranger.write(bytes);
        // Closed by the holder: at once for a line or too much, after its
        // time-out for a sender that stops short.
        QTRY_COMPARE_WITH_TIMEOUT(stranger.state(), QLocalSocket::UnconnectedState,
                                  3 * InstanceLock::kMessageTimeoutMs);
        QTEST(messages, "messages");
    }
};

QTEST_MAIN(TestInstanceLock)
#include "test_instancelock.moc"
