#pragma once
// What the state file may hold. Its limit counts encoded bytes, and a text
// can take six times its length there ("<", ">", "&" and control bytes are
// written as \u escapes), so limits that count raw bytes cannot keep the file
// loadable. Growth is judged by encoded size instead, with room kept for the
// output that queued and live runs may still print (which is never refused),
// and the oldest finished runs make way first.
#include <cstdint>
#include <optional>

#include "sorvane/engine/state.h"

namespace sorvane {

// The most one run's output can take in the file: every byte escaped.
constexpr int64_t kOutputRoom = 6 * 65536 + 2;
// Live agent processes at most (the highest concurrency). Each may print
// until it ends, also after its run was stopped.
constexpr int64_t kLiveOutputs = 4;
// Growth left unchecked: states, exit codes and times rewritten in place.
constexpr int64_t kStateSlack = 64 << 10;

// The room kept for output still to come, and the slack.
int64_t ReservedRoom(const State& s);

// Makes room for `need` more bytes in a state whose encoded size is `size`
// (`need` includes the reserved room the caller wants kept), removing the
// oldest finished runs as far as needed. Returns the encoded size after the
// removals, or nothing, with nothing removed, when even removing every
// finished run would not make `size + need` fit within `limit`.
std::optional<int64_t> MakeRoom(State& s, int64_t size, int64_t need, int64_t limit);

}  // namespace sorvane
