#pragma once
// The client for the two cloud functions of the paired app's back end.
//
// Every call is one HTTPS POST with the project's public key. TLS is always
// verified (chain and host name), no proxy is ever taken from the
// environment, redirects are not followed, and the whole call is bounded by
// the client's total timeout and by the caller's context.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/cloud/records.h"

namespace sorvane {

// libcurl's process-wide set-up, once, for every client of this program.
void CurlGlobalInit();

// The revocation sentinel: compare with Error::is, never by text.
const Error& ErrRevoked();

constexpr std::chrono::milliseconds kCloudTimeout{15000};
constexpr size_t kCloudReplyLimit = 131072;   // bytes decoded into a reply record
constexpr size_t kCloudDiscardLimit = 4096;   // bytes read when no reply is wanted

// Settings of the HTTPS client. The default client trusts the trust store of
// this build (the system's, unless the build fixed a CA file).
struct CloudClient {
  std::string ca_file;  // PEM bundle of trusted CAs; empty = the system trust store
  std::chrono::milliseconds timeout = kCloudTimeout;
};

// Where a 200 reply goes: decodes the bytes read (at most kCloudReplyLimit;
// the end of those bytes counts as the end of the body).
using CloudReplyDecoder = std::function<Status(std::string_view body)>;

struct Cloud {
  std::string url;         // the Supabase project URL, HTTPS only
  std::string public_key;  // sent as "apikey" on every call
  std::optional<CloudClient> client;

  // One POST of `request` to "<url without trailing slashes>/functions/v1/<function>".
  // `authorization` is sent as the "Authorization" header when not empty.
  Status Call(const ContextPtr& ctx, const std::string& function, const std::string& authorization,
              const json::Json& request, const CloudReplyDecoder& reply = nullptr) const;
  template <class T>
  Status CallInto(const ContextPtr& ctx, const std::string& function, const std::string& authorization,
                  const json::Json& request, T& out) const;

  Result<PairInfo> InspectPair(const ContextPtr& ctx, const std::string& code) const;
  // Registers a fresh device identifier and token with the one-use code and
  // returns the new pairing, with its own browser access key.
  Result<Pairing> ConsumePair(const ContextPtr& ctx, const std::string& code) const;

  // The function URL, or the refusal when the project URL is not usable.
  Result<std::string> FunctionURL(const std::string& function) const;
};

// Parses the first JSON value of a reply body; what follows it is not examined.
Status DecodeCloudReply(std::string_view body, json::Json& out);

template <class T>
Status Cloud::CallInto(const ContextPtr& ctx, const std::string& function, const std::string& authorization,
                       const json::Json& request, T& out) const {
  return Call(ctx, function, authorization, request, [&out](std::string_view body) -> Status {
    json::Json j;
    SORVANE_TRY(DecodeCloudReply(body, j));
    // Members the record does not define are ignored.
    json::DecodeContext dc(false);
    if (!json::Decode(j, out, dc)) return Err(dc.error);
    return {};
  });
}

using CloudCallFn = std::function<Result<PairInfo>(const ContextPtr&, const Pairing&, const json::Json&)>;

// The engine's default device call: "sorvane-device" with the pairing's URL,
// public key and device token.
Result<PairInfo> DefaultCloudCall(const ContextPtr& ctx, const Pairing& pairing, const json::Json& request);
// {"action":"disconnect"} for the pairing's device; the reply is ignored.
Status CloudDisconnect(const ContextPtr& ctx, const Pairing& pairing);

}  // namespace sorvane
