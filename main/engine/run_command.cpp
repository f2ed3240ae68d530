#include "engine/run_command.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/verification_cancellation.h"
#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "foundation/output_excerpt.h"
#include "platform/byte_count_format.h"
#include "platform/cancellation_error.h"
#include "platform/child_process.h"
#include "platform/system_tools.h"
#include "platform/utf8.h"

namespace InstallerEngine {

namespace {

std::string commandLine(const std::string& executable, const std::vector<std::string>& arguments)
{
    // Unquoted, as written; no arguments leave a final blank.
    std::string line = executable + " ";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) line += ' ';
        line += arguments[i];
    }
    return line;
}

// How a failed tool ended, as the log gives it: "exit 3", or "signal 11
// (SIGSEGV)" for one the system stopped (a crash, a kill).
std::string endingOf(const platform::ChildProcess::Termination& termination)
{
    if (!termination.bySignal) return "exit " + std::to_string(termination.status);
    std::string ending = "signal " + std::to_string(termination.status);
    if (const char* name = sigabbrev_np(termination.status)) ending += std::string(" (SIG") + name + ")";
    return ending;
}

// A tool's output as a log record carries it, and as the failure text shows it.
std::string loggedOutput(std::string_view output, std::uint64_t droppedBytes = 0)
{
    return outputExcerpt(output, droppedBytes, [](std::uint64_t leftOut) {
        return "[" + std::to_string(leftOut) + " more bytes of output not shown]";
    });
}

std::string shownOutput(std::string_view output)
{
    return outputExcerpt(output, 0, [](std::uint64_t leftOut) {
        return L10n::format("error.output_left_out", std::to_string(leftOut));
    });
}

// Detaches the child from the handle on every way out of run.
class FinishOnExit {
public:
    FinishOnExit(VerificationCancellation* cancellation, std::shared_ptr<platform::ChildProcess> process)
        : cancellation_(cancellation), process_(std::move(process))
    {
    }
    ~FinishOnExit()
    {
        if (cancellation_) cancellation_->finish(process_);
    }
    FinishOnExit(const FinishOnExit&) = delete;
    FinishOnExit& operator=(const FinishOnExit&) = delete;

private:
    VerificationCancellation* cancellation_;
    std::shared_ptr<platform::ChildProcess> process_;
};

}  // namespace

std::string run(const std::string& executable, const std::vector<std::string>& arguments,
                VerificationCancellation* cancellation)
{
    if (cancellation) cancellation->check();
    InstallerLog::write("Running command: " + commandLine(executable, arguments));

    // The log names the tool as the system knows it; only the launch goes to its stand-in.
    const std::shared_ptr<platform::ChildProcess> process =
        platform::ChildProcess::launch(platform::systemToolPath(executable), arguments);
    if (cancellation) {
        try {
            cancellation->attach(process);
        } catch (const platform::CancellationError&) {
            // Asked to terminate (and killed later if need be): wait for its end.
            process->readOutput(0);
            process->wait();
            throw;
        }
    }
    const FinishOnExit finishOnExit(cancellation, process);

    platform::ChildProcess::Output captured = process->readOutput(kToolOutputLimit);
    const platform::ChildProcess::Termination termination = process->wait();
    if (cancellation) cancellation->check();
    // Past the limit the output is incomplete, whatever the exit: nothing to
    // return or to read a result from. The log keeps its beginning.
    if (captured.droppedBytes > 0) {
        // Output that is not UTF-8 is left out of the log, as it is below.
        std::string logged = loggedOutput(captured.text, captured.droppedBytes);
        if (!platform::isValidUtf8(logged))
            logged = loggedOutput({}, captured.text.size() + captured.droppedBytes);
        InstallerLog::write("Command failed (" + endingOf(termination) + ", output over " +
                            std::to_string(kToolOutputLimit) + " bytes): " + executable + "\n" + logged);
        throw InstallFailure::message(L10n::format(
            "error.verification_installation",
            L10n::format("error.command_output_too_long", executable,
                         platform::formatByteCount(static_cast<std::int64_t>(kToolOutputLimit)))));
    }
    std::string output = std::move(captured.text);
    if (!platform::isValidUtf8(output)) output.clear();

    if (termination.status == 0 && !termination.bySignal) {
        InstallerLog::write("Command completed: " + executable);
        return output;
    }
    InstallerLog::write("Command failed (" + endingOf(termination) + "): " + executable + "\n" +
                        loggedOutput(output));
    throw InstallFailure::message(L10n::format("error.verification_installation", shownOutput(output)));
}

}  // namespace InstallerEngine
