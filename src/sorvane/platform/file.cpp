#include "sorvane/platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>

namespace sorvane {

UniqueFd OpenNoFollow(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

ReadOutcome ReadCapped(const ContextPtr& ctx, int fd, size_t cap, std::string& out, size_t size_hint) {
  constexpr size_t kChunk = 1 << 20;
  out.resize(std::min(cap, std::max<size_t>(size_hint, 4096)));
  size_t got = 0;
  while (got < cap) {
    if (ctx && ctx->Done()) return ReadOutcome::Ended;
    if (got == out.size()) out.resize(std::min(cap, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + got, std::min(kChunk, out.size() - got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return ReadOutcome::Ok;
}

bool SameMtime(const struct stat& a, const struct stat& b) {
#ifdef __APPLE__
  return a.st_mtimespec.tv_sec == b.st_mtimespec.tv_sec && a.st_mtimespec.tv_nsec == b.st_mtimespec.tv_nsec;
#else
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
#endif
}

void AdviseLargePages(void* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only whole large pages inside the range: the advice applies to pages,
  // and the memory around the range may belong to someone else.
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t last = (begin + n) & ~(kLarge - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace sorvane
