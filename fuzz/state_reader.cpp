// The state file read straight into the records agrees with the tree reader
// on every input: the same outcome, the same error text, the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sorvane/core/json_direct.h"
#include "sorvane/engine/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sorvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  State tree = DefaultState();
  auto want = json::Unmarshal(text, tree);
  State direct = DefaultState();
  auto got = json::UnmarshalDirect(text, direct);
  if (got.ok() != want.ok()) abort();
  if (!got.ok() && got.error().text() != want.error().text()) abort();
  if (got.ok() && json::Marshal(direct) != json::Marshal(tree)) abort();
  return 0;
}
