// One contacts search at its bounds: a native directory of 5,000 people with
// 16 phone numbers and 16 email addresses each, and 2,000 local profiles.
//
// Reported:
//   Parse          the parse and bounds check of the script's output;
//                  bytes_per_second counts output bytes
//   Merge          the merge of the directory with the profiles (address
//                  keys of every native entry and profile entry)
//   FilterSortPage/0  sort and first page of the whole merged directory
//   FilterSortPage/1  a text query ("ana") over the whole directory
//   FilterSortPage/2  a phone query in another notation than the stored one
//   LockedSection  what a search does under the engine lock once its read is
//                  back: the status and binding re-check and the copy of the
//                  profiles (merge, filter and sort run after the lock goes)
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <string>
#include <vector>

#include "sorvane/contacts/native.h"
#include "sorvane/contacts/rules.h"
#include "sorvane/core/ids.h"
#include "sorvane/core/json.h"

namespace {

using namespace sorvane;

// A case that cannot measure what it names is skipped with an error, which
// fails the whole run (see bench_main.h).
void Fail(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
}

const char* kGiven[] = {"Ana", "Émile", "Zoë", "Иван", "Ελένη", "张伟", "محمد", "Søren"};

std::string Phone(int person, int k) { return "+1 555 " + std::to_string(100000 + person) + std::to_string(10 + k); }
std::string Email(int person, int k) { return "p" + std::to_string(person) + "." + std::to_string(k) + "@ex.io"; }

// The script's output for the whole directory.
const std::string& Output() {
  static const std::string out = [] {
    json::Json people = json::Json::array();
    for (int i = 0; i < 5000; i++) {
      json::Json phones = json::Json::array(), emails = json::Json::array();
      for (int k = 0; k < 16; k++) {
        phones.push_back(Phone(i, k));
        emails.push_back(Email(i, k));
      }
      people.push_back({{"id", "native:" + NewID() + ":ABPerson"},
                        {"name", std::string(kGiven[i % 8]) + " Person " + std::to_string(i)},
                        {"phones", phones},
                        {"emails", emails},
                        {"source", "native"}});
    }
    return json::Json({{"contacts", people}, {"complete", true}}).dump();
  }();
  return out;
}

// 2,000 profiles: every other one shares its address with one native person.
std::vector<ContactRecord> Profiles() {
  std::vector<ContactRecord> out;
  for (int i = 0; i < 2000; i++) {
    ContactRecord r;
    r.id = "local:" + NewID();
    r.name = "Local " + std::to_string(i);
    r.phones = json::List<std::string>::Empty();
    r.emails = json::List<std::string>::Empty();
    if (i % 2 == 0) r.emails.push_back(Email(i, 3));
    else r.phones.push_back("+44 20 7946 " + std::to_string(1000 + i));
    r.source = "local";
    r.updated_at = "2026-12-15T12:00:00Z";
    out.push_back(r);
  }
  return out;
}

std::vector<ContactRecord> Native(benchmark::State& state) {
  auto page = contacts::ParseNativeContacts(Output());
  if (!page.ok()) {
    Fail(state, "the generated directory does not parse: " + page.error().text());
    return {};
  }
  return page->contacts.items();
}

void BM_Parse(benchmark::State& state) {
  const std::string& out = Output();
  if (out.size() > contacts::kNativeOutputLimit) return Fail(state, "the generated output passes the 4 MiB bound");
  for (auto _ : state) {
    auto page = contacts::ParseNativeContacts(out);
    if (!page.ok() || page->contacts.size() != 5000) return Fail(state, "parse failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_Merge(benchmark::State& state) {
  auto native = Native(state);
  auto profiles = Profiles();
  if (native.empty()) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = native;
    state.ResumeTiming();
    auto merged = contacts::MergeContacts(std::move(copy), profiles);
    if (merged.size() != 6000) return Fail(state, "merge did not merge the 1,000 shared profiles");
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond);

void BM_FilterSortPage(benchmark::State& state) {
  auto native = Native(state);
  if (native.empty()) return;
  auto merged = contacts::MergeContacts(native, Profiles());
  const char* queries[] = {"", "ana", "001 555 100043 10"};
  std::string query = queries[state.range(0)];
  for (auto _ : state) {
    state.PauseTiming();
    auto directory = merged;
    state.ResumeTiming();
    ContactsPage page;
    contacts::FilterSortPage(std::move(directory), query, "", 0, 100, page);
    if (page.total == 0) return Fail(state, "the query matched nothing");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_FilterSortPage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LockedSection(benchmark::State& state) {
  ContactsState c;
  c.owner_id = NewID();
  c.generation = NewID();
  c.profiles = json::List<ContactRecord>::Empty();
  for (auto& p : Profiles()) c.profiles.push_back(p);
  std::string device = NewID(), token = NewSecret(), key = NewSecret();
  for (auto _ : state) {
    std::string binding = HashWorkflow(
        std::vector<std::string>{c.owner_id, c.generation, device, "https://app.example", token, key});
    std::vector<ContactRecord> profiles = c.profiles.items();
    benchmark::DoNotOptimize(binding);
    benchmark::DoNotOptimize(profiles);
  }
}
BENCHMARK(BM_LockedSection)->Unit(benchmark::kMicrosecond);

}  // namespace

SORVANE_BENCHMARK_MAIN();
