#pragma once
// The state folder and its one file. The store keeps nothing in memory: the
// engine owns the loaded State and hands the whole record back after every
// change.
#include <cstdint>
#include <string>

#include "sorvane/core/result.h"
#include "sorvane/engine/state.h"
#include "sorvane/platform/fd.h"

namespace sorvane {

constexpr int64_t kStateFileLimit = 41943040;  // 40 MiB
constexpr const char* kStateFileName = "state.json";
// The advisory lock of whoever owns the state file: `serve` while it runs,
// `pair` while it loads, asks and saves.
constexpr const char* kLockFileName = "state.lock";

// The lock is held by another process.
const Error& ErrStateLocked();

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  // A smaller limit is for tests that fill the file under a sanitizer, where
  // every save of the full 40 MiB takes minutes; the rules are the same.
  Store(std::string dir, int64_t limit) : dir_(std::move(dir)), limit_(limit) {}
  const std::string& Dir() const { return dir_; }
  // The most the file may hold, in encoded bytes.
  int64_t Limit() const { return limit_; }
  std::string Path(const std::string& name) const;

  Status Prepare() const;
  // Takes the folder's advisory lock without waiting; it is held until the
  // descriptor closes. ErrStateLocked when another process holds it.
  Result<UniqueFd> Lock() const;
  // `bytes`, when given, is set to the size of the file read (0 for none).
  Result<State> Load(size_t* bytes = nullptr) const;
  Status Save(const State& state) const;
  // The same, encoding into a caller-owned buffer that is reused across saves.
  Status Save(const State& state, std::string& scratch) const;
  // Writes already-encoded state bytes (Save = encode + this).
  Status SaveEncoded(const std::string& bytes) const;
  // Removes temporary files that a save cut short by a crash left behind;
  // only for the owner of the state file (under its lock), at start.
  void RemoveTemporaries() const;

 private:
  std::string dir_;
  int64_t limit_ = kStateFileLimit;
};

}  // namespace sorvane
