#pragma once
// The real executable as the paired browser meets it: a fake cloud over TLS,
// a device paired with `pair`, the fake agents on the service's search path
// and a working folder for projects.
#include <memory>
#include <string>
#include <vector>

#include "sorvane/core/json.h"
#include "sorvane/engine/state.h"
#include "support/fake_cloud.h"
#include "support/testutil.h"

namespace sorvane::testing {

class PairedService {
 public:
  // `code` is the pairing code the fake cloud accepts for `user`; `env`
  // (NAME=VALUE) is added to the service's environment.
  PairedService(const std::string& code, const std::string& user, const std::vector<std::string>& env = {});
  ~PairedService();
  PairedService(const PairedService&) = delete;
  PairedService& operator=(const PairedService&) = delete;

  // The service build that trusts the tests' certificate authority.
  static std::string Bin();
  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }
  const std::string& tmp() const { return tmp_.path(); }
  const Pairing& pairing() const { return pairing_; }
  Background& service() { return *svc_; }
  // The browser key the bridge requests carry (the paired one by default).
  void UseKey(const std::string& key) { key_ = key; }

  ProcResult Cli(const std::vector<std::string>& args, const std::string& input = "");

  struct Reply {
    int status = 0;
    json::Json body;
  };
  // A request of the paired app's browser on the bridge.
  Reply Bridge(const std::string& method, const std::string& target, const std::string& body = "");

 private:
  TempDir tmp_;
  std::unique_ptr<FakeCloud> cloud_;
  std::string dir_, root_, key_;
  Pairing pairing_;
  std::unique_ptr<Background> svc_;
  bool ready_ = false;
};

}  // namespace sorvane::testing
