#include "support/fake_cloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "sorvane/platform/platform.h"
#include "support/testutil.h"

namespace sorvane::testing {
namespace {

const char* kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Sorvane Test
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[v3_leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[v3_wrong]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:cloud.wrong.invalid
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

Status Openssl(const std::vector<std::string>& args) {
  auto prog = LookPath("openssl");
  if (!prog.ok()) return prog.error();
  std::vector<std::string> argv{prog.value()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(argv);
  if (r.exit_code != 0) return Err("openssl " + args[0] + " failed: " + r.err);
  return {};
}

Status MakeLeaf(const std::string& dir, const std::string& name, const std::string& section) {
  const std::string cfg = dir + "/openssl.cnf";
  auto st = Openssl({"req", "-new", "-config", cfg, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj",
                     "/CN=" + name});
  if (!st.ok()) return st;
  return Openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                  dir + "/ca.key", "-set_serial", std::to_string(time(nullptr)) + std::to_string(getpid()), "-out",
                  dir + "/" + name + ".pem", "-days", "30", "-extfile", cfg, "-extensions", section});
}

TestCerts CertPaths(const std::string& dir) {
  return TestCerts{dir, dir + "/ca.pem", dir + "/leaf.pem", dir + "/leaf.key", dir + "/wrong.pem", dir + "/wrong.key"};
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ReplyJSON(const json::Json& j) { return j.dump(); }

}  // namespace

Result<TestCerts> MakeTestCerts(const std::string& dir) {
  mkdir(dir.c_str(), 0700);
  WriteFile(dir + "/openssl.cnf", kOpensslConfig);
  auto st = Openssl({"req", "-x509", "-config", dir + "/openssl.cnf", "-extensions", "v3_ca", "-newkey", "ec",
                     "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/ca.key", "-out",
                     dir + "/ca.pem", "-days", "30", "-subj", "/CN=Sorvane Test CA"});
  if (!st.ok()) return st.error();
  st = MakeLeaf(dir, "leaf", "v3_leaf");
  if (!st.ok()) return st.error();
  st = MakeLeaf(dir, "wrong", "v3_wrong");
  if (!st.ok()) return st.error();
  return CertPaths(dir);
}

std::string SharedTestCADir() { return std::string(SORVANE_BINARY_DIR) + "/test-ca"; }

Result<TestCerts> SharedTestCerts() {
  // Test programs run in parallel: one makes the set, the others wait on the
  // lock and then use it. A set older than a week is replaced, well before
  // its 30 days run out.
  const std::string dir = SharedTestCADir();
  const std::string lock_path = std::string(SORVANE_BINARY_DIR) + "/test-ca.lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Err("cannot open " + lock_path);
  flock(lock, LOCK_EX);
  struct stat st {};
  bool fresh = stat((dir + "/wrong.pem").c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 7 * 24 * 3600;
  Result<TestCerts> out = CertPaths(dir);
  if (!fresh) {
    // Made aside and moved into place, so a reader never sees half a set.
    std::string tmp = dir + ".new." + std::to_string(getpid());
    auto made = MakeTestCerts(tmp);
    if (!made.ok()) {
      out = made.error();
    } else {
      std::string old = dir + ".old." + std::to_string(getpid());
      rename(dir.c_str(), old.c_str());
      if (rename(tmp.c_str(), dir.c_str()) != 0) out = Err("cannot move the test CA into place");
      RunProgram({"/bin/rm", "-rf", old, tmp});
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  return out;
}

std::string FakeRequest::function() const {
  const std::string prefix = "/functions/v1/";
  if (path.rfind(prefix, 0) != 0) return "";
  return path.substr(prefix.size());
}

std::string FakeRequest::action() const {
  if (json.is_object() && json.contains("action") && json["action"].is_string()) return json["action"];
  return "";
}

FakeCloud::FakeCloud(TestCerts certs, std::string public_key)
    : certs_(std::move(certs)), public_key_(std::move(public_key)) {}

FakeCloud::~FakeCloud() { Stop(); }

Status FakeCloud::Start(bool wrong_host) {
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Err("SSL_CTX_new failed");
  const std::string& cert = wrong_host ? certs_.wrong_cert : certs_.leaf_cert;
  const std::string& key = wrong_host ? certs_.wrong_key : certs_.leaf_key;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return Err("cannot load the fake cloud's certificate");
  }
  ssl_ctx_ = ctx;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0)
    return Err("fake cloud cannot listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void FakeCloud::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

std::string FakeCloud::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeCloud::AddCode(const std::string& code, const Account& account) {
  std::lock_guard<std::mutex> l(mu_);
  codes_[code] = account;
}

void FakeCloud::Revoke(const std::string& device_id) {
  std::lock_guard<std::mutex> l(mu_);
  devices_[device_id].revoked = true;
}

bool FakeCloud::Known(const std::string& device_id) {
  std::lock_guard<std::mutex> l(mu_);
  return devices_.count(device_id) > 0;
}

bool FakeCloud::Revoked(const std::string& device_id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = devices_.find(device_id);
  return it != devices_.end() && it->second.revoked;
}

void FakeCloud::SetOverride(std::function<std::optional<FakeReply>(const FakeRequest&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  override_ = std::move(fn);
}

std::vector<FakeRequest> FakeCloud::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t FakeCloud::Count(const std::string& function, const std::string& action) {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.function() == function && r.action() == action;
  return n;
}

size_t FakeCloud::LastUndelivered() {
  std::lock_guard<std::mutex> l(mu_);
  return last_undelivered_;
}

void FakeCloud::AcceptLoop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    connections_++;
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

FakeReply FakeCloud::Answer(const FakeRequest& r) {
  auto error = [](int status, const std::string& text) {
    return FakeReply{status, ReplyJSON({{"error", text}}), {}, {}, 0};
  };
  if (r.method != "POST") return error(405, "method not allowed");
  if (r.headers.count("apikey") == 0 || r.headers.at("apikey") != public_key_) return error(401, "invalid api key");
  if (r.headers.count("content-type") == 0 || r.headers.at("content-type") != "application/json")
    return error(400, "json required");
  if (!r.json.is_object()) return error(400, "invalid body");
  const std::string fn = r.function();
  const std::string action = r.action();
  auto str = [&](const char* key) -> std::string {
    return r.json.contains(key) && r.json[key].is_string() ? r.json[key].get<std::string>() : "";
  };
  if (fn == "sorvane-pair") {
    // Pairing never carries a device credential.
    if (r.headers.count("authorization")) return error(400, "unexpected authorization");
    auto it = codes_.find(str("code"));
    if (it == codes_.end()) return error(400, "invalid or used code");
    const Account acc = it->second;
    json::Json reply = {{"user_id", acc.user_id}, {"app_origin", acc.origin}, {"label", acc.label},
                        {"expires_at", "2099-01-01T00:00:00Z"}};
    if (action == "inspect") {
      reply["device_id"] = "";
      return FakeReply{200, ReplyJSON(reply), {}, {}, 0};
    }
    if (action == "consume") {
      std::string id = str("device_id"), token = str("device_token");
      if (id.empty() || token.size() != 64) return error(400, "device identity required");
      codes_.erase(it);
      devices_[id] = Device{acc, token, false};
      reply["device_id"] = id;
      return FakeReply{200, ReplyJSON(reply), {}, {}, 0};
    }
    return error(400, "unknown action");
  }
  if (fn == "sorvane-device") {
    auto dev = devices_.find(str("device_id"));
    std::string auth = r.headers.count("authorization") ? r.headers.at("authorization") : "";
    if (dev == devices_.end() || dev->second.token.empty() || auth != "Device " + dev->second.token)
      return error(401, "unknown device");
    if (dev->second.revoked) return error(403, "device revoked");
    if (action == "heartbeat") {
      const Account& acc = dev->second.account;
      json::Json reply = {{"device_id", dev->first}, {"user_id", acc.user_id}, {"app_origin", acc.origin},
                          {"label", acc.label}, {"server_time", "2026-01-01T00:00:00Z"}};
      return FakeReply{200, ReplyJSON(reply), {}, {}, 0};
    }
    if (action == "disconnect") {
      dev->second.revoked = true;
      return FakeReply{200, ReplyJSON({{"revoked", true}}), {}, {}, 0};
    }
    return error(400, "unknown action");
  }
  return error(404, "function not found");
}

void FakeCloud::Serve(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_free(ssl);
    std::lock_guard<std::mutex> l(mu_);
    open_fds_.erase(fd);
    close(fd);
  };
  if (SSL_accept(ssl) != 1) return finish();

  std::string in;
  char buf[16384];
  size_t header_end = std::string::npos;
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos && in.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    in.append(buf, static_cast<size_t>(n));
  }
  if (header_end == std::string::npos) return finish();
  FakeRequest req;
  std::string head = in.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string start = head.substr(0, line_end);
  auto sp1 = start.find(' '), sp2 = start.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return finish();
  req.method = start.substr(0, sp1);
  req.path = start.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.headers.emplace(Lower(line.substr(0, colon)), v);
    }
    pos = e + 2;
  }
  size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  req.body = in.substr(header_end + 4);
  while (req.body.size() < want) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    req.body.append(buf, static_cast<size_t>(n));
  }
  try {
    req.json = json::Json::parse(req.body);
  } catch (...) {
    req.json = nullptr;
  }

