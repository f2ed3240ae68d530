#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

#include "foundation/prepared_payload.h"
#include "foundation/telemetry_stage.h"
#include "telemetry/telemetry_attempt.h"

// What an install attempt holds while it runs, and what its one error
// handler cleans up and reports.
struct AttemptState {
    std::shared_ptr<TelemetryAttempt> telemetry;  // none when telemetry is off
    std::optional<PreparedPayload> payload;       // mounted until detached
    // A fresh download sits in the cache without its verification record.
    bool discardCachedArchiveOnCancel = false;

    void setStage(TelemetryStage stage) const
    {
        if (telemetry) telemetry->setStage(stage);
    }

    // Detaches the mounted payload, if any, on a worker.
    QCoro::Task<void> detachPayload();

    // Detaches the payload, copies the failure's stage and transfer details
    // into telemetry, then reports and logs a cancellation (discarding an
    // unverified download) or a failure. Never throws.
    QCoro::Task<void> handleFailure(std::exception_ptr error, bool attemptCancelled);
};

// Whether `error` stands for a cancellation: the task-cancellation error, a
// cancelled download, or a cancelled URL request.
bool isCancellation(const std::exception_ptr& error);

// Empties the payload cache on a worker; never throws.
QCoro::Task<void> discardCache();
