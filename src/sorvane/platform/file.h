#pragma once
// Reading a file that someone else may swap while we look: open without
// following a link and without blocking (a FIFO swapped in after the look must
// not hang the reader), judge what was actually opened, read with a cap.
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "sorvane/core/context.h"
#include "sorvane/platform/fd.h"

namespace sorvane {

// O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC; an empty owner and errno
// set on failure (ELOOP for a link).
UniqueFd OpenNoFollow(const std::string& path);

enum class ReadOutcome { Ok, Ended, Failed };

// Reads until the end or `cap` bytes, whichever comes first, checking the
// context (may be null) before every read: a cancelled request stops at its
// next read. `size_hint` sizes the first buffer. errno is set on Failed.
ReadOutcome ReadCapped(const ContextPtr& ctx, int fd, size_t cap, std::string& out, size_t size_hint = 0);

// The same file: device and inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// The same modification time, to the nanosecond.
bool SameMtime(const struct stat& a, const struct stat& b);

// Asks for large pages behind memory not yet written to, such as a buffer of
// tens of megabytes about to be filled: each small page costs a fault when
// first touched, and on Linux a large one takes 512 of those. A hint only
// (a no-op where the system has no such request); the contents are unchanged.
void AdviseLargePages(void* p, size_t n);

}  // namespace sorvane
