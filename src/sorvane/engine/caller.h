#pragma once
// Who asks: the browser's caller record as the bridge hands it to operations.
#include <string>
#include <vector>

namespace sorvane {

// The browser caller of a bridge request. Never written anywhere.
struct HealthCaller {
  std::string owner_id;
  std::string device_id;
  std::string origin;
  std::string access_key;
};
// Empty for the admin API, one caller for the bridge.
using Callers = std::vector<HealthCaller>;

// What the bridge authorization needs to know about one request.
struct BridgeRequestInfo {
  std::string host;
  bool loopback_peer = false;
  std::string origin;
  std::string user;
  std::string device;
  std::string authorization;
  bool preflight = false;
};

}  // namespace sorvane
