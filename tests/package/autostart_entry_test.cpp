// The autostart entry behind "Launch at Login": it must start the program that registered
// it, whatever the desktop file it is copied from names, and an entry whose program is gone
// is no login item.
#include "platform/linux/autostart_login_items.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/durable_file.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/quibex-autostart-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  fs::path file(const fs::path& relative, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
    return p;
  }
  fs::path program(const fs::path& relative) {
    return file(relative, "#!/bin/sh\n", fs::perms::owner_all | fs::perms::group_read);
  }

 private:
  fs::path path_;
};

std::string execLine(const std::string& text) {
  auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

struct RegisterCase {
  std::string name;
  std::string installedExec;  ///< the Exec line of the installed desktop file
  std::string program;        ///< relative to the scratch folder
  std::string expectedExec;   ///< with @P@ standing for the scratch folder
};

class AutostartRegister : public ::testing::TestWithParam<RegisterCase> {};

// The installed desktop file may name a program that is not there (a prefix fixed when the
// build was configured); the entry runs the registering program, with the file's arguments.
TEST_P(AutostartRegister, TheEntryRunsTheRegisteringProgram) {
  const RegisterCase& c = GetParam();
  Scratch s;
  fs::path program = s.program(c.program);
  fs::path desktop = s.file("share/applications/quibex.desktop",
                            "[Desktop Entry]\nType=Application\nName=Quibex\nTryExec=/nowhere\n" +
                                c.installedExec + "\nMimeType=x-scheme-handler/quibex;\n" +
                                "\n[Desktop Action other]\nExec=/elsewhere/other\n");
  AutostartLoginItems items(s.path() / "config/autostart", {desktop}, program);

  ASSERT_TRUE(items.registerItem());
  auto entry = readFile(items.entryPath());
  ASSERT_TRUE(entry);
  std::string expected = c.expectedExec;
  for (auto at = expected.find("@P@"); at != std::string::npos; at = expected.find("@P@"))
    expected.replace(at, 3, s.path().string());
  EXPECT_EQ(execLine(*entry), expected);
  EXPECT_EQ(AutostartLoginItems::execProgram(execLine(*entry).substr(5)), program.string());
  EXPECT_NE(entry->find("\nTryExec="), std::string::npos) << *entry;
  EXPECT_EQ(entry->find("/nowhere"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/quibex;\n"), std::string::npos);
  // Other groups keep their own commands.
  EXPECT_NE(entry->find("\nExec=/elsewhere/other\n"), std::string::npos) << *entry;
  EXPECT_EQ(items.status(), LoginItemStatus::enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartRegister,
    ::testing::Values(RegisterCase{"ConfiguredPrefixNotInstalled", "Exec=/usr/local/bin/quibex %u",
                                   "prefix/bin/quibex", "Exec=@P@/prefix/bin/quibex %u"},
                      RegisterCase{"SpaceInPath", "Exec=/usr/bin/quibex %u", "my apps/bin/quibex",
                                   "Exec=\"@P@/my apps/bin/quibex\" %u"},
                      RegisterCase{"ReservedCharactersInPath", "Exec=/usr/bin/quibex %u",
                                   "a\"b$c`d\\e%f/quibex",
                                   "Exec=\"@P@/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/quibex\" %u"},
                      RegisterCase{"QuotedProgramWithArguments",
                                   "Exec=\"/old place/quibex\" --flag \"two words\" %u",
                                   "bin/quibex", "Exec=@P@/bin/quibex --flag \"two words\" %u"}),
    [](const ::testing::TestParamInfo<RegisterCase>& info) { return info.param.name; });

struct StatusCase {
  std::string name;
  std::string entry;  ///< the autostart entry, @P@ standing for the scratch folder; "" = none
  LoginItemStatus expected;
};

class AutostartStatus : public ::testing::TestWithParam<StatusCase> {};

// What the menu's "Launch at Login" check mark follows at the next launch.
TEST_P(AutostartStatus, FollowsTheEntryAndItsProgram) {
  const StatusCase& c = GetParam();
  Scratch s;
  s.program("bin/quibex");
  s.program("my apps/quibex");
  s.file("bin/not-executable", "#!/bin/sh\n");
  fs::create_directories(s.path() / "bin/folder");
  AutostartLoginItems items(s.path() / "autostart", {}, s.path() / "bin/quibex");
  if (!c.entry.empty()) {
    std::string text = c.entry;
    for (auto at = text.find("@P@"); at != std::string::npos; at = text.find("@P@"))
      text.replace(at, 3, s.path().string());
    s.file("autostart/quibex.desktop", text);
  }
  EXPECT_EQ(items.status(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartStatus,
    ::testing::Values(
        StatusCase{"NoEntry", "", LoginItemStatus::notRegistered},
        StatusCase{"Runs", "[Desktop Entry]\nExec=@P@/bin/quibex %u\n", LoginItemStatus::enabled},
        StatusCase{"RunsQuoted", "[Desktop Entry]\nExec=\"@P@/my apps/quibex\" %u\n",
                   LoginItemStatus::enabled},
        StatusCase{"ProgramMissing", "[Desktop Entry]\nExec=/usr/local/bin/quibex-gone %u\n",
                   LoginItemStatus::notFound},
        StatusCase{"ProgramNotExecutable", "[Desktop Entry]\nExec=@P@/bin/not-executable\n",
                   LoginItemStatus::notFound},
        StatusCase{"ProgramIsAFolder", "[Desktop Entry]\nExec=@P@/bin/folder\n",
                   LoginItemStatus::notFound},
        StatusCase{"NoExec", "[Desktop Entry]\nName=Quibex\n", LoginItemStatus::notFound},
        StatusCase{"UnclosedQuote", "[Desktop Entry]\nExec=\"@P@/bin/quibex %u\n",
                   LoginItemStatus::notFound},
        StatusCase{"ExecOnlyInAnotherGroup",
                   "[Desktop Entry]\nName=Quibex\n[Desktop Action x]\nExec=@P@/bin/quibex\n",
                   LoginItemStatus::notFound},
        StatusCase{"Hidden", "[Desktop Entry]\nExec=@P@/bin/quibex\nHidden=true\n",
                   LoginItemStatus::disabled},
        StatusCase{"SwitchedOffInGnome",
                   "[Desktop Entry]\nExec=@P@/bin/quibex\nX-GNOME-Autostart-enabled=false\n",
                   LoginItemStatus::disabled}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// Nothing is written when the program to start cannot be started or no desktop file exists.
TEST(AutostartRegisterRefused, WritesNothingItCouldNotStart) {
  Scratch s;
  fs::path desktop = s.file("quibex.desktop", "[Desktop Entry]\nExec=/usr/bin/quibex %u\n");
  s.file("bin/not-executable", "#!/bin/sh\n");
  s.program("bin/quibex");
  struct Case {
    const char* name;
    fs::path program;
    std::vector<fs::path> desktopFiles;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"not executable", s.path() / "bin/not-executable", {desktop}, "not an executable"},
           {"missing", s.path() / "bin/gone", {desktop}, "not an executable"},
           {"relative", "bin/quibex", {desktop}, "not an executable"},
           {"unknown", fs::path(), {desktop}, "not an executable"},
           {"no desktop file",
            s.path() / "bin/quibex",
            {s.path() / "none.desktop"},
            "quibex.desktop"}}) {
    SCOPED_TRACE(c.name);
    AutostartLoginItems items(s.path() / "autostart", c.desktopFiles, c.program);
    auto result = items.registerItem();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(items.entryPath()));
    EXPECT_EQ(items.status(), LoginItemStatus::notRegistered);
  }
}

// By default the entry starts the running program.
TEST(AutostartRegisterDefault, StartsTheRunningProgram) {
  Scratch s;
  fs::path desktop = s.file("quibex.desktop", "[Desktop Entry]\nExec=/nowhere/quibex %u\n");
  AutostartLoginItems items(s.path() / "autostart", {desktop});
  ASSERT_TRUE(items.registerItem());
  auto entry = readFile(items.entryPath());
  ASSERT_TRUE(entry);
  EXPECT_EQ(AutostartLoginItems::execProgram(execLine(*entry).substr(5)),
            fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(items.status(), LoginItemStatus::enabled);
}

}  // namespace
}  // namespace quibex
