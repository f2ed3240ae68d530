/*
 * Runs one body on several threads and carries the first exception back to the thread that joins.
 * The parallel loop builds on this: the helpers and the caller draw indices from one atomic
 * counter until it passes the count.
 */
#include "common/worker_threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace qbtools {

std::size_t usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

WorkerThreads::WorkerThreads(std::size_t count, const std::function<void()>& body)
{
    const auto run = [this, body] {
        try {
            body();
        } catch (...) {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
    };
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads_.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // out of threads: the ones started and the caller carry on
        }
    }
}

WorkerThreads::~WorkerThreads() { waitForAll(); }

void WorkerThreads::waitForAll()
{
    // joinable() lets the destructor run this again after join().
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

void WorkerThreads::join()
{
    waitForAll();
    // Read without the mutex, since every thread has ended by now.
    if (failure_) std::rethrow_exception(failure_);
}

void forEachIndexInParallel(std::size_t count, const std::function<void(std::size_t)>& work)
{
    std::atomic<std::size_t> next{0};
    const auto takeAll = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    // The caller counts as one thread: 8 cores and 3 calls give 2 helpers. A count of 0 subtracts
    // nothing, so the unsigned result cannot wrap.
    WorkerThreads helpers(std::min(usableCores(), count) - (count > 0 ? 1 : 0), takeAll);
    std::exception_ptr own;
    try {
        takeAll();
    } catch (...) {
        own = std::current_exception();
        next = count;  // the helpers stop after their current call
    }
    // A helper's exception is rethrown here and wins over the caller's own.
    helpers.join();
    if (own) std::rethrow_exception(own);
}

}  // namespace qbtools
