#pragma once
// The pairing of this Mac with the paired app, and the reply record of both
// cloud functions.
#include <string>

#include "sorvane/core/json.h"
#include "sorvane/core/time.h"

namespace sorvane {

// How long a browser access key is valid after pairing or rotation.
constexpr int64_t kBridgeKeyLifetime = 12 * kHour;

struct Pairing {
  std::string device_id;
  std::string user_id;
  std::string origin;
  std::string label;
  std::string cloud_url;
  std::string public_key;
  std::string device_token;
  std::string bridge_key;
  Time bridge_expires;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("device_id", s.device_id);
    v("user_id", s.user_id);
    v("app_origin", s.origin);
    v("label", s.label);
    v("cloud_url", s.cloud_url);
    v("public_key", s.public_key);
    v("device_token", s.device_token);
    v("bridge_key", s.bridge_key);
    v("bridge_expires_at", s.bridge_expires);
  }
};

struct PairInfo {
  std::string device_id;
  std::string user_id;
  std::string origin;
  std::string label;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("device_id", s.device_id);
    v("user_id", s.user_id);
    v("app_origin", s.origin);
    v("label", s.label);
  }
};

}  // namespace sorvane
