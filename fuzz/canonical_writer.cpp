// The canonical writer: encoding what was decoded and decoding it again
// gives the same bytes, for any JSON value, for any text as a string, and
// for the state record read leniently as a state file is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sorvane/core/json.h"
#include "sorvane/engine/state.h"

namespace {

using namespace sorvane;

void ValueRoundTrip(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return;
  std::string first;
  json::Writer w1(first);
  json::EncodeJson(w1, parsed.value());
  auto again = json::Parse(first);
  if (!again.ok()) abort();
  std::string second;
  json::Writer w2(second);
  json::EncodeJson(w2, again.value());
  if (first != second) abort();
}

// Invalid UTF-8 is written as one \ufffd escape per byte, and comes back as
// the character U+FFFD, which is then written as itself: bytes settle after
// the first trip (as with Go's encoder), and from then on every trip gives
// the same bytes.
void StringRoundTrip(std::string_view bytes) {
  auto parsed = json::Parse(json::Marshal(std::string(bytes)));
  if (!parsed.ok() || !parsed->is_string()) abort();
  const std::string settled = parsed->get<std::string>();
  // The copy made without a trip through the text agrees with the trip.
  if (json::Clone(std::string(bytes)) != settled) abort();
  std::string first = json::Marshal(settled);
  auto again = json::Parse(first);
  if (!again.ok() || !again->is_string() || again->get<std::string>() != settled) abort();
  if (json::Marshal(again->get<std::string>()) != first) abort();
}

void StateRoundTrip(std::string_view text) {
  State s = DefaultState();
  if (!json::Unmarshal(text, s).ok()) return;
  std::string first = json::Marshal(s);
  State back{};
  if (!json::Unmarshal(first, back).ok()) abort();
  if (json::Marshal(back) != first) abort();
  if (json::Marshal(json::Clone(s)) != first) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ValueRoundTrip(text);
  StringRoundTrip(text);
  StateRoundTrip(text);
  return 0;
}
