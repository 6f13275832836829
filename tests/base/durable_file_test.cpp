#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/durable_file.h"
#include "base/user_defaults.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quibex-base-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using DurableFile = TempDir;

TEST_F(DurableFile, ReplacesWholeFileAndLeavesNoTemporary) {
  fs::path f = dir_ / "sub" / "state.json";
  ASSERT_TRUE(writeFileDurably(f, "old"));
  ASSERT_TRUE(writeFileDurably(f, "new content"));
  EXPECT_EQ(readFile(f), "new content");
  int entries = 0;
  for (auto& e : fs::directory_iterator(f.parent_path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(DurableFile, KeepsModeOfExistingFileAndFailsCleanly) {
  fs::path f = dir_ / "secret";
  ASSERT_TRUE(writeFileDurably(f, "a", 0600));
  ASSERT_TRUE(writeFileDurably(f, "b"));
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder in place of the target: the rename fails, nothing is left behind.
  fs::create_directories(dir_ / "isdir" / "x");
  auto r = writeFileDurably(dir_ / "isdir", "z");
  EXPECT_FALSE(r);
  EXPECT_EQ(readFile(dir_ / "isdir"), std::nullopt);
}

TEST_F(DurableFile, AppendsAndCreates) {
  fs::path f = dir_ / "log";
  ASSERT_TRUE(appendDurably(f, "a\n"));
  ASSERT_TRUE(appendDurably(f, "b\n"));
  EXPECT_EQ(readFile(f), "a\nb\n");
}

using Defaults = TempDir;

TEST_F(Defaults, PersistsKeysAcrossInstancesAndKeepsOthers) {
  fs::path f = dir_ / "quibex" / "defaults.json";
  UserDefaults a(f), b(f);
  ASSERT_TRUE(a.set("k1", "v1"));
  ASSERT_TRUE(b.set("k2", 2));
  EXPECT_EQ(a.getString("k1"), "v1");
  EXPECT_EQ(a.get("k2"), Json(2));
  ASSERT_TRUE(a.remove("k1"));
  EXPECT_EQ(b.get("k1"), std::nullopt);
}

TEST_F(Defaults, MovesACorruptFileAsideInsteadOfLosingIt) {
  fs::path f = dir_ / "defaults.json";
  ASSERT_TRUE(writeFileDurably(f, "{not json"));
  UserDefaults d(f);
  EXPECT_EQ(d.get("x"), std::nullopt);
  ASSERT_TRUE(d.set("x", true));
  EXPECT_EQ(readFile(f.string() + ".corrupt"), "{not json");
  EXPECT_EQ(d.get("x"), Json(true));
}

}  // namespace
}  // namespace quibex
