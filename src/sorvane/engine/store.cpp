#include "sorvane/engine/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sorvane/core/ids.h"
#include "sorvane/core/json_direct.h"
#include "sorvane/platform/file.h"

namespace sorvane {
namespace {

Status MkdirAll(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) {
      SORVANE_TRY(MkdirAll(parent));
    }
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  if (stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", path, ENOTDIR);
  return {};
}

// Flushes a file to stable storage. On macOS fsync only reaches the drive's
// cache; F_FULLFSYNC is what survives a power cut.
bool FlushFile(int fd) {
#if defined(__APPLE__)
  if (fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return fsync(fd) == 0;
}

}  // namespace

std::string Store::Path(const std::string& name) const {
  if (!dir_.empty() && dir_.back() == '/') return dir_ + name;
  return dir_ + "/" + name;
}

Status Store::Prepare() const {
  std::string dir = dir_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  SORVANE_TRY(MkdirAll(dir));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return SysError("lstat", dir, errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Err("state directory must be a real directory");
  if (chmod(dir.c_str(), 0700) != 0) return SysError("chmod", dir, errno);
  return {};
}

const Error& ErrStateLocked() {
  static const ErrorTag tag{"state-locked"};
  static const Error err("state folder in use by another orlundy-sorvane process", &tag);
  return err;
}

Result<UniqueFd> Store::Lock() const {
  SORVANE_TRY(Prepare());
  std::string path = Path(kLockFileName);
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return SysError("open", path, errno);
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return ErrStateLocked();
    return SysError("flock", path, errno);
  }
  return fd;
}

Result<State> Store::Load(size_t* bytes) const {
  if (bytes) *bytes = 0;
  State state = DefaultState();
  SORVANE_TRY(Prepare());
  std::string path = Path(kStateFileName);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return state;
    return SysError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return Err("state file must be a regular file");
  if (st.st_size > limit_) return Err("state file exceeds limit");
  // Open without following and without blocking (a FIFO swapped in after the
  // lstat must not hang us), then judge the file we actually opened.
  UniqueFd fd = OpenNoFollow(path);
  if (!fd) {
    if (errno == ELOOP) return Err("state file must be a regular file");
    return SysError("open", path, errno);
  }
  if (fstat(fd.get(), &st) != 0) return SysError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Err("state file must be a regular file");
  if (st.st_size > limit_) return Err("state file exceeds limit");
  // Read into memory that is not cleared first: every byte is read over,
  // and clearing tens of megabytes costs as much as reading them. Fresh
  // memory of that size is mostly page faults, fewer with large pages.
  const size_t expected = static_cast<size_t>(st.st_size);
  std::unique_ptr<char[]> buffer(new char[expected + 1]);
  AdviseLargePages(buffer.get(), expected + 1);
  size_t got = 0;
  while (got <= expected) {
    ssize_t n = read(fd.get(), buffer.get() + got, std::min<size_t>(expected + 1 - got, 1 << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  std::string grown;
  std::string_view data(buffer.get(), got);
  if (got > expected) {
    // The file grew since it was measured: read it whole, within the limit.
    if (lseek(fd.get(), 0, SEEK_SET) != 0) return SysError("read", path, errno);
    const size_t cap = static_cast<size_t>(limit_) + 1;
    if (ReadCapped(nullptr, fd.get(), cap, grown, expected + 1) == ReadOutcome::Failed)
      return SysError("read", path, errno);
    data = grown;
  }
  if (data.size() > static_cast<size_t>(limit_)) return Err("state file exceeds limit");
  if (bytes) *bytes = data.size();
  if (auto decoded = json::UnmarshalDirect(data, state); !decoded.ok())
    return Err("invalid sorvane state: " + decoded.error().text());
  if (state.version != 1) return Err("unsupported sorvane state version");
  return state;
}

void Store::RemoveTemporaries() const {
  DIR* d = opendir(dir_.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(".state-", 0) != 0) continue;
    std::string path = Path(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
  }
  closedir(d);
}

Status Store::Save(const State& state) const { return SaveEncoded(json::Marshal(state)); }

Status Store::Save(const State& state, std::string& scratch) const {
  json::MarshalTo(scratch, state);
  return SaveEncoded(scratch);
}

Status Store::SaveEncoded(const std::string& bytes) const {
  SORVANE_TRY(Prepare());
  // A file we could write but never load again would brick the service.
  if (bytes.size() > static_cast<size_t>(limit_)) return Err("state file exceeds limit");
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    tmp = Path(".state-" + NewSecret().substr(0, 20));
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return SysError("open", tmp, errno);
  }
  if (fd < 0) return SysError("open", tmp, EEXIST);
  bool closed = false;
  auto cleanup = [&](Error e) -> Status {
    if (!closed) close(fd);
    unlink(tmp.c_str());
    return e;
  };
  if (fchmod(fd, 0600) != 0) return cleanup(SysError("chmod", tmp, errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(SysError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (!FlushFile(fd)) return cleanup(SysError("sync", tmp, errno));
  closed = true;
  if (close(fd) != 0) return cleanup(SysError("close", tmp, errno));
  std::string path = Path(kStateFileName);
  if (rename(tmp.c_str(), path.c_str()) != 0) return cleanup(SysError("rename", tmp, errno));
  // The rename is only durable once the folder is flushed, but the new file
  // is already in place: a failed flush is no failed save (reporting one
  // would tell the caller the change was lost while it is on disk).
  int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)FlushFile(dfd);
    close(dfd);
  }
  return {};
}

}  // namespace sorvane
