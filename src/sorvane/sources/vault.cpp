// The Obsidian vault: the check of a chosen folder and the guarded walk that
// lists its notes by name and modification time. Nothing is ever opened but
// folders, so no note content is read and a named pipe cannot block the walk.
//
// Every folder is reached through the handle of the folder that listed it,
// never through a path: each is examined without following links, opened
// with O_NOFOLLOW relative to its parent, and the opened handle must be the
// file that was examined. A folder swapped for a link between those steps
// therefore fails the read instead of leading outside the vault, and the path
// checks that remain (no link anywhere on the path) catch a swap of a folder
// that was already listed.
//
// A folder's handle stays open while subfolders it listed wait in the walk,
// so a vault hundreds of levels deep would hold hundreds of descriptors and
// starve the whole service of them. The walk keeps at most kVaultOpenFolders
// of these handles: past that the oldest (the shallowest folder, whose
// subfolders come last) is closed, and opened again by its path when one of
// its subfolders is taken, where it must be the very folder it was before
// (same device and inode), or the read fails.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/core/ids.h"
#include "sorvane/core/time.h"
#include "sorvane/platform/fd.h"
#include "sorvane/sources/reader.h"
#include "sorvane/core/utf8.h"

namespace sorvane::sources {
namespace {

const char* kNotAbsolute = "select an absolute local Obsidian vault directory";
const char* kUnavailable = "selected Obsidian vault is unavailable";
const char* kNotDirectory = "select a local Obsidian vault directory";
const char* kNoSettings = "selected directory must contain its own .obsidian vault settings directory";
const char* kApprovedChanged =
    "The approved Obsidian vault is unavailable or its path changed; select it locally again";
const char* kWalkFailed = "Selected vault metadata cannot be read; check the approved directory on this Mac";

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error WalkError() { return NativeReadError(kReadUnavailable, kWalkFailed); }

// The path with every link resolved, or nothing.
std::optional<std::string> Resolve(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&free)> real(::realpath(path.c_str(), nullptr), &free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool IsMarkdown(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[1]) == 'm' && lower(ext[2]) == 'd';
}

// A listed folder whose subfolders wait in the walk, shared by them: its
// path relative to the vault, its identity, and its handle while it is open.
struct ListedDir {
  std::string rel;
  dev_t dev = 0;
  ino_t ino = 0;
  UniqueFd fd;
};

// A folder waiting in the walk: its name inside the parent, and its path
// relative to the vault ("" for the vault itself, which has no parent).
struct PendingDir {
  std::shared_ptr<ListedDir> parent;
  std::string name;
  std::string rel;
};

// The open handles of listed folders, oldest first; a folder no waiting
// subfolder needs any more is gone from it with its handle.
class OpenFolders {
 public:
  void Add(const std::shared_ptr<ListedDir>& d) {
    open_.push_back(d);
    size_t count = 0;
    for (auto it = open_.begin(); it != open_.end();) {
      auto held = it->lock();
      if (!held || !held->fd) {
        it = open_.erase(it);
        continue;
      }
      ++count;
      ++it;
    }
    while (count > kVaultOpenFolders) {
      if (auto oldest = open_.front().lock()) oldest->fd.reset();
      open_.pop_front();
      --count;
    }
  }

