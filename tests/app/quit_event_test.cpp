// The system quit event stand-in: real signals through the self-pipe.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QThread>
#include <fstream>
#include <sstream>

#include "app/window_fixture.h"
#include "platform/child_process.h"
#include "platform/quit_event_listener.h"

namespace qb::test {
namespace {

// The signal mask line ("SigBlk:", "SigIgn:", ...) of /proc/<pid>/status text.
unsigned long long maskOf(const std::string& status, const std::string& field)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
    return ~0ull;
}

TEST(QuitEventListener, EachQuitSignalReachesTheHandlerOnTheMainThreadUntilRemovedAndIsDroppedThen)
{
    int events = 0;
    bool onMain = true;
    {
        platform::QuitEventListener listener([&] {
            ++events;
            onMain = onMain && QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) ::raise(signalNumber);
        ASSERT_TRUE(spinUntil([&] { return events == 3; }));
        EXPECT_TRUE(onMain);

        // A child started meanwhile neither ignores nor blocks them.
        const auto child = platform::ChildProcess::launch("/bin/cat", {"/proc/self/status"});
        const std::string status = child->readOutput();
        child->wait();
        const unsigned long long quitBits =
            (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
        EXPECT_EQ(maskOf(status, "SigIgn:") & quitBits, 0u);
        EXPECT_EQ(maskOf(status, "SigBlk:") & quitBits, 0u);
    }
    // Removed: the signals stay caught until the process exits, so one that
    // comes while it winds down cannot end it, and nobody hears it.
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        ::sigaction(signalNumber, nullptr, &current);
        EXPECT_NE(current.sa_handler, SIG_DFL);
        EXPECT_NE(current.sa_handler, SIG_IGN);
    }
    ::raise(SIGTERM);
    spinBriefly();
    EXPECT_EQ(events, 3);

    // A listener installed later hears only what comes after it.
    int later = 0;
    platform::QuitEventListener next([&] { ++later; });
    ::raise(SIGHUP);
    ASSERT_TRUE(spinUntil([&] { return later == 1; }));
    spinBriefly();
    EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace qb::test