  FakeReply rep;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(req);
    std::optional<FakeReply> o;
    if (override_) o = override_(req);
    rep = o ? *o : Answer(req);
  }
  if (rep.delay.count() > 0) {
    std::unique_lock<std::mutex> l(mu_);
    if (cv_.wait_for(l, rep.delay, [this] { return stopping_; })) {
      l.unlock();
      return finish();
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " Fake\r\n";
  bool has_type = false;
  for (const auto& [k, v] : rep.headers) {
    out += k + ": " + v + "\r\n";
    has_type = has_type || Lower(k) == "content-type";
  }
  if (!has_type) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(rep.body.size() + rep.filler) + "\r\nConnection: close\r\n\r\n";
  out += rep.body;
  size_t total = out.size() + rep.filler;
  size_t sent = 0;
  bool failed = false;
  auto send_all = [&](const char* p, size_t n) {
    while (n > 0 && !failed) {
      int w = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 16)));
      if (w <= 0) {
        failed = true;
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
      sent += static_cast<size_t>(w);
    }
  };
  send_all(out.data(), out.size());
  std::string spaces(1 << 16, ' ');
  for (size_t left = rep.filler; left > 0 && !failed;) {
    size_t n = std::min(left, spaces.size());
    send_all(spaces.data(), n);
    left -= n;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    last_undelivered_ = total - sent;
  }
  if (!failed) SSL_shutdown(ssl);
  finish();
}

}  // namespace sorvane::testing