 private:
  std::deque<std::weak_ptr<ListedDir>> open_;
};

// A directory stream whose close is checked on the normal path and
// guaranteed on every other.
class DirStream {
 public:
  explicit DirStream(DIR* d) : d_(d) {}
  ~DirStream() {
    if (d_) ::closedir(d_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return d_; }
  bool Close() { return ::closedir(std::exchange(d_, nullptr)) == 0; }

 private:
  DIR* d_;
};

struct Entry {
  std::string name;
  unsigned char type;
};

}  // namespace

std::string VaultNoteTitle(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  std::string title = text::ToValidUtf8(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
  // Some file systems count name limits in UTF-16 units, so a name in CJK
  // text can take more UTF-8 bytes than a title may hold; such a note is
  // listed with a shortened title rather than failing the whole read.
  return std::string(text::CutBytes(title, kVaultTitleLimit));
}

Result<std::string> SelectedVault(const std::string& path) {
  if (path.empty() || path[0] != '/') return Err(kNotAbsolute);
  auto resolved = Resolve(path);
  if (!resolved) return Err(kUnavailable);
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err(kNotDirectory);
  std::string settings = *resolved == "/" ? "/.obsidian" : *resolved + "/.obsidian";
  if (::lstat(settings.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err(kNoSettings);
  return *resolved;
}

Result<NativeMetadataResult> ReadVaultMetadata(const ContextPtr& ctx, const std::string& vault) {
  return ReadVaultMetadataWithSeams(ctx, vault, VaultSeams{});
}

Result<NativeMetadataResult> ReadVaultMetadataWithSeams(const ContextPtr& ctx, const std::string& vault,
                                                        const VaultSeams& seams) {
  {
    auto selected = SelectedVault(vault);
    if (!selected.ok() || selected.value() != vault) return NativeReadError(kReadUnavailable, kApprovedChanged);
  }
  auto ended = [&ctx] { return ctx && ctx->Done(); };
  auto full_path = [&vault](const std::string& rel) {
    if (rel.empty()) return vault;
    return vault == "/" ? "/" + rel : vault + "/" + rel;
  };

  NativeMetadataResult result;
  result.records = json::List<NativeMetadata>::Empty();
  size_t visited = 0;
  std::vector<PendingDir> stack;
  stack.push_back(PendingDir{nullptr, vault, ""});
  OpenFolders open_folders;

  while (!stack.empty()) {
    if (ended()) return WalkError();
    PendingDir dir = std::move(stack.back());
    stack.pop_back();
    if (seams.before_examine) seams.before_examine(dir.rel);
    const std::string path = full_path(dir.rel);

    auto resolved = Resolve(path);
    if (!resolved || *resolved != path) return WalkError();
    if (dir.parent && !dir.parent->fd) {
      ListedDir& p = *dir.parent;
      p.fd.reset(::open(full_path(p.rel).c_str(), kDirFlags));
      struct stat again;
      if (!p.fd || ::fstat(p.fd.get(), &again) != 0 || again.st_dev != p.dev || again.st_ino != p.ino)
        return WalkError();
      open_folders.Add(dir.parent);
    }
    struct stat examined;
    int rc = dir.parent ? ::fstatat(dir.parent->fd.get(), dir.name.c_str(), &examined, AT_SYMLINK_NOFOLLOW)
                        : ::lstat(path.c_str(), &examined);
    if (rc != 0 || !S_ISDIR(examined.st_mode)) return WalkError();
    if (seams.after_examine) seams.after_examine(dir.rel);

    auto self = std::make_shared<ListedDir>();
    self->rel = dir.rel;
    self->fd.reset(dir.parent ? ::openat(dir.parent->fd.get(), dir.name.c_str(), kDirFlags)
                              : ::open(path.c_str(), kDirFlags));
    dir.parent.reset();
    if (!self->fd) return WalkError();
    struct stat opened;
    if (::fstat(self->fd.get(), &opened) != 0 || !S_ISDIR(opened.st_mode) || !SameFile(opened, examined))
      return WalkError();
    self->dev = opened.st_dev;
    self->ino = opened.st_ino;
    open_folders.Add(self);
    if (seams.after_open) seams.after_open(dir.rel);

    // The listing gets its own descriptor: the folder's handle stays open
    // for the subfolders still waiting, after the listing is closed.
    int list_fd = ::fcntl(self->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (list_fd < 0) return WalkError();
    DIR* d = ::fdopendir(list_fd);
    if (!d) {
      ::close(list_fd);
      return WalkError();
    }
    DirStream listing(d);
    const int dfd = ::dirfd(d);

    std::vector<Entry> batch;
    batch.reserve(kVaultBatch);
    bool at_end = false;
    while (!at_end) {
      if (ended()) return WalkError();
      batch.clear();
      while (batch.size() < kVaultBatch) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
          if (errno != 0) return WalkError();
          at_end = true;
          break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        batch.push_back(Entry{std::string(name), e->d_type});
      }
      for (const Entry& entry : batch) {
        if (++visited > kVaultEntryLimit) {
          result.truncated = true;
          return result;
        }
        if (entry.name[0] == '.') continue;
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(dfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was listed
            return WalkError();
          }
          type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_LNK) continue;
        const std::string rel = dir.rel.empty() ? entry.name : dir.rel + "/" + entry.name;
        if (type == DT_DIR) {
          stack.push_back(PendingDir{self, entry.name, rel});
          continue;
        }
        if (!IsMarkdown(entry.name)) continue;
        if (result.records.size() >= kRecordsPerRead) {
          result.truncated = true;
          return result;
        }
        const std::string file = full_path(rel);
        auto real = Resolve(file);
        if (!real || *real != file) return WalkError();
        struct stat st;
        if (::fstatat(dfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
          return WalkError();
        if (rel.empty() || rel == ".." || rel.rfind("../", 0) == 0 || rel[0] == '/') return WalkError();
        NativeMetadata note;
        note.id = HashWorkflow(rel);
        note.title = VaultNoteTitle(entry.name);
        note.modified_at = Time::FromUnix(st.st_mtime).Format();
        result.records.push_back(std::move(note));
      }
    }
    if (!listing.Close()) return WalkError();
  }
  return result;
}

}  // namespace sorvane::sources
