// Flushes that fail or wait. This program replaces the C library's fsync
// with one that fails or holds on demand, so it holds nothing else.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sorvane/engine/engine.h"
#include "sorvane/engine/store.h"
#include "support/testutil.h"

namespace {
std::atomic<bool> g_fail_folder{false};
std::atomic<bool> g_fail_file{false};
std::atomic<int> g_file_flushes{0};

// While closed, flushes of files wait here (the disk is slow).
struct FlushGate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int waiting = 0;
  void Pass() {
    std::unique_lock<std::mutex> l(mu);
    waiting++;
    cv.notify_all();
    cv.wait(l, [&] { return !closed; });
    waiting--;
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    closed = false;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return waiting >= n; });
  }
};
FlushGate g_gate;
}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    bool folder = S_ISDIR(st.st_mode);
    if ((folder && g_fail_folder) || (!folder && g_fail_file)) {
      errno = EIO;
      return -1;
    }
    if (!folder) {
      g_file_flushes++;
      g_gate.Pass();
    }
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace sorvane::store_sync_test {
namespace {

State WithOwner(const std::string& owner) {
  State s = DefaultState();
  s.owner_id = owner;
  return s;
}

// Once the new file has replaced the old one, the save has happened: a
// failing flush of the folder must not report the change as lost.
TEST(StoreSync, AFailedFolderFlushAfterTheRenameIsNoFailedSave) {
  testing::TempDir tmp;
  Store store(tmp.path());
  ASSERT_TRUE(store.Save(WithOwner("before")).ok());
  g_fail_folder = true;
  auto st = store.Save(WithOwner("after"));
  g_fail_folder = false;
  EXPECT_TRUE(st.ok()) << st.error().text();
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->owner_id, "after");
}

// Before the rename a failed flush still fails the save and leaves the old
// file in place.
TEST(StoreSync, AFailedFileFlushFailsTheSaveAndKeepsTheOldFile) {
  testing::TempDir tmp;
  Store store(tmp.path());
  ASSERT_TRUE(store.Save(WithOwner("before")).ok());
  g_fail_file = true;
  auto st = store.Save(WithOwner("after"));
  g_fail_file = false;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("sync ", 0), 0u) << st.error().text();
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->owner_id, "before");
  EXPECT_EQ(std::filesystem::directory_iterator(tmp.path())->path().filename(), "state.json");
}

std::string OwnerOnDisk(const std::string& dir) {
  auto loaded = Store(dir).Load();
  return loaded.ok() ? loaded->owner_id : "(" + loaded.error().text() + ")";
}

// A save holds the engine lock while it encodes only: the write waits for
// the disk without it. The caller is answered once its change is on disk,
// and a save made meanwhile is written after, never before, the earlier one.
TEST(EngineSave, TheLockIsFreeWhileTheDiskWritesAndCallersWaitForIt) {
  testing::TempDir tmp;
  auto engine = Engine::New(Store(tmp.path()));
  ASSERT_TRUE(engine.ok());
  Engine& e = *engine.value();
  g_gate.Close();
  std::atomic<bool> first_done{false}, second_done{false};
  sorvane::Status first, second;
  std::thread a([&] {
    auto l = e.Lock();
    l.state().owner_id = "first";
    first = l.Save();
    first_done = true;
  });
  EXPECT_TRUE(g_gate.WaitFor(1));
  std::thread b([&] {
    auto l = e.Lock();  // free while the first write waits
    EXPECT_EQ(l.state().owner_id, "first");
    l.state().owner_id = "second";
    second = l.Save();
    second_done = true;
  });
  // The second save has encoded and waits for the write in progress; nobody
  // has been answered, and the file still holds neither change.
  EXPECT_TRUE(testing::WaitFor([&] { return e.Snapshot().owner_id == "second"; }));
  EXPECT_FALSE(first_done);
  EXPECT_FALSE(second_done);
  EXPECT_EQ(OwnerOnDisk(tmp.path()), "");
  g_gate.Open();
  a.join();
  b.join();
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(OwnerOnDisk(tmp.path()), "second");
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A start that recovers nothing finds the file holding the state byte for
// byte: it is flushed, not written again. A start that recovers something
// writes it before serving.
TEST(EngineSave, AStartWritesTheFileOnlyWhenItRecoveredSomething) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/state.json";
  ASSERT_TRUE(Engine::New(Store(tmp.path())).ok());  // no file yet: written
  const ino_t first = Inode(path);
  ASSERT_NE(first, 0u);
  const int flushes = g_file_flushes;
  {
    auto again = Engine::New(Store(tmp.path()));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(Inode(path), first);
    EXPECT_GT(g_file_flushes, flushes);
    // The kept file is what the next save starts from.
    auto l = again.value()->Lock();
    l.state().owner_id = "next";
    ASSERT_TRUE(l.Save().ok());
  }
  EXPECT_NE(Inode(path), first);
  EXPECT_EQ(OwnerOnDisk(tmp.path()), "next");

  State queued = Store(tmp.path()).Load().value();
  sorvane::Run r;
  r.id = "queued-run";
  r.state = "queued";
  queued.runs.push_back(r);
  ASSERT_TRUE(Store(tmp.path()).Save(queued).ok());
  const ino_t before = Inode(path);
  ASSERT_TRUE(Engine::New(Store(tmp.path())).ok());
  EXPECT_NE(Inode(path), before);
  auto loaded = Store(tmp.path()).Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(FindRun(loaded.value(), "queued-run")->state, "interrupted");
}

// A write that fails keeps the change in memory and returns the system's
// error; the next save writes it.
TEST(EngineSave, AFailedWriteKeepsTheChangeForTheNextSave) {
  testing::TempDir tmp;
  auto engine = Engine::New(Store(tmp.path()));
  ASSERT_TRUE(engine.ok());
  Engine& e = *engine.value();
  g_fail_file = true;
  sorvane::Status st;
  {
    auto l = e.Lock();
    l.state().owner_id = "kept";
    st = l.Save();
  }
  g_fail_file = false;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("sync ", 0), 0u) << st.error().text();
  EXPECT_EQ(e.Snapshot().owner_id, "kept");
  EXPECT_EQ(OwnerOnDisk(tmp.path()), "");
  {
    auto l = e.Lock();
    l.state().settings.concurrency = 2;
    ASSERT_TRUE(l.Save().ok());
  }
  EXPECT_EQ(OwnerOnDisk(tmp.path()), "kept");
}

// Many callers saving at once: each finds its change on disk when it is
// answered, and nothing is lost.
TEST(EngineSave, EveryCallerFindsItsChangeOnDiskWhenAnswered) {
  testing::TempDir tmp;
  auto engine = Engine::New(Store(tmp.path()));
  ASSERT_TRUE(engine.ok());
  Engine& e = *engine.value();
  constexpr int kThreads = 6, kEach = 8;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        const std::string alias = "p" + std::to_string(t) + "-" + std::to_string(i);
        {
          auto l = e.Lock();
          l.state().projects.push_back(Project{alias, alias, "/Users/me/" + alias});
          if (!l.Save().ok()) missing++;
        }
        auto loaded = Store(tmp.path()).Load();
        if (!loaded.ok() || !FindProject(loaded.value(), alias)) missing++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing, 0);
  auto loaded = Store(tmp.path()).Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->projects.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace sorvane::store_sync_test
