#include "sorvane/cloud/cloud.h"

namespace sorvane {

const Error& ErrRevoked() {
  static const ErrorTag tag{"revoked"};
  static const Error err("device credential revoked or pairing expired", &tag);
  return err;
}

// Until the HTTPS client exists every cloud call is unavailable.
Result<PairInfo> DefaultCloudCall(const ContextPtr&, const Pairing&, const json::Json&) {
  return Err("cloud verification unavailable");
}

Status CloudDisconnect(const ContextPtr&, const Pairing&) { return Err("cloud verification unavailable"); }

}  // namespace sorvane
