#pragma once

#include <functional>

namespace platform {

// True on the thread of the QCoreApplication, where every task of the task
// runtime runs.
bool isMainThread();

// Queues `work` to run on the main thread's event loop; callable from any
// thread. Without an application object the work is dropped. Work posted by
// one thread runs in the order posted, and before a Continuation that the same
// thread resumes afterwards continues its coroutine (both use this queue).
void postToMainThread(std::function<void()> work);

}  // namespace platform
