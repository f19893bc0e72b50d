#include "sorvane/core/store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sorvane/core/ids.h"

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
      auto st2 = MkdirAll(parent);
      if (!st2.ok()) return st2;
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

Error SysError(const std::string& op, const std::string& path, int err) {
  std::string reason = strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(tolower(static_cast<unsigned char>(reason[0])));
  return Err(op + " " + path + ": " + reason);
}

std::string Store::Path(const std::string& name) const {
  if (!dir_.empty() && dir_.back() == '/') return dir_ + name;
  return dir_ + "/" + name;
}

Status Store::Prepare() const {
  std::string dir = dir_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto made = MkdirAll(dir);
  if (!made.ok()) return made;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return SysError("lstat", dir, errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Err("state directory must be a real directory");
  if (chmod(dir.c_str(), 0700) != 0) return SysError("chmod", dir, errno);
  return {};
}

Result<State> Store::Load() const {
  State state = DefaultState();
  auto prep = Prepare();
  if (!prep.ok()) return prep.error();
  std::string path = Path(kStateFileName);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return state;
    return SysError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return Err("state file must be a regular file");
  if (st.st_size > kStateFileLimit) return Err("state file exceeds limit");
  // Open without following and without blocking (a FIFO swapped in after the
  // lstat must not hang us), then judge the file we actually opened.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Err("state file must be a regular file");
    return SysError("open", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (fstat(fd, &st) != 0) return SysError("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Err("state file must be a regular file");
  if (st.st_size > kStateFileLimit) return Err("state file exceeds limit");
  std::string data;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  const size_t cap = static_cast<size_t>(kStateFileLimit) + 1;
  while (got < cap) {
    if (got == data.size()) data.resize(std::min(cap, data.size() * 2 + 4096));
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kStateFileLimit)) return Err("state file exceeds limit");
  data.resize(got);
  auto parsed = json::Parse(data);
  if (!parsed.ok()) return Err("invalid sorvane state: " + parsed.error().text());
  json::DecodeContext ctx;
  if (!json::Decode(parsed.value(), state, ctx)) return Err("invalid sorvane state: " + ctx.error);
  if (state.version != 1) return Err("unsupported sorvane state version");
  return state;
}

Status Store::Save(const State& state) const { return SaveEncoded(json::Marshal(state)); }

Status Store::Save(const State& state, std::string& scratch) const {
  json::MarshalTo(scratch, state);
  return SaveEncoded(scratch);
}

Status Store::SaveEncoded(const std::string& bytes) const {
  auto prep = Prepare();
  if (!prep.ok()) return prep;
  // A file we could write but never load again would brick the service.
  if (bytes.size() > static_cast<size_t>(kStateFileLimit)) return Err("state file exceeds limit");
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
  // The rename itself is only durable once the folder is flushed.
  int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    bool ok = FlushFile(dfd);
    int saved = errno;
    close(dfd);
    if (!ok) return SysError("sync", dir_, saved);
  }
  return {};
}

Settings DefaultSettings() {
  Settings s;
  s.concurrency = 1;
  s.timeout_minutes = 60;
  s.providers.clear();
  for (const char* id : kProviderIDs) {
    Provider p;
    p.id = id;
    s.providers.push_back(p);
  }
  return s;
}

State DefaultState() {
  State s;
  s.version = 1;
  s.settings = DefaultSettings();
  s.projects = List<Project>::Empty();
  s.probes = List<Probe>::Empty();
  s.runs = List<Run>::Empty();
  return s;
}

}  // namespace sorvane
