#pragma once
// The state folder and its one file. The store keeps nothing in memory: the
// engine owns the loaded State and hands the whole record back after every
// change.
#include <cstdint>
#include <string>

#include "sorvane/core/result.h"
#include "sorvane/engine/state.h"

namespace sorvane {

constexpr int64_t kStateFileLimit = 41943040;  // 40 MiB
constexpr const char* kStateFileName = "state.json";

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const;

  Status Prepare() const;
  Result<State> Load() const;
  Status Save(const State& state) const;
  // The same, encoding into a caller-owned buffer that is reused across saves.
  Status Save(const State& state, std::string& scratch) const;
  // Writes already-encoded state bytes (Save = encode + this).
  Status SaveEncoded(const std::string& bytes) const;

 private:
  std::string dir_;
};

}  // namespace sorvane
