// The microphone's blocks as the sound server hands them over, gathered into
// the reader's frames: a frame goes as soon as it is whole, and a stream
// that starts a few samples short of a frame's end is moved once so that its
// frames do not each wait for one more block.

#include "audio/framegather.h"

#include <QtTest>

#include <vector>

namespace {

// 16 kHz: a 20 ms frame, 10 ms blocks, silence allowed in the first 500 ms,
// 1 ms of margin (bytes).
constexpr qsizetype kFrame = 640, kBlock = 320, kAlign = 16000, kMargin = 32;

struct Fed {
    std::vector<int> handedAt;  // the block after which each handover came
    QByteArray out;             // everything handed over, in order
    QByteArray in;              // everything fed
    qsizetype padded = 0;
};

// Blocks whose bytes count up, so that what is handed over shows what was
// lost, doubled or reordered.
Fed feed(const std::vector<qsizetype>& sizes, qsizetype frame = kFrame) {
    audio::FrameGatherer g;
    g.reset(frame, kAlign, kMargin);
    Fed f;
    char next = 1;
    for (size_t i = 0; i < sizes.size(); ++i) {
        QByteArray block(sizes[i], Qt::Uninitialized);
        for (char& c : block) {
            c = next;
            next = char(next % 127 + 1);  // never 0: silence stands out
        }
        f.in += block;
        const QByteArray got = g.add(block);
        if (!got.isEmpty()) {
            f.handedAt.push_back(int(i));
            f.out += got;
        }
    }
    f.padded = g.paddedBytes();
    return f;
}

std::vector<qsizetype> blocks(std::initializer_list<qsizetype> first, int steady, qsizetype size) {
    std::vector<qsizetype> v(first);
    v.insert(v.end(), size_t(steady), size);
    return v;
}

}  // namespace

class FrameGatherTest : public QObject {
    Q_OBJECT
private slots:
    void framesGoWhenWhole_data();
    void framesGoWhenWhole();
    void noFrameHandsEveryBlock();
    void lateShortfallIsNotPadded();
};

void FrameGatherTest::framesGoWhenWhole_data() {
    QTest::addColumn<std::vector<qsizetype>>("sizes");
    QTest::addColumn<bool>("padded");
    // The server at our rate times three (48 kHz): whole 10 ms blocks.
    QTest::newRow("exact blocks") << blocks({}, 40, kBlock) << false;
    // At 44.1 kHz the resampler's own delay leaves the stream a sample short.
    QTest::newRow("one sample short") << blocks({kBlock - 2}, 40, kBlock) << true;
    QTest::newRow("a short first block") << blocks({250}, 40, kBlock) << true;
    // Frames' ends a third of a block before the blocks' ends: moving them
    // would put in more silence than it saves.
    QTest::newRow("a third of a block") << blocks({100}, 40, kBlock) << false;
    // Just past a frame's end: nothing to move.
    QTest::newRow("one sample over") << blocks({kBlock + 2}, 40, kBlock) << false;
    // A first read holding several blocks at once.
    QTest::newRow("a long first read") << blocks({3 * kBlock - 4}, 40, kBlock) << true;
}

void FrameGatherTest::framesGoWhenWhole() {
    QFETCH(std::vector<qsizetype>, sizes);
    QFETCH(bool, padded);
    const Fed f = feed(sizes);
    QCOMPARE(f.padded > 0, padded);
    // Less than half a block, and only what reaches the next frame's end.
    QVERIFY(f.padded < kBlock / 2 + kMargin + 2);
    // Nothing lost or reordered: the output is the input with silence put
    // in before one block.
    QByteArray unpadded = f.out;
    unpadded.remove(unpadded.indexOf(QByteArray(f.padded, '\0')), f.padded);
    QVERIFY(f.in.startsWith(unpadded));
    QVERIFY(f.in.size() - unpadded.size() < kFrame + kBlock);
    // Each handover holds a frame's end within half a block of its own end:
    // no frame waited for a block it did not need.
    qsizetype total = 0;
    size_t block = 0;
    for (const int at : f.handedAt) {
        for (; block <= size_t(at); ++block)
            total += sizes[block];
        const qsizetype past = (total + f.padded) % kFrame;
        QVERIFY2(
            past < kBlock / 2 || block == 1,
            qPrintable(
                QStringLiteral("%1 bytes past a frame's end after block %2").arg(past).arg(at)));
    }
    // And every frame did go.
    QCOMPARE(qsizetype(f.out.size()) / kFrame, (qsizetype(f.in.size()) + f.padded) / kFrame);
}

void FrameGatherTest::noFrameHandsEveryBlock() {
    const Fed f = feed({100, 318, 320, 2}, 0);
    QCOMPARE(f.handedAt, (std::vector<int>{0, 1, 2, 3}));
    QCOMPARE(f.out, f.in);
}

void FrameGatherTest::lateShortfallIsNotPadded() {
    // Exact blocks past the window, then one short: no silence in the middle
    // of a call; the frames then wait for the next block.
    std::vector<qsizetype> sizes = blocks({}, 60, kBlock);
    sizes.push_back(kBlock - 2);
    sizes.insert(sizes.end(), 5, kBlock);
    const Fed f = feed(sizes);
    QCOMPARE(f.padded, 0);
    QCOMPARE(f.out, f.in.left(f.out.size()));
}

QTEST_GUILESS_MAIN(FrameGatherTest)
#include "test_framegather.moc"
