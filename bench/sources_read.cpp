// The local-source readers at their limits.
//
// Reported:
//   VaultWalk/Entries      one walk of a vault that reaches the 5,000-entry
//                          limit: 50 folders of 99 plain files and one note;
//                          items_per_second counts directory entries visited
//   VaultWalk/Notes        one walk that stops at the 100-record limit in a
//                          vault of 250 notes
//   ParseLargestOutput     the parse and bounds check of the largest script
//                          output a read accepts in practice: 100 records with
//                          256-byte identifiers, 120-character titles of
//                          three-byte characters and 50-character containers;
//                          bytes_per_second counts output bytes
#include <benchmark/benchmark.h>

#include "bench_main.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sorvane/core/json.h"
#include "sorvane/sources/reader.h"

namespace {

using namespace sorvane;

// A case that cannot measure what it names is skipped with an error, which
// fails the whole run (see bench_main.h).
void Fail(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
}

struct Vault {
  std::string path;
  Vault() {
    char tmpl[] = "/tmp/vault-bench-XXXXXX";
    char* made = mkdtemp(tmpl);
    char* real = made ? realpath(made, nullptr) : nullptr;
    path = real ? real : "";
    free(real);
    if (!path.empty()) std::filesystem::create_directories(path + "/.obsidian");
  }
  ~Vault() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  bool Touch(const std::string& rel) const {
    int fd = ::open((path + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
};

void Walk(benchmark::State& state, const Vault& vault, bool want_truncated) {
  size_t records = 0;
  for (auto _ : state) {
    auto r = sources::ReadVaultMetadata(Context::Background(), vault.path);
    if (!r.ok() || r->truncated != want_truncated) {
      Fail(state, r.ok() ? std::string("the walk did not stop at its limit") : r.error().text());
      return;
    }
    records = r->records.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(records);
}

void VaultWalkEntries(benchmark::State& state) {
  Vault vault;
  if (vault.path.empty()) {
    Fail(state, "cannot make a temporary vault");
    return;
  }
  for (int d = 0; d < 50; d++) {
    std::string folder = "folder" + std::to_string(d);
    std::filesystem::create_directories(vault.path + "/" + folder);
    for (int f = 0; f < 99; f++) {
      if (!vault.Touch(folder + "/file" + std::to_string(f) + ".txt")) {
        Fail(state, "cannot fill the temporary vault");
        return;
      }
    }
    vault.Touch(folder + "/note.md");
  }
  Walk(state, vault, true);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sources::kVaultEntryLimit));
}
BENCHMARK(VaultWalkEntries)->Name("VaultWalk/Entries")->Unit(benchmark::kMillisecond);

void VaultWalkNotes(benchmark::State& state) {
  Vault vault;
  if (vault.path.empty()) {
    Fail(state, "cannot make a temporary vault");
    return;
  }
  for (int i = 0; i < 250; i++) {
    if (!vault.Touch("note" + std::to_string(i) + ".md")) {
      Fail(state, "cannot fill the temporary vault");
      return;
    }
  }
  Walk(state, vault, true);
}
BENCHMARK(VaultWalkNotes)->Name("VaultWalk/Notes")->Unit(benchmark::kMicrosecond);

void ParseLargestOutput(benchmark::State& state) {
  NativeMetadataResult result;
  std::string title;
  for (int i = 0; i < 120; i++) title += "\xe7\xac\x94";
  for (int i = 0; i < 100; i++) {
    std::string id = std::to_string(i);
    result.records.push_back(NativeMetadata{id + std::string(256 - id.size(), 'i'), title, std::string(50, 'c'),
                                            "2024-05-01T09:30:00.000Z", "2024-05-01T10:00:00.000Z", "", "",
                                            std::nullopt});
  }
  std::string output = "{\"records\":" + json::Marshal(result.records) + ",\"truncated\":true}\n";
  for (auto _ : state) {
    auto r = sources::ParseNativeMetadata(output);
    if (!r.ok() || r->records.size() != 100) {
      Fail(state, r.ok() ? std::string("records were lost") : r.error().text());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(output.size()));
  state.counters["output_bytes"] = static_cast<double>(output.size());
}
BENCHMARK(ParseLargestOutput)->Unit(benchmark::kMicrosecond);

}  // namespace

SORVANE_BENCHMARK_MAIN();
