// Download progress crossing from the download's thread to the main thread:
// merged to the newest value, never more than one per interval, and the last
// value always shown once the download has returned.
#include "app/progress_hand_off.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace qb::test {
namespace {

using namespace std::chrono_literals;

// Counts the work posted to the main thread while it lives: each post reaches
// the application object as a queued call.
class MainThreadPosts : public QObject {
public:
    MainThreadPosts() { QCoreApplication::instance()->installEventFilter(this); }
    ~MainThreadPosts() override { QCoreApplication::instance()->removeEventFilter(this); }
    std::size_t count() const { return count_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall) ++count_;
        return false;
    }

private:
    std::size_t count_ = 0;
};

class ProgressHandOffTest : public testing::Test {
protected:
    ProgressHandOff handOff(std::chrono::steady_clock::duration interval)
    {
        return ProgressHandOff(
            [this](const DownloadProgress& value) { shown.push_back(value.completedBytes); }, interval);
    }
    // Offers first...last on a thread of its own, as the download does.
    static void offerFromAnotherThread(const ProgressHandOff& to, std::int64_t first, std::int64_t last)
    {
        std::thread([&] {
            for (std::int64_t bytes = first; bytes <= last; ++bytes) to.offer({bytes, 2000, 1000});
        }).join();
    }
    static void runMainLoop() { QCoreApplication::sendPostedEvents(); }

    std::vector<std::int64_t> shown;
};

TEST_F(ProgressHandOffTest, OneValueCrossesPerIntervalAndFinishShowsTheLast)
{
    const ProgressHandOff progress = handOff(1h);
    offerFromAnotherThread(progress, 1, 1000);
    runMainLoop();
    EXPECT_EQ(shown, (std::vector<std::int64_t>{1000})) << "one hand-off, carrying the newest value";
    offerFromAnotherThread(progress, 1001, 1500);
    runMainLoop();
    EXPECT_EQ(shown, (std::vector<std::int64_t>{1000})) << "held back within the interval";

    progress.finish();
    EXPECT_EQ(shown, (std::vector<std::int64_t>{1000, 1500}));
    // Nothing after the end: not a late offer, not a second finish.
    progress.offer({2000, 2000, 1000});
    progress.finish();
    runMainLoop();
    EXPECT_EQ(shown, (std::vector<std::int64_t>{1000, 1500}));
}

// A server that pauses after a value held back within the frame: the value
// still shows once the frame is over, with no further offer, and not before.
// The frame is long enough that the second offer surely falls within it; a
// round in which this thread was held up past the frame before offering
// proves nothing and runs again.
TEST_F(ProgressHandOffTest, AHeldBackValueShowsWhenItsFrameEnds)
{
    constexpr auto interval = 500ms;
    for (int round = 0; round < 10; ++round) {
        shown.clear();
        const ProgressHandOff progress = handOff(interval);
        const auto frameStart = std::chrono::steady_clock::now();
        offerFromAnotherThread(progress, 1, 1);
        runMainLoop();
        ASSERT_EQ(shown, (std::vector<std::int64_t>{1}));
        offerFromAnotherThread(progress, 2, 2);
        if (std::chrono::steady_clock::now() - frameStart >= interval) {
            progress.finish();  // nothing of this round may show in the next
            continue;
        }

        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (shown.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - frameStart, interval) << "not before the frame ended";
        EXPECT_EQ(shown, (std::vector<std::int64_t>{1, 2})) << "shown once the frame ended, without an offer";
        progress.finish();
        EXPECT_EQ(shown, (std::vector<std::int64_t>{1, 2})) << "not shown twice";
        return;
    }
    GTEST_SKIP() << "every round was held up past its frame before the second offer";
}

// A download longer than a frame: each frame shows what the download offered
// within it, without a finish. A value every 2 ms, four to a frame, so each
// frame's value waits for the end of the frame before; frames of 50 ms keep
// that so on a loaded machine.
TEST_F(ProgressHandOffTest, EveryFrameOfALongDownloadShowsItsNewestValue)
{
    const ProgressHandOff progress = handOff(50ms);
    std::int64_t offered = 0;
    for (int frame = 0; frame < 25; ++frame) {
        std::thread([&] {
            for (int i = 0; i < 4; ++i) {
                progress.offer({++offered, 100, 1000});
                std::this_thread::sleep_for(2ms);
            }
        }).join();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((shown.empty() || shown.back() != offered) && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_FALSE(shown.empty());
        ASSERT_EQ(shown.back(), offered) << "frame " << frame;
        ASSERT_EQ(shown.size(), static_cast<std::size_t>(frame) + 1) << "one value a frame";
    }
    progress.finish();
    EXPECT_EQ(shown.size(), 25u) << "the last value was shown already";
}

// The main loop runs while the download offers: whatever crosses is newer
// than what crossed before, and the last value is there at the end.
TEST_F(ProgressHandOffTest, ValuesCrossInOrderAndNeverTwice)
{
    const ProgressHandOff progress = handOff(0s);
    std::atomic<bool> done = false;
    std::thread download([&] {
        for (std::int64_t bytes = 1; bytes <= 20000; ++bytes) progress.offer({bytes, 20000, 1000});
        done = true;
    });
    while (!done) runMainLoop();
    download.join();
    runMainLoop();
    progress.finish();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 20000);
    for (std::size_t i = 1; i < shown.size(); ++i) ASSERT_LT(shown[i - 1], shown[i]) << "at " << i;
}

// The download offers far more often than the window shows: the main thread
// gets one post for each value shown, not one for each value offered.
TEST_F(ProgressHandOffTest, OnePostToTheMainThreadForEachValueShown)
{
    {
        const MainThreadPosts posts;
        const ProgressHandOff progress = handOff(1h);
        offerFromAnotherThread(progress, 1, 1000);
        runMainLoop();
        EXPECT_EQ(shown, (std::vector<std::int64_t>{1000}));
        EXPECT_EQ(posts.count(), 1u) << "the offers after the first ride on its hand-off";
    }

    // A download at its own pace while the main loop turns, with the window's
    // frames. How many values show depends on the machine; that each needed at
    // most one post does not (a post still queued at the end is answered by
    // finish() showing the last value).
    shown.clear();
    const MainThreadPosts posts;
    const ProgressHandOff progress = handOff(ProgressHandOff::kFrameInterval);
    constexpr std::int64_t kOffers = 3000;
    std::atomic<bool> done = false;
    std::thread download([&] {
        for (std::int64_t bytes = 1; bytes <= kOffers; ++bytes) {
            progress.offer({bytes, kOffers, 1000});
            std::this_thread::sleep_for(50us);
        }
        done = true;
    });
    while (!done) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(100us);
    }
    download.join();
    progress.finish();
    runMainLoop();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), kOffers);
    EXPECT_LE(posts.count(), shown.size()) << shown.size() << " values shown";
}

// A hand-off still queued when the download returns is not shown after the
// finish: the window must not go back to an older value or a download text.
TEST_F(ProgressHandOffTest, AHandOffQueuedBeforeTheFinishIsDropped)
{
    const ProgressHandOff progress = handOff(0s);
    offerFromAnotherThread(progress, 1, 5);
    progress.finish();
    EXPECT_EQ(shown, (std::vector<std::int64_t>{5}));
    runMainLoop();
    EXPECT_EQ(shown, (std::vector<std::int64_t>{5}));
}

}  // namespace
}  // namespace qb::test
