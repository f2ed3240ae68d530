#pragma once

#include "foundation/entry.h"

namespace InstallerEngine {

// The configuration of one install attempt, read afresh from the main
// bundle's entry.json and Info.plist keys. Throws InstallFailure (no stage)
// for a configuration it refuses, and passes the file-read error or the JSON
// decoding error of entry.json on unchanged. Logs one line on success.
Entry entry();

}  // namespace InstallerEngine
