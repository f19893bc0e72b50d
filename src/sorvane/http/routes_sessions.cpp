#include "sorvane/http/http.h"

namespace sorvane::http {

bool RouteSessions(Engine&, const Request&, Response&, Api, const Callers&, const std::vector<std::string>&) {
  return false;
}

}  // namespace sorvane::http
