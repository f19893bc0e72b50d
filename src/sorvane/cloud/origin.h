#pragma once
// The paired app's origin and the browser's access key as the bridge sees them.
#include <string>

namespace sorvane {

// An absolute http(s) origin with a host and nothing after it; plain http only
// for localhost and 127.0.0.1.
bool ValidOrigin(const std::string& origin);
// The access key carried by an Authorization header value.
std::string BearerKey(const std::string& authorization);

}  // namespace sorvane
