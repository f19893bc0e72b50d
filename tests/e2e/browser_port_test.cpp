// A real browser on a page of the paired app's origin reads the bridge; the
// same page from another origin is blocked by the browser itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sorvane/engine/store.h"
#include "sorvane/http/http.h"
#include "sorvane/platform/platform.h"
#include "support/fake_cloud.h"
#include "support/testutil.h"

namespace sorvane::browser_port_test {
namespace {

using testing::TempDir;

// Pairs the service with the origin of a small page server, starts it, then loads one page in
// headless Chromium from two origins that lead to the same socket. The page's script calls the
// bridge with the credentials in its own query string and sends the outcome back to its server as
// a /report request. The test waits for that report and compares it with the outcome expected for
// the origin. The browsers start after the bridge has accepted the same credentials, so a blocked
// result points at the origin.
const char* kPage = R"(<!doctype html>
<html><body><script>
const q = new URLSearchParams(location.search);
async function go() {
  let result;
  try {
    // The custom headers make the browser send a preflight first.
    const r = await fetch("http://127.0.0.1:43127/v1/status", {
      headers: {
        "Authorization": "Bearer " + q.get("key"),
        "X-Orlundy-User": q.get("user"),
        "X-Orlundy-Device": q.get("device"),
      },
    });
    const j = await r.json();
    result = "read:" + r.status + ":" + j.paired + ":" + j.device_id;
  } catch (e) {
    result = "blocked:" + e.name;
  }
  await fetch("/report?r=" + encodeURIComponent(result));
}
go();
</script></body></html>
)";

// Serves the page and collects what it reports, over plain HTTP on loopback.
class PageServer {
 public:
  PageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initialiser, so the kernel picks a free one; getsockname
    // reads it back for the test's origins.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body, when mu_ and reports_ are already constructed although they are
    // declared after thread_.
    thread_ = std::thread([this] { Loop(); });
  }
  ~PageServer() {
    // Shutting down the listening socket wakes the blocked accept4 with an error, which ends Loop.
    // The descriptor is closed after the join, so its number cannot be reused while Loop still
    // holds it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so the test can index it while Loop appends.
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }

 private:
  void Loop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Connections are handled one at a time. A browser may open one and send nothing, and
      // without this timeout recv would block and the report behind it would never be accepted.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string target;
      auto sp = in.find(' ');
      // For "GET /page.html?key=k HTTP/1.1" the spaces are at 3 and 20, so 16 characters are taken
      // from index 4. Without a second space substr clamps to the rest.
      if (sp != std::string::npos) target = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
      std::string reply;
      if (target.rfind("/page.html", 0) == 0) {
        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(strlen(kPage)) +
                "\r\nConnection: close\r\n\r\n" + kPage;
      } else if (target.rfind("/report?r=", 0) == 0) {
        std::string v = target.substr(10), out;
        for (size_t i = 0; i < v.size(); i++) {
          // Undoes encodeURIComponent: "read%3A200" becomes "read:200". A percent sign without two
          // characters after it is kept as it stands.
          if (v[i] == '%' && i + 2 < v.size()) {
            out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
            i += 2;
          } else out.push_back(v[i]);
        }
        {
          std::lock_guard<std::mutex> l(mu_);
          reports_.push_back(out);
        }
        reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      } else {
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      // The browser may have gone by now; without MSG_NOSIGNAL the SIGPIPE would end the whole
      // test process.
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

// Headless chromium in a process group of its own, killed as a whole.
class Browser {
 public:
  Browser(const std::string& chromium, const std::string& profile, const std::string& url) {
    std::vector<std::string> args{chromium,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile,
                                  url};
    // Built before the fork because other threads are running, and the child of a threaded process
    // should not allocate before exec. The pointers refer into args, which must stay unchanged
    // until then.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[0], argv.data());
      // Reached when exec fails. _exit skips the exit handlers and stream flushes copied from the
      // test process.
      _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and the destructor's
    // group kill finds it.
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Browser() {
    // After a failed fork pid_ is -1, and kill(-pid_) would signal process 1.
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(RealBrowser, PairedOriginReadsTheBridgeAndAnotherOriginIsBlocked) {
  auto chromium = LookPath("chromium", "/usr/bin:/usr/local/bin:/snap/bin");
  if (!chromium.ok()) GTEST_SKIP() << "chromium is not installed";

  auto certs = testing::SharedTestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().text();
  testing::FakeCloud cloud(certs.value());
  ASSERT_TRUE(cloud.Start().ok());
  PageServer pages;
  const std::string origin = "http://localhost:" + std::to_string(pages.port());
  cloud.AddCode("BROWSER", {"browser-user", origin, "Browser Mac"});

  TempDir tmp;
  const std::string dir = tmp / "state";
  const std::string bin = testing::BinaryPath("orlundy-sorvane-testca");
  testing::ProcOptions o;
  o.input = "APPROVE\n";
  auto paired = testing::RunProgram(
      {bin, "--state-dir", dir, "pair", "--supabase-url", cloud.URL(), "--public-key", cloud.public_key(), "--code",
       "BROWSER"},
      o);
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  Pairing p = *Store(dir).Load()->pairing;

  testing::Background svc({bin, "--state-dir", dir, "serve"});
  ASSERT_TRUE(testing::WaitFor([&] { return http::SocketAnswers(dir + "/control.sock", 200); }));
  // Verified once the bridge itself accepts the paired browser (the fake cloud
  // counts a heartbeat before the service has its answer).
  const std::map<std::string, std::string> paired_headers = {{"Origin", p.origin},
                                                             {"X-Orlundy-User", p.user_id},
                                                             {"X-Orlundy-Device", p.device_id},
                                                             {"Authorization", "Bearer " + p.bridge_key}};
  ASSERT_TRUE(testing::WaitFor(
      [&] { return testing::HttpTcp(http::kBridgePort, "GET", "/v1/status", paired_headers).status == 200; }));

  const std::string query = "/page.html?key=" + p.bridge_key + "&user=" + p.user_id + "&device=" + p.device_id;
  struct Case {
    std::string page_origin;
    std::string want;
  } cases[] = {
      {origin, "read:200:true:" + p.device_id},
      {"http://127.0.0.1:" + std::to_string(pages.port()), "blocked:TypeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page_origin);
    // Taken before the browser starts, so the new report lands at this index: 0 for the first
    // case, 1 for the second.
    size_t seen = pages.Reports().size();
    TempDir profile;
    Browser browser(chromium.value(), profile.path(), c.page_origin + query);
    ASSERT_TRUE(testing::WaitFor([&] { return pages.Reports().size() > seen; }, std::chrono::seconds(90)))
        << "the page never reported";
    EXPECT_EQ(pages.Reports()[seen], c.want);
  }
  svc.Signal(SIGTERM);
  svc.Wait(std::chrono::seconds(10));
}

}  // namespace
}  // namespace sorvane::browser_port_test
