// Opening addresses and folders through the desktop's own handlers: a private data folder
// holds desktop files for a made-up scheme and for folders whose program writes the
// arguments it was given to a file. What arrives there must be the address or the folder
// exactly, one argument, with no shell having seen it (no command in it ran). This program
// changes XDG_DATA_HOME before GLib first reads it, so it has its own executable; CTest
// runs it on a private session bus and display.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/linux/workspace_linux.h"
#include "wait_for.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns the default main context (GIO answers there) until `done` or the deadline.
template <typename F>
bool pumpUntil(F done, std::chrono::milliseconds limit = 15s) {
  return test::waitFor(done, limit, [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  });
}

// GLib reads the data and config folders once, so every case shares one set.
class WorkspaceHandlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/quibex-workspace-XXXXXX";
    if (!mkdtemp(pattern)) return;
    root_ = pattern;
    fs::create_directories(root_ / "data/applications");
    fs::create_directories(root_ / "config");
    // One line a given argument, so two arguments cannot pass for one.
    fs::path handler = root_ / "handler";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root_ / "got.tmp").string()
                           << "'\nmv '" << (root_ / "got.tmp").string() << "' '" << got().string()
                           << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    for (const char* mime : {"x-scheme-handler/x-quibex-test", "inode/directory"}) {
      std::string name = std::string(mime) == "inode/directory" ? "folders" : "scheme";
      std::ofstream(root_ / "data/applications" / ("quibex-test-" + name + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Quibex test " << name
          << "\nExec=" << handler.string() << " %u\nMimeType=" << mime << ";\nNoDisplay=true\n";
    }
    // The user's web browser, as a desktop chooses it: the handler of https addresses.
    std::ofstream(root_ / "data/applications/quibex-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(root_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/x-quibex-test=quibex-test-scheme.desktop\n"
           "inode/directory=quibex-test-folders.desktop\n"
           "x-scheme-handler/https=quibex-test-browser.desktop\n";
    // GLib reads these once, on first use; nothing in this program has used it yet.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "none").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    std::error_code ec;
    fs::remove(got(), ec);
  }
  static fs::path got() { return root_ / "got.txt"; }

  static inline fs::path root_;
};

TEST_F(WorkspaceHandlers, AddressesAndFoldersReachTheHandlerAsOneUntouchedArgument) {
  LinuxWorkspace workspace;
  fs::path folder = root_ / "a folder; with $(touch PWNED) & #";
  fs::create_directories(folder);
  struct Row {
    const char* name;
    std::function<void(WorkspaceDone)> open;
    std::string expected;  ///< what the handler was given
  } rows[] = {
      {"an address with shell syntax",
       [&](WorkspaceDone done) {
         workspace.openUrl("x-quibex-test:one;two$(touch%20PWNED)&three|`id`", std::move(done));
       },
       "x-quibex-test:one;two$(touch%20PWNED)&three|`id`\n"},
      {"a folder whose name is shell syntax",
       [&](WorkspaceDone done) { workspace.openFolder(folder, std::move(done)); },
       // GIO gives a program of local files their path.
       folder.string() + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(got(), ec);
    std::optional<WorkspaceOutcome> outcome;
    row.open([&](WorkspaceOutcome o) { outcome = o; });
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); })) << "no outcome";
    ASSERT_TRUE(*outcome) << outcome->error();
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(got()); })) << "the handler never ran";
    EXPECT_EQ(readFile(got()).value_or(""), row.expected);
  }
  // Nothing in either argument ran as a command, here or in the handler's folder.
  EXPECT_FALSE(fs::exists(root_ / "PWNED"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
}

TEST_F(WorkspaceHandlers, TheDefaultBrowserIsTheHandlerTheUserChoseForHttps) {
  LinuxWorkspace workspace;
  EXPECT_EQ(workspace.defaultBrowserId(), "quibex-test-browser.desktop");
  EXPECT_EQ(workspace.findApplication({"not-installed.desktop", "quibex-test-browser.desktop"}),
            (root_ / "data/applications/quibex-test-browser.desktop").string());
}

TEST_F(WorkspaceHandlers, AnAddressNothingTakesIsAnError) {
  // No xdg-open either: the answer is GIO's own.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (root_ / "none").c_str(), 1);
  LinuxWorkspace workspace;
  std::optional<WorkspaceOutcome> outcome;
  workspace.openUrl("x-quibex-unclaimed:nothing", [&](WorkspaceOutcome o) { outcome = o; });
  bool answered = pumpUntil([&] { return outcome.has_value(); });
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*outcome);
  EXPECT_FALSE(fs::exists(got()));
}

}  // namespace
}  // namespace quibex
