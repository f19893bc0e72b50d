#include "sorvane/platform/descriptors.h"

#include <limits.h>
#include <sys/resource.h>

#include <cstdint>

namespace sorvane {

uint64_t RaiseDescriptorLimit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
  rlim_t want = now.rlim_max;
#if defined(__APPLE__)
  // setrlimit refuses a soft limit above OPEN_MAX for descriptors, also when
  // the hard limit is unlimited (the default there).
  if (want == RLIM_INFINITY || want > static_cast<rlim_t>(OPEN_MAX)) want = OPEN_MAX;
#endif
  if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur < want) {
    rlimit raised = now;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) now = raised;
  }
  return now.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(now.rlim_cur);
}

}  // namespace sorvane
