// What the command line's admin client puts on the wire, seen by a stand-in
// service on the control socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "support/testutil.h"

namespace sorvane::cli_call_test {
namespace {

// Accepts one connection on DIR/control.sock, keeps the request head and
// answers 200 with `body`.
class OneShotService {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns. The lambda copies `body`, since the thread can outlive the parameter.
  explicit OneShotService(const std::string& dir, const std::string& body = "{}") {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/control.sock";
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    thread_ = std::thread([this, body] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may arrive in pieces. Reading stops once the blank line is in, so a request body
      // is not waited for.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      // The length counts the newline added after the body: "{}" gives 3.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size() + 1) + "\r\nConnection: close\r\n\r\n" + body + "\n";
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
  }
  // Joining waits for accept to return, so a test must make its connection or this blocks. fd_ is
  // closed only after the thread has stopped using it.
  ~OneShotService() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // After the join the thread is done with head_, so no lock is needed. The cut keeps the line end
  // of the last header, so a search for a whole header line matches there too.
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
    // The service takes a single connection, so each case needs a new one.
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

// `sessions approve` shows the review and asks only when the review carries a
// usable fingerprint; otherwise nothing is approved.
TEST(SessionsApprove, ReviewWithoutAUsableFingerprintIsRefusedBeforeTheQuestion) {
  const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // The reviews lack a fingerprint, carry an unusable string, carry a number, and are not an
  // object at all.
  for (const std::string review : {R"({"id":"x"})", R"({"fingerprint":"abc"})", R"({"fingerprint":7})", "[]"}) {
    testing::TempDir d;
    OneShotService svc(d.path(), review);
    // A yes is ready on stdin, so the refusal cannot come from a missing answer to the question.
    std::istringstream in("APPROVE\n");
    std::ostringstream out, err;
    cli::Env env{"", &in, &out, &err};
    auto st = cli::Run({"--state-dir", d.path(), "sessions", "approve", id}, env);
    ASSERT_FALSE(st.ok()) << review;
    EXPECT_EQ(st.error().text(), "selected session review fingerprint is unavailable") << review;
    EXPECT_EQ(svc.Head().rfind("GET /admin/sessions/" + id + " HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(err.str().find("Type APPROVE"), std::string::npos) << review;
    // Reading the line would have moved the position to 8.
    EXPECT_EQ(in.tellg(), 0) << "nothing was read from the owner";
  }
}

// `sources approve` likewise: the review is printed, and one without a usable
// fingerprint stops the command before the question, for both forms.
TEST(SourcesApprove, ReviewWithoutAUsableFingerprintIsRefusedBeforeTheQuestion) {
  // Both forms ask for the review by source name alone; the vault path stays out of the request
  // path.
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } forms[] = {
      {{"sources", "approve", "apple-notes"}, "/admin/sources/apple-notes"},
      {{"sources", "approve", "obsidian", "/vault"}, "/admin/sources/obsidian"},
  };
  for (const auto& form : forms) {
    for (const std::string review : {R"({"source_id":"x"})", R"({"fingerprint":"abc"})", R"({"fingerprint":7})", "[]"}) {
      testing::TempDir d;
      OneShotService svc(d.path(), review);
      std::istringstream in("APPROVE\n");
      std::ostringstream out, err;
      cli::Env env{"", &in, &out, &err};
      std::vector<std::string> args{"--state-dir", d.path()};
      args.insert(args.end(), form.args.begin(), form.args.end());
      auto st = cli::Run(args, env);
      ASSERT_FALSE(st.ok()) << review;
      EXPECT_EQ(st.error().text(), "source review fingerprint is unavailable") << review;
      EXPECT_EQ(svc.Head().rfind("GET " + form.path + " HTTP/1.1\r\n", 0), 0u);
      EXPECT_EQ(err.str().find("Type APPROVE"), std::string::npos) << review;
      // The vault must not be announced either when its review is refused.
      EXPECT_EQ(out.str().find("Selected vault"), std::string::npos) << review;
      EXPECT_EQ(in.tellg(), 0) << "nothing was read from the owner";
    }
  }
}

// `messages allow` shows the conversation's name and participants, which
// other people choose, the way every review shows its texts: bidirectional
// marks, invisible characters and terminal controls come out as escapes.
TEST(MessagesAllow, HiddenCharactersOfTheConversationAreEscaped) {
  const std::string guid = "iMessage;+;chat493817650927374561";
  struct Case {
    std::string name, participants;
    std::string shown_name, shown_participants;
  } cases[] = {
      {"Ann\u200e", "+15550100\u200f", R"("Ann\u200e")", R"("+15550100\u200f")"},
      {"\u061c\u0645\u062d\u0645\u062f", "a@b.c", R"("\u061cمحمد")", R"("a@b.c")"},
      {"Fam\u200bily\u200c\u200d", "x", R"("Fam\u200bily\u200c\u200d")", R"("x")"},
      {"\u2060\u2061\u2062\u2063\u2064", "\ufeff+15550100", R"("\u2060\u2061\u2062\u2063\u2064")",
       R"("\ufeff+15550100")"},
      {"Alice\x1b[2K\u202e", "bob@example.com", R"("Alice\u001b[2K\u202e")", R"("bob@example.com")"},
      {"Café 😀", "", R"("Café 😀")", "(none listed)"},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    json::Json review =
        json::Json::object({{"guid", guid}, {"name", c.name}, {"participants", c.participants}});
    OneShotService svc(d.path(), review.dump());
    // The review is printed before the answer is used, so a "no" is enough to inspect the printout
    // and approves nothing.
    std::istringstream in("no\n");
    std::ostringstream out, err;
    cli::Env env{"", &in, &out, &err};
    auto st = cli::Run({"--state-dir", d.path(), "messages", "allow", guid}, env);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "not approved");
    // Stdout is compared whole, so an unescaped character or an added line fails the test.
    EXPECT_EQ(out.str(), "Conversation: " + guid + "\nName: " + c.shown_name + "\nParticipants: " +
                             c.shown_participants + "\n");
  }
}

}  // namespace
}  // namespace sorvane::cli_call_test
