// What the command line's admin client puts on the wire, seen by a stand-in
// service on the control socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "cli/cli.h"
#include "support/testutil.h"

namespace sorvane {
namespace {

// Accepts one connection on DIR/control.sock, keeps the request head and
// answers 200 with an empty object.
class OneShotService {
 public:
  explicit OneShotService(const std::string& dir) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/control.sock";
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n{}\n";
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
  }
  ~OneShotService() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_.substr(0, head_.find("\r\n\r\n") + 2);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string head_;
};

TEST(AdminClient, ContentTypeOnlyWithABody) {
  struct Case {
    std::string name;
    bool with_body;
    std::string want_type;  // empty: no content type at all
  } cases[] = {
      {"no body", false, ""},
      {"body", true, "Content-Type: application/json\r\n"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    OneShotService svc(d.path());
    json::Json req = json::Json::object({{"id", "x"}});
    cli::CallOptions o;
    if (c.with_body) o.request = &req;
    auto st = cli::Call(d.path(), "POST", "rotate-key", o);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text();
    std::string head = svc.Head();
    EXPECT_EQ(head.rfind("POST /admin/rotate-key HTTP/1.1\r\n", 0), 0u) << head;
    if (c.want_type.empty()) EXPECT_EQ(head.find("Content-Type"), std::string::npos) << c.name << "\n" << head;
    else EXPECT_NE(head.find(c.want_type), std::string::npos) << c.name << "\n" << head;
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  }
}

}  // namespace
}  // namespace sorvane
