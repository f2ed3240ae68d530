#pragma once

// The task runtime: cooperative tasks on the Qt main thread (QCoro 0.8), with
// cancellation, timed sleeps, one-shot continuations and background workers.
//
//   platform::MainTask attempt = platform::MainTask::start(
//       [this](platform::CancellationToken token) -> QCoro::Task<void> {
//           token.checkCancellation();                       // checkpoint: throws CancellationError
//           co_await platform::sleep(250ms, token);           // cancellable, never blocks the loop
//           auto size = co_await platform::runOnWorker(       // blocking work off the main thread;
//               [] { return hashFile(); },                    // not cancelled with the caller, its
//               platform::Priority::userInitiated);           // value or error always arrives
//       });
//   attempt.cancel();           // any thread: sets the flag, runs onCancel handlers there
//   attempt.onFinished([] {});  // main thread, once the body has ended
//
//   // Stopping something that is not a coroutine when the task is cancelled:
//   platform::CancellationRegistration stop = token.onCancel([handle] { handle->cancel(); });
//   // The handler runs on the cancelling thread, or at once when already cancelled;
//   // destroying `stop` unregisters it and waits while it is running elsewhere.
//
//   // Waiting for a callback from any thread, exactly once:
//   platform::Continuation<Reply> reply;
//   startRequest([reply](Reply r) { reply.resume(std::move(r)); },
//                [reply](std::exception_ptr e) { reply.resumeThrowing(e); });
//   Reply r = co_await reply;  // continues on the main thread; rethrows an error
//
// Every coroutine here runs on the main thread: start tasks there and await
// these primitives only there. Operations that a task may cancel take a
// CancellationToken as their last parameter. MainTask::start keeps its body
// (and a lambda's captures) alive until the end; any other coroutine lambda
// must outlive its coroutine, so pass what it needs as parameters instead.
// GCC 12 destroys a lambda or aggregate temporary made inside a co_await
// expression twice: name such an argument in a statement of its own when it
// owns anything (strings, shared pointers); runOnWorker refuses it at compile
// time (platform::SafelyAwaitedArgument).

#include "platform/cancellation_error.h"
#include "platform/cancellation_token.h"
#include "platform/continuation.h"
#include "platform/main_task.h"
#include "platform/main_thread.h"
#include "platform/sleep.h"
#include "platform/worker.h"
