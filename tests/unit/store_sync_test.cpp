// Flushes that fail. This program replaces the C library's fsync with one
// that fails on demand, so it holds nothing else.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "sorvane/engine/store.h"
#include "support/testutil.h"

namespace {
std::atomic<bool> g_fail_folder{false};
std::atomic<bool> g_fail_file{false};
}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    bool folder = S_ISDIR(st.st_mode);
    if ((folder && g_fail_folder) || (!folder && g_fail_file)) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace sorvane {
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

}  // namespace
}  // namespace sorvane
