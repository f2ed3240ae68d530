/*
 * Runs a coroutine to its end from synchronous test code and reads back what was logged meanwhile,
 * so a log tail has to be made before the work it observes.
 */
#pragma once

#include <QEventLoop>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/installer_log.h"
#include "platform/main_task.h"

namespace qb::test {

// Starts `body` as a main task and spins the event loop until it has ended.
template <typename Body>
platform::MainTask runToEnd(Body body)
{
    auto task = platform::MainTask::start(std::move(body));
    QEventLoop loop;
    // Quitting a loop that is not yet running has no effect, so a body that already ended inside
    // start() must skip exec(), which would wait for ever.
    task.onFinished([&loop] { loop.quit(); });
    if (task.isRunning()) loop.exec();
    return task;
}

// The installer log's messages written after this object was made, without
// their timestamps.
class LogTail {
public:
    LogTail() : start_(size()) {}

    std::vector<std::string> lines() const
    {
        std::ifstream log(InstallerLog::url());
        log.seekg(static_cast<std::streamoff>(start_));
        std::vector<std::string> result;
        for (std::string line; std::getline(log, line);) {
            // A four-space indent continues the message before it. Elsewhere the text up to the
            // first space goes; without a space, npos + 1 is 0 and the whole line stays.
            if (line.starts_with("    ") && !result.empty())
                result.back() += "\n" + line.substr(4);
            else
                result.push_back(line.substr(line.find(' ') + 1));
        }
        return result;
    }

    std::vector<std::string> linesStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> matching;
        for (auto& line : lines())
            if (line.starts_with(prefix)) matching.push_back(line);
        return matching;
    }

private:
    static std::uintmax_t size()
    {
        std::error_code ignored;
        const auto bytes = std::filesystem::file_size(InstallerLog::url(), ignored);
        return ignored ? 0 : bytes;
    }

    std::uintmax_t start_;
};

}  // namespace qb::test
