/*
 * Runs real child processes, mostly small shell scripts, and checks their output, their ending,
 * signals and launch failures. The usual order is launch, readOutput to the end of the output,
 * then wait for the termination, which pairs a number with a flag telling whether it is a signal
 * or an exit status. Where timing matters, the scripts leave marker files in a scratch folder.
 * Several tests rely on Linux features such as /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/child_process.h"
#include "platform/launch_error.h"
#include "support/core_dump.h"
#include "support/scratch_folder.h"

namespace {

using platform::ChildProcess;

std::shared_ptr<ChildProcess> shell(const std::string& script, std::vector<std::string> extra = {})
{
    // After -c and the script, the shell takes the next word as $0. The "sh" fills that place, so
    // the extra arguments start at $1.
    std::vector<std::string> arguments{"-c", script, "sh"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return ChildProcess::launch("/bin/sh", arguments);
}

TEST(ChildProcess, CollectsSeveralMegabytesFromBothStreamsInOnePipe)
{
    // Each stream sends far more than a Linux pipe holds by default, so the child can finish only
    // if its output is drained while it writes. The letters o and e tell the streams apart however
    // they interleave.
    auto child = shell("head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2");
    const std::string output = child->readOutput();
    EXPECT_EQ(child->wait(), (ChildProcess::Termination{0, false}));
    ASSERT_EQ(output.size(), 6000000u);
    EXPECT_EQ(std::count(output.begin(), output.end(), 'o'), 3000000);
    EXPECT_EQ(std::count(output.begin(), output.end(), 'e'), 3000000);
}

// Past its limit readOutput keeps reading, so the child is never left
// blocked on a full pipe, but keeps no more than the limit.
TEST(ChildProcess, KeepsOutputUpToTheLimitAndReadsOnToTheChildsEnd)
{
    struct Case {
        std::size_t written;
        std::size_t limit;
    };
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const qb::test::ScratchFolder scratch;
    // The rows are exactly at the limit, one byte past it, far past it, and a limit of zero. The
    // second keeps 1048576 bytes and drops 1; the last keeps nothing and drops 100.
    for (const Case& row : {Case{kMiB, kMiB}, Case{kMiB + 1, kMiB}, Case{64 * kMiB, kMiB}, Case{100, 0}}) {
        // Made only once every byte was written.
        const std::filesystem::path done = scratch / "done";
        // A marker from the previous row would make this one pass without its child finishing.
        std::filesystem::remove(done);
        // The pipeline's status is that of tr, so if tr were cut off by a closed pipe, the marker
        // would not be made.
        auto child = shell("head -c \"$1\" /dev/zero | tr '\\0' o && : > \"$2\"",
                           {std::to_string(row.written), done.string()});
        const ChildProcess::Output output = child->readOutput(row.limit);
        EXPECT_EQ(child->wait(), (ChildProcess::Termination{0, false})) << row.written;
        EXPECT_TRUE(std::filesystem::exists(done)) << "wrote all and ran on: " << row.written;
        const std::size_t kept = std::min(row.written, row.limit);
        EXPECT_EQ(output.text, std::string(kept, 'o')) << row.written;
        // An empty std::string in libstdc++ already reports a capacity of 15 without allocating,
        // which the row with limit 0 has to allow for.
        EXPECT_LE(output.text.capacity(), std::max<std::size_t>(row.limit, 15)) << row.written;
        EXPECT_EQ(output.droppedBytes, row.written - kept) << row.written;
    }
}

TEST(ChildProcess, PassesArgumentsUnchangedWithoutAShell)
{
    // printf repeats its format for each argument, so a bar ends each one. The second of the two
    // last bars stands for the empty argument.
    auto child = shell("printf '%s|' \"$@\"", {"a b", "$HOME", "\"q\"", ";ls", ""});
    EXPECT_EQ(child->readOutput(), "a b|$HOME|\"q\"|;ls||");
    child->wait();
}

TEST(ChildProcess, ReportsExitStatusOrTheEndingSignal)
{
    struct Case {
        std::string script;
        ChildProcess::Termination expected;
    };
    // $$ is the shell's own process id, so the signal ends the launched process itself and not a
    // child of it.
    for (const Case& c : {Case{"exit 3", {3, false}}, Case{"kill -KILL $$", {SIGKILL, true}},
                          Case{"kill -SEGV $$", {SIGSEGV, true}}}) {
        auto child = shell(c.script);
        child->readOutput();
        EXPECT_EQ(child->wait(), c.expected) << c.script;
        EXPECT_EQ(child->wait(), c.expected) << "a second wait repeats the result";
        EXPECT_FALSE(child->isRunning());
    }
}

// The kernel reports a child that dumped core apart from one only killed
// (CLD_DUMPED, not CLD_KILLED); both ended by their signal.
TEST(ChildProcess, AChildThatDumpedCoreEndedByItsSignal)
{
    // Whether and where a core is written depends on the machine's settings, so the test skips
    // where it cannot count on one.
    const qb::test::CoreDestination destination = qb::test::coreDestination();
    if (destination == qb::test::CoreDestination::unknown)
        GTEST_SKIP() << "no core dump to count on with core_pattern " << qb::test::corePattern();
    const qb::test::ScratchFolder scratch;
    auto child = shell(qb::test::kDumpCoreScript, {scratch.path().string()});
    child->readOutput();  // returns once the child has ended
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so the wait() below can still collect its status.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(info.si_code, CLD_DUMPED);
    EXPECT_EQ(child->wait(), (ChildProcess::Termination{SIGSEGV, true}));
    if (destination == qb::test::CoreDestination::workingFolder)
        EXPECT_FALSE(std::filesystem::is_empty(scratch.path())) << "the core file lands there";
}

TEST(ChildProcess, TerminateAndKillReachTheChildEvenWithSignalsBlockedHere)
{
    // The installer's own signal mask must not leak into the child.
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    auto polite = ChildProcess::launch("/bin/sleep", {"30"});
    // Restored right after the launch, so only the child could still carry the block. There
    // SIGTERM would stay pending and sleep would run its full 30 seconds.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_TRUE(polite->isRunning());
    EXPECT_TRUE(polite->terminate());
    EXPECT_EQ(polite->wait(), (ChildProcess::Termination{SIGTERM, true}));
    // Once a child is reaped, the kernel may give its process id to an unrelated process.
    EXPECT_FALSE(polite->terminate()) << "a reaped child is never signalled again";

    // The marker tells that the shell has set its trap; it goes with the scratch folder.
    const qb::test::ScratchFolder scratch;
    const std::filesystem::path marker = scratch / "trap-set";
    // The trap is set before the marker is made, so once the marker exists, SIGTERM is surely
    // ignored. Sent any earlier, it could end the shell.
    auto stubborn = shell("trap '' TERM; : > \"$1\"; while :; do sleep 0.05; done", {marker.string()});
    while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stubborn->terminate();
    // Gives a SIGTERM that was wrongly obeyed time to end the shell before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(stubborn->isRunning());
    stubborn->kill();
    EXPECT_EQ(stubborn->wait(), (ChildProcess::Termination{SIGKILL, true}));
}

TEST(ChildProcess, LaunchFailureIsThrownAtOnce)
{
    try {
        ChildProcess::launch("/nonexistent/tool", {"x"});
        FAIL() << "launched a missing program";
    } catch (const platform::LaunchError& error) {
        // The cause must arrive as the errno value, not as an exit status of a child that never
        // ran the program.
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("/nonexistent/tool"), std::string::npos);
    }
    // A bare name is not searched for in PATH.
    EXPECT_THROW(ChildProcess::launch("sh", {"-c", "true"}), platform::LaunchError);
    EXPECT_THROW(ChildProcess::launch("/etc/hostname", {}), platform::LaunchError);  // not executable
}

TEST(ChildProcess, ChildInheritsOnlyTheStandardDescriptors)
{
    // Descriptors opened here without close-on-exec must not reach the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    int leakyPipe[2];
    ASSERT_EQ(::pipe(leakyPipe), 0);
    auto child = shell("ls /proc/$$/fd");
    const std::string output = child->readOutput();
    child->wait();
    ::close(leaky);
    ::close(leakyPipe[0]);
    ::close(leakyPipe[1]);
    // Any of the three descriptors opened above would show up as a further line.
    EXPECT_EQ(output, "0\n1\n2\n");
}

}  // namespace
