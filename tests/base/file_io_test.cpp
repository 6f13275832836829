#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/durable_file.h"
#include "base/file_io.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quibex-fileio-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileIo, WriteAllDeliversMoreThanAPipeHoldsAndReportsErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);  // every write call is a short one
  std::string bytes;
  for (int i = 0; bytes.size() < 300'000; ++i) bytes += std::to_string(i) + ",";
  auto reader = std::async(std::launch::async, [fd = fds[0]] {
    std::string got;
    char buf[1000];  // reads smaller than the writes
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  });
  EXPECT_TRUE(writeAll(fds[1], bytes));
  ::close(fds[1]);
  EXPECT_EQ(reader.get(), bytes);
  ::close(fds[0]);

  int readOnly = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  auto failed = writeAll(readOnly, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value(), EBADF);
  ::close(readOnly);
  EXPECT_TRUE(syncFolder(dir_));
  EXPECT_FALSE(syncFolder(dir_ / "missing"));
}

TEST_F(FileIo, LocksExcludeEachOtherUntilReleased) {
  const fs::path file = dir_ / "store.lock";
  const FileLock::Options tryExclusive{.shared = false, .wait = false};
  const FileLock::Options tryShared{.shared = true, .wait = false};
  {
    auto first = FileLock::onFile(file);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto second = FileLock::onFile(file, tryExclusive);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().busy);
    EXPECT_NE(second.error().message.find(file.string()), std::string::npos);
    EXPECT_FALSE(FileLock::onFile(file, tryShared));
    // Moving keeps the lock held; only the last owner releases it.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::onFile(file, tryExclusive));
  }
  auto a = FileLock::onFile(file, tryShared);
  auto b = FileLock::onFile(file, tryShared);
  ASSERT_TRUE(a && b);                                 // shared locks live together...
  EXPECT_FALSE(FileLock::onFile(file, tryExclusive));  // ...and keep an exclusive one out
}

TEST_F(FileIo, AWaitingLockIsGrantedWhenTheHolderLetsGo) {
  auto held = FileLock::onFolder(dir_);
  ASSERT_TRUE(held) << held.error().message;
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    auto lock = FileLock::onFolder(dir_);
    granted = lock.has_value();
  });
  // The waiter cannot have the lock while it is held; release it and the waiter gets it.
  EXPECT_FALSE(FileLock::onFolder(dir_, {.wait = false}));
  held = tl::unexpected(FileLockError{});
  waiter.join();
  EXPECT_TRUE(granted);
}

TEST_F(FileIo, LockFailuresAreErrorsNotBusy) {
  struct Row {
    const char* name;
    tl::expected<FileLock, FileLockError> result;
  };
  fs::create_symlink(dir_ / "target", dir_ / "link");
  Row rows[] = {
      {"missing file, no create", FileLock::onFile(dir_ / "none", {.create = false})},
      {"missing folder", FileLock::onFolder(dir_ / "none")},
      {"lock file's folder missing", FileLock::onFile(dir_ / "no" / "such.lock")},
      {"dangling link as folder", FileLock::onFolder(dir_ / "link")},
      {"symbolic link", FileLock::onFile(dir_ / "link")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.result);
    EXPECT_FALSE(row.result.error().busy);
    EXPECT_NE(row.result.error().message.find(dir_.string()), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_ / "target"));  // the link was not followed to create a file
}

// Another program sharing the folder may clean strays by this name, so its shape matters.
TEST_F(FileIo, DurableTemporaryFilesAreNamedForTheirTarget) {
  fs::path target = dir_ / "state.json";
  std::string name = durableTemporaryPath(target).filename().string();
  EXPECT_TRUE(std::regex_match(
      name,
      std::regex("state\\.json\\." + std::to_string(::getpid()) +
                 "\\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.tmp")))
      << name;
  EXPECT_EQ(durableTemporaryPath(target).parent_path(), dir_);
  EXPECT_NE(durableTemporaryPath(target), durableTemporaryPath(target));
  EXPECT_EQ(durableWriteTarget(name), "state.json");

  const std::string uuid = "1B4E28BA-2FA1-4D2C-883F-0016D3CCA427";
  struct Row {
    std::string name;
    std::optional<std::string_view> target;
  } rows[] = {
      {"a.html.12." + uuid + ".tmp", "a.html"},
      {"my note.v2.html.1." + uuid + ".tmp", "my note.v2.html"},
      {"a.html.12." + uuid + ".tmp.tmp", std::nullopt},
      {".a.html.tmp-" + uuid, std::nullopt},  // an older shape
      {"a.html.x12." + uuid + ".tmp", std::nullopt},
      {"a.html.." + uuid + ".tmp", std::nullopt},
      {".12." + uuid + ".tmp", std::nullopt},
      {"a.html.12.1b4e28ba-2fa1-4d2c-883f-0016d3cca427.tmp", std::nullopt},
      {"a.html.12." + uuid + "tmp", std::nullopt},
      {"a.html", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(durableWriteTarget(row.name), row.target);
  }
}

}  // namespace
}  // namespace quibex
