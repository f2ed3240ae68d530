#pragma once

#include <QEventLoop>
#include <utility>

#include "platform/main_task.h"

namespace qb::test {

// Starts `body` as a main task and spins the event loop until it has ended.
template <typename Body>
platform::MainTask runToEnd(Body body)
{
    auto task = platform::MainTask::start(std::move(body));
    QEventLoop loop;
    task.onFinished([&loop] { loop.quit(); });
    if (task.isRunning()) loop.exec();
    return task;
}

}  // namespace qb::test
