// The strict request decoder, as the router runs it on every body: any bytes
// give a value or one of the three refusal texts, never a crash, and a
// decoded value encodes to a body that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sorvane/http/bodies.h"
#include "sorvane/http/http.h"
#include "sorvane/runs/records.h"

namespace {

using namespace sorvane;

struct SubmitBody {
  std::string provider, project_id, prompt, parent_id;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("provider", s.provider);
    v("project_id", s.project_id);
    v("prompt", s.prompt);
    v("parent_id", s.parent_id);
  }
};

bool Known(const std::string& text) {
  return text == "JSON content type required" || text == "invalid or oversized request" ||
         text == "one JSON value required";
}

template <class T>
void Check(const http::Request& r) {
  T out{};
  auto st = http::Decode(r, out);
  if (!st.ok()) {
    if (!Known(st.error().text())) abort();
    return;
  }
  // What was accepted round-trips through its canonical form.
  http::Request again;
  again.headers["content-type"] = "application/json";
  again.body = json::Marshal(out);
  T back{};
  if (!http::Decode(again, back).ok()) abort();
  if (json::Marshal(back) != again.body) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Request r;
  r.method = "POST";
  r.headers["content-type"] = "application/json";
  r.body.assign(reinterpret_cast<const char*>(data), std::min(size, http::kBodyLimit + 1));
  Check<Settings>(r);
  Check<SubmitBody>(r);
  Check<http::FingerprintBody>(r);
  Check<http::EmptyBody>(r);
  Check<Probe>(r);
  return 0;
}
