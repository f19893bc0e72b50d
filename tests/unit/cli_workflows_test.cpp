// approve-worktree and approve-recipe against a stand-in service on the
// control socket: the usage text, and a review without a text fingerprint.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "support/testutil.h"

namespace sorvane::cli_workflows_test {
namespace {

// Answers one request on DIR/control.sock with 200 and `body`, and keeps the
// request line.
class OneReview {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect at
  // once without waiting for the thread to reach accept.
  OneReview(const std::string& dir, const std::string& body) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/control.sock";
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    // The thread takes its own copy of body, since the argument may be gone by the time a client
    // connects.
    thread_ = std::thread([this, body] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A read may return part of the head, so it loops until the blank line that ends it. A body
      // is not waited for, which suits the GET requests here.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      line_ = head.substr(0, head.find("\r\n"));
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
  }
  // The join comes before the close because the thread still uses the socket. It waits in accept
  // until a client has connected, so a test must make one connection.
  ~OneReview() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // Joining first makes line_ complete and readable without a lock. A second call finds the thread
  // already joined and returns the same text.
  std::string Line() {
    if (thread_.joinable()) thread_.join();
    return line_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string line_;
};

const char* kUsage = "usage: approve-worktree REQUEST_ID or approve-recipe RECIPE_ID";

TEST(WorkflowCommands, UsageNeedsExactlyOneIdentifier) {
  for (const char* word : {"approve-worktree", "approve-recipe"}) {
    // No identifier and two identifiers, the counts on either side of the one that is accepted.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"a", "b"}}) {
      std::istringstream in;
      std::ostringstream out, err;
      cli::Env env{"", &in, &out, &err};
      std::vector<std::string> args{"--state-dir", "/nonexistent", word};
      args.insert(args.end(), extra.begin(), extra.end());
      auto st = cli::Run(args, env);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), kUsage) << word;
    }
  }
}

// The review is printed, then refused before the question: nothing is read
// from the owner and nothing is approved.
TEST(WorkflowCommands, ReviewWithoutATextFingerprint) {
  // The fingerprint is absent, a number, null, and looked for in a review that is not an object.
  struct Case {
    std::string word, path, review;
  } cases[] = {
      {"approve-worktree", "worktrees", R"({"request":{"id":"x"}})"},
      {"approve-worktree", "worktrees", R"({"fingerprint":7})"},
      {"approve-recipe", "recipes", R"({"fingerprint":null})"},
      {"approve-recipe", "recipes", "[]"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    OneReview svc(d.path(), c.review);
    std::istringstream in("APPROVE\n");
    std::ostringstream out, err;
    cli::Env env{"", &in, &out, &err};
    auto st = cli::Run({"--state-dir", d.path(), c.word, "id/../x"}, env);
    ASSERT_FALSE(st.ok()) << c.review;
    EXPECT_EQ(st.error().text(), "approval fingerprint unavailable") << c.review;
    // The slashes in "id/../x" become %2F, so the dots cannot climb out of the admin path.
    EXPECT_EQ(svc.Line(), "GET /admin/" + c.path + "/id%2F..%2Fx HTTP/1.1") << "one path segment";
    EXPECT_EQ(out.str(), json::Indent(json::Marshal(json::Json::parse(c.review))) + "\n") << "the review is shown";
    EXPECT_EQ(err.str(), "") << "the owner is not asked";
    // Position 0 means the waiting "APPROVE" was left unread.
    EXPECT_EQ(in.tellg(), 0);
  }
}

}  // namespace
}  // namespace sorvane::cli_workflows_test
