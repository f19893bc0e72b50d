// A history page that runs into its 20-second limit through the real
// server: its reply (the read failure) still reaches the client, although
// the limit equals the server's write deadline.
#include <gtest/gtest.h>

#include <chrono>

#include "fixtures/messages_db.h"
#include "support/engine_fixture.h"

namespace sorvane::messages_page_port_test {
namespace {

using namespace std::chrono_literals;

TEST(MessagesPagePort, APageEndedByItsLimitStillGetsItsReply) {
  testing::TempDir dir;
  // Each statement takes 2.5 seconds once "slow" exists (the stand-in holds
  // back the marker that ends it): a page of a long conversation reaches its
  // 20-second limit before its ninth statement ends.
  Platform platform = Platform::Default();
  platform.sqlite3 = dir / "sqlite3-slow";
  testing::WriteFile(platform.sqlite3,
                     "#!/bin/sh\n"
                     "while IFS= read -r line; do\n"
                     "  case \"$line\" in *sorvane_end*) [ -e '" + dir / "slow" + "' ] && sleep 2.5;; esac\n"
                     "  printf '%s\\n' \"$line\"\n"
                     "done | exec /usr/bin/sqlite3 \"$@\"\n",
                     0755);
  fixtures::MessagesDb db;
  int64_t chat = db.Chat("chat-long");
  for (int i = 0; i < 200; i++) db.Text(chat, "m" + std::to_string(i));
  std::string database = dir / "chat.db";
  ASSERT_EQ(db.Write(database), "");

  testing::EngineFixture f(std::nullopt, platform);
  ASSERT_TRUE(f.service().messages.Enroll(Context::Background(), database).ok());
  ASSERT_TRUE(f.service().messages.AllowChat(Context::Background(), "chat-long").ok());
  testing::ServeThread serve(f.service());
  testing::WriteFile(dir / "slow", "");

  auto start = std::chrono::steady_clock::now();
  auto r = testing::HttpUnix(serve.socket, "GET", "/admin/messages/page?chat=chat-long");
  double took = testing::SecondsSince(start);
  EXPECT_EQ(r.status, 400) << "no reply after " << took << " s";
  EXPECT_EQ(r.body,
            "{\"error\":\"Messages cannot be read. Check the registered database and grant the sorvane Full Disk "
            "Access on this Mac\"}\n");
  EXPECT_GE(took, 19.0) << "the page ended before its limit";
  serve.Stop();
  f.engine().Close();
}

}  // namespace
}  // namespace sorvane::messages_page_port_test
