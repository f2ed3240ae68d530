#pragma once

#include <string>

// The installer's own process information.
namespace ProcessInfo {

// The architecture this installer build installs for: the key of the
// manifest's release table. A constant of the build, not a query of the
// machine.
std::string machineHardwareName();

}  // namespace ProcessInfo
