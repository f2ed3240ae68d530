#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qbtools {

// The cores this process may run on (its CPU affinity), at least 1.
std::size_t usableCores();

// A fixed set of threads that each run the same body once. join() waits for
// all and rethrows the first exception a body let out. A thread that cannot
// be started is left out, so there may be fewer than asked for, even none:
// callers must make progress on their own thread too.
class WorkerThreads {
public:
    WorkerThreads(std::size_t count, const std::function<void()>& body);
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    void join();

private:
    void waitForAll();

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::exception_ptr failure_;
};

// Calls work(i) for every i below `count`, on up to usableCores() threads
// (the caller's among them), and returns once all calls have returned. Each
// call must catch what it throws; anything let out is rethrown afterwards.
void forEachIndexInParallel(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace qbtools
