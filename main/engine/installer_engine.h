#pragma once

// InstallerEngine: the install pipeline's operations, one header per step.
// Add a step by adding its header here.

#include "engine/on_worker.h"
#include "engine/run_command.h"
#include "engine/verification_cancellation.h"
