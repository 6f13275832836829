// `quibex-extension-host install-manifests` run as a program in a temporary home.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "extension/host_manifests.h"
#include "test_support.h"

namespace quibex::extension {
namespace {

using test::HostProcess;
using test::TempDir;
using ::testing::HasSubstr;

Json readJson(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return parseJson(text).value_or(Json("unreadable: " + file.string()));
}

TEST(InstallManifestsTest, WritesEachBrowsersManifestIntoTheUsersFolders) {
  TempDir home;
  HostProcess run(
      {"install-manifests", "--firefox-id", "quibex@example.com", "--firefox-id",
       "{01234567-89ab-cdef-0123-456789abcdef}", "--chromium-id",
       "abcdefghijklmnopabcdefghijklmnop", "--chromium-id",
       "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"},
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / "cfg").string()}});
  int status = -1;
  run.finish(&status, nullptr);
  ASSERT_EQ(status, 0) << run.errorOutput();

  std::string hostPath = std::filesystem::canonical(QUIBEX_EXTENSION_HOST_PATH).string();
  Json chromium = {{"name", "ai.quibex.extension_host"},
                   {"description", "Quibex Extension"},
                   {"path", hostPath},
                   {"type", "stdio"},
                   {"allowed_origins",
                    {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
                     "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"}}};
  Json firefox = {
      {"name", "ai.quibex.extension_host"},
      {"description", "Quibex Extension"},
      {"path", hostPath},
      {"type", "stdio"},
      {"allowed_extensions", {"quibex@example.com", "{01234567-89ab-cdef-0123-456789abcdef}"}}};
  EXPECT_EQ(readJson(home.path() / ".mozilla/native-messaging-hosts/ai.quibex.extension_host.json"),
            firefox);
  EXPECT_EQ(
      readJson(home.path() / "cfg/chromium/NativeMessagingHosts/ai.quibex.extension_host.json"),
      chromium);
  EXPECT_EQ(readJson(home.path() /
                     "cfg/google-chrome/NativeMessagingHosts/ai.quibex.extension_host.json"),
            chromium);
}

TEST(InstallManifestsTest, BadOrMissingIdsWriteNothing) {
  struct Row {
    std::vector<std::string> args;
    const char* complaint;
  };
  const Row rows[] = {
      {{"install-manifests"}, "at least one"},
      {{"install-manifests", "--firefox-id", "ok@example.com", "--chromium-id", "tooshort"},
       "tooshort"},
      {{"install-manifests", "--chromium-id",
        "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"},
       "not a Chromium extension id"},
      {{"install-manifests", "--firefox-id", "no spaces@example.com"}, "not a Firefox add-on id"},
      {{"install-manifests", "--firefox-id", "ok@example.com", "--host-path", "relative/host"},
       "absolute"},
      {{"install-manifests", "--firefox-id", "ok@example.com", "--host-path", "/opt/q\xff/host"},
       "valid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.complaint);
    TempDir home;
    HostProcess run(row.args, {{"HOME", home.path().string()},
                               {"XDG_CONFIG_HOME", (home.path() / "cfg").string()}});
    int status = -1;
    run.finish(&status, nullptr);
    EXPECT_EQ(status, 2);
    EXPECT_THAT(run.errorOutput(), HasSubstr(row.complaint));
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  }
}

}  // namespace
}  // namespace quibex::extension
