#pragma once
// The process's limit of open descriptors.
#include <cstdint>

namespace sorvane {

// Raises the soft limit of open descriptors to the hard limit, and never
// lowers it. macOS starts programs with a soft limit of 256, which a busy
// service (two servers, agent runs with their pipes, reads of local
// sources) would run into long before the hard limit. On macOS the soft
// limit may not pass OPEN_MAX, so it is capped there. Gives the soft limit
// in force afterwards (UINT64_MAX for unlimited).
uint64_t RaiseDescriptorLimit();

}  // namespace sorvane
