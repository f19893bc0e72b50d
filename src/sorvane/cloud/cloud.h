#pragma once
// The client for the two cloud functions of the paired app's back end.
#include <functional>
#include <string>

#include "sorvane/core/context.h"
#include "sorvane/core/json.h"
#include "sorvane/core/result.h"
#include "sorvane/core/types.h"

namespace sorvane {

// The revocation sentinel: compare with Error::is, never by text.
const Error& ErrRevoked();

using CloudCallFn = std::function<Result<PairInfo>(const ContextPtr&, const Pairing&, const json::Json&)>;

// The engine's default device call: "sorvane-device" with the pairing's URL,
// public key and device token.
Result<PairInfo> DefaultCloudCall(const ContextPtr& ctx, const Pairing& pairing, const json::Json& request);
// {"action":"disconnect"} for the pairing's device; the reply is ignored.
Status CloudDisconnect(const ContextPtr& ctx, const Pairing& pairing);

}  // namespace sorvane
