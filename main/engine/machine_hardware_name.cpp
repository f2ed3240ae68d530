#include "engine/machine_hardware_name.h"

namespace ProcessInfo {

std::string machineHardwareName() { return "x64"; }

}  // namespace ProcessInfo
