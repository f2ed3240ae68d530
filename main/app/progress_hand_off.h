#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/download_progress.h"

// Carries download progress from the download's thread to the main thread.
// A download reports every TLS record (some 65,000 a gigabyte); the window
// can show one value a frame, so at most one value crosses per interval,
// always the newest, and the values in between are merged into it. A value
// held back crosses when its interval ends, with no further offer. finish(),
// on the main thread once the download has returned, shows the last value if
// it was held back, so the window ends with what the download reported last.
// Copies share one hand-off.
class ProgressHandOff {
public:
    static constexpr std::chrono::milliseconds kFrameInterval{16};
    using Show = std::function<void(const DownloadProgress&)>;

    // `show` runs on the main thread, once per value that crosses.
    explicit ProgressHandOff(Show show, std::chrono::steady_clock::duration interval = kFrameInterval);

    // Any thread; never blocks on the main thread.
    void offer(const DownloadProgress& value) const;
    // Main thread: shows the newest value unless it has been shown; whatever
    // is offered or still queued afterwards is dropped.
    void finish() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};
