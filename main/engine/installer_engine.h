#pragma once

// InstallerEngine: the install pipeline's operations, one header per step.
// Add a step by adding its header here.

#include "engine/on_worker.h"
#include "engine/run_command.h"
#include "engine/verification_cancellation.h"
#include "engine/capacity_check.h"
#include "engine/configuration_entry.h"
#include "engine/destination_resolution.h"
#include "engine/installation_snapshot.h"
#include "engine/machine_hardware_name.h"
#include "engine/release_selection.h"
#include "engine/archive_integrity.h"
#include "engine/payload_cache.h"
#include "engine/download_cancellation.h"
#include "engine/download_observer.h"
#include "engine/manifest_fetch.h"
#include "engine/payload_download.h"
#include "engine/verify_and_mount.h"
#include "engine/install_transaction.h"
