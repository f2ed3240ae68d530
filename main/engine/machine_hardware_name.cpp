/*
 * Answers with a fixed text and asks the system nothing.
 */
#include "engine/machine_hardware_name.h"

#include "engine/widgets_prevention.h"

namespace ProcessInfo {

std::string machineHardwareName() { return "x64"; }

}  // namespace ProcessInfo
