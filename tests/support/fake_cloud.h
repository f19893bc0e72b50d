#pragma once
// A stand-in for the paired app's cloud back end: a real HTTPS server on
// loopback serving the two functions under "/functions/v1/", with a test CA
// and leaf certificate made by the openssl program during the test run.
//
// By default it behaves like the back end: one-use pairing codes, devices
// that prove themselves with "Device <token>", heartbeats that repeat the
// device's binding, and revocation (403 afterwards). Tests can replace any
// answer (status, body, delay, extra bytes) through an override.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/core/json.h"
#include "sorvane/core/result.h"

namespace sorvane::testing {

struct TestCerts {
  std::string dir;
  std::string ca_cert;     // the test CA (PEM)
  std::string leaf_cert;   // for 127.0.0.1 and localhost, signed by the CA
  std::string leaf_key;
  std::string wrong_cert;  // signed by the CA, but for another host name only
  std::string wrong_key;
};

// Makes a fresh CA and leaves in `dir` with the openssl program.
Result<TestCerts> MakeTestCerts(const std::string& dir);
// The set at the fixed folder that the test build of the executable trusts
// (made once, under a file lock, and remade when old).
Result<TestCerts> SharedTestCerts();
std::string SharedTestCADir();

struct FakeRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  json::Json json;  // the parsed body (null when it did not parse)
  std::string function() const;  // "sorvane-pair", "sorvane-device" or ""
  std::string action() const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the status line
  size_t filler = 0;                   // white space sent after `body`
};

class FakeCloud {
 public:
  explicit FakeCloud(TestCerts certs, std::string public_key = "sb_publishable_test");
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Listens on 127.0.0.1 (an ephemeral port) with the leaf certificate, or
  // the certificate for another host when `wrong_host` is set.
  Status Start(bool wrong_host = false);
  void Stop();
  std::string URL() const;  // https://127.0.0.1:PORT
  int port() const { return port_; }
  const std::string& public_key() const { return public_key_; }

  struct Account {
    std::string user_id;
    std::string origin;
    std::string label;
  };
  // A one-use pairing code.
  void AddCode(const std::string& code, const Account& account);
  // Cloud-side revocation: the device's later calls are answered 403.
  void Revoke(const std::string& device_id);
  bool Known(const std::string& device_id);
  bool Revoked(const std::string& device_id);
  // Replaces answers while set; returning nullopt lets the normal answer through.
  void SetOverride(std::function<std::optional<FakeReply>(const FakeRequest&)> fn);

  std::vector<FakeRequest> Requests();
  size_t Count(const std::string& function, const std::string& action);
  int Connections() const { return connections_.load(); }
  // Bytes of the last reply that could not be delivered because the client
  // had gone (0 when the whole reply was written).
  size_t LastUndelivered();

 private:
  struct Device {
    Account account;
    std::string token;
    bool revoked = false;
  };
  void AcceptLoop();
  void Serve(int fd);
  FakeReply Answer(const FakeRequest& r);

  TestCerts certs_;
  std::string public_key_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;
  std::thread acceptor_;
  std::atomic<int> connections_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<FakeRequest> requests_;
  std::map<std::string, Account> codes_;
  std::map<std::string, Device> devices_;
  std::function<std::optional<FakeReply>(const FakeRequest&)> override_;
  size_t last_undelivered_ = 0;
};

}  // namespace sorvane::testing
