#include "sorvane/cloud/origin.h"

#include <cctype>

namespace sorvane {
namespace {

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

bool ValidOrigin(const std::string& origin) {
  // Scheme: a letter, then letters, digits, "+", "-" or ".".
  auto colon = origin.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; i++) {
    char c = static_cast<char>(tolower(static_cast<unsigned char>(origin[i])));
    bool ok = IsLowerAlpha(c) || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    scheme.push_back(c);
  }
  std::string rest = origin.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return false;
  std::string authority = rest.substr(2);
  // Origins have no path, query or fragment; the bare "?" or "#" counts too.
  if (authority.find_first_of("/?#") != std::string::npos) return false;
  if (authority.find('@') != std::string::npos) return false;
  for (unsigned char c : authority)
    if (c <= 0x20 || c == 0x7f) return false;
  std::string host = authority;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    host = host.substr(1, close - 1);
  } else {
    auto c = host.rfind(':');
    if (c != std::string::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
      if (host.find(':') != std::string::npos) return false;
    }
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme == "http") return host == "localhost" || host == "127.0.0.1";
  return false;
}

std::string BearerKey(const std::string& h) {
  if (h.size() > 6 && h.rfind("Bearer ", 0) == 0) return h.substr(7);
  return h;
}

}  // namespace sorvane
