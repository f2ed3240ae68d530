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

TEST(QuitEventListener, EachQuitSignalReachesTheHandlerOnTheMainThreadUntilRemoved)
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
    // Removed: the default disposition is back.
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace qb::test
