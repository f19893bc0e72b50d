// The Messages history search's matching: one search text against the texts
// of a page scan at its bound (1,000 messages), as people write them.
//
// Reported (bytes_per_second counts message bytes):
//   MessageSearch/0  English chat lines (ASCII), a text that is not there
//   MessageSearch/1  the same lines in Greek, Russian, Vietnamese, Turkish,
//                    Chinese and with emoji, a text that is not there
//   MessageSearch/2  texts near the longest a message keeps (32 KiB of mixed
//                    scripts, about 16,000 characters), 100 of them
//   MessageSearch/3  as 1, with a search text in small letters found in
//                    capitals in every tenth message
#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <string>
#include <vector>

#include "sorvane/messages/archive.h"

namespace {

using namespace sorvane;

// A case that cannot measure what it names is skipped with an error, which
// fails the whole run (see bench_main.h).
void Fail(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
}

const char* kAscii[] = {
    "Running 10 minutes late, save me a seat",
    "Did you see the game last night? Unbelievable finish",
    "Can you pick up milk and bread on the way home?",
    "Meeting moved to 3pm, same room. Bring the slides please",
    "Happy birthday!! Hope you have a wonderful day",
};
const char* kMixed[] = {
    "Καλημέρα! Θα είμαι εκεί στις οκτώ, ΕΝΤΆΞΕΙ;",
    "Привет, я уже выезжаю. Встретимся у метро в семь",
    "Anh ơi, tối nay mình đi ăn phở ở Nguyễn Trãi nhé",
    "İyi akşamlar, yarın İstanbul'a dönüyorum 😀",
    "我们明天下午三点在咖啡馆见面吧，不见不散",
    "Ça va? On se retrouve au café après le travail 👍🏽",
};

std::vector<std::string> Messages(int kind) {
  std::vector<std::string> out;
  if (kind == 2) {
    std::string all;
    for (const char* m : kMixed) all += std::string(m) + " ";
    for (int i = 0; i < 100; i++) {
      std::string text;
      while (text.size() < 16384 * 2) text += all;
      out.push_back(text);
    }
    return out;
  }
  for (int i = 0; i < 1000; i++) {
    if (kind == 0) out.push_back(kAscii[i % 5]);
    else out.push_back(std::string(kMixed[i % 6]) + (i % 10 == 0 ? " ЯБЛОКО" : ""));
  }
  return out;
}

void BM_MessageSearch(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto messages = Messages(kind);
  const char* needle = kind == 3 ? "яблоко" : kind == 0 ? "blue door" : "синяя дверь";
  size_t want = kind == 3 ? 100 : 0;
  int64_t bytes = 0;
  for (const auto& m : messages) bytes += static_cast<int64_t>(m.size());
  for (auto _ : state) {
    sorvane::messages::MessageSearch search(needle);
    size_t found = 0;
    for (const auto& m : messages) found += search.Matches(m) ? 1 : 0;
    if (found != want) return Fail(state, "found " + std::to_string(found) + " messages");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_MessageSearch)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

SORVANE_BENCHMARK_MAIN();
