// Updates: the signed release feed (parsing, versions, Ed25519) and the checks over a
// simulated fetcher, and "Use the Installed Version…" over a simulated sidecar.
#include "shell/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/ed25519_fixture.h"
#include "shell/shell_fixture.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FeedSigner;
using ::testing::HasSubstr;
using testing::ShellHost;

TEST(Updates, ComparesVersions) {
  struct Row {
    const char *a, *b;
    int sign;
  } rows[] = {
      {"1.0.0", "1.0.0", 0},    {"1.10.0", "1.9.2", 1}, {"1.2", "1.2.0", 0},
      {"2.0.0", "10.0.0", -1},  {"v1.2.3", "1.2.3", 0}, {"1.2.3-beta.1", "1.2.3", -1},
      {"1.2.4-rc", "1.2.3", 1}, {"0.1.0", "0.0.9", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    int c = compareVersions(row.a, row.b);
    EXPECT_EQ((c > 0) - (c < 0), row.sign);
    EXPECT_EQ((compareVersions(row.b, row.a) > 0) - (compareVersions(row.b, row.a) < 0), -row.sign);
  }
}

TEST(Updates, ParsesTheReleaseFeed) {
  auto newest = parseReleaseFeed(R"({"releases":[
      {"version":"1.5.0","releasePage":"https://example.org/r/1.5.0"},
      {"version":"1.10.0","releasePage":"https://example.org/r/1.10.0","notes":"Faster"},
      {"version":"1.9.9","releasePage":"http://example.org/r/1.9.9"}]})");
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(*newest, (ReleaseInfo{"1.10.0", "https://example.org/r/1.10.0", "Faster"}));
  const char* bad[] = {
      "",
      "[]",
      R"({"releases":{}})",
      R"({"releases":[]})",
      R"({"releases":[{"version":"1.0"}]})",
      R"x({"releases":[{"version":"1.0","releasePage":"javascript:alert(1)"}]})x",
      R"({"releases":[{"version":"next","releasePage":"https://x"}]})",
  };
  for (const char* feed : bad) {
    SCOPED_TRACE(feed);
    EXPECT_FALSE(parseReleaseFeed(feed));
  }
}

TEST(Updates, VerifiesEd25519OverTheExactBytes) {
  FeedSigner signer;
  const std::string feed = R"({"releases":[]})";
  std::string signature = signer.sign(feed);
  EXPECT_TRUE(verifyEd25519(feed, signature, signer.publicKey()));
  EXPECT_FALSE(verifyEd25519(feed + " ", signature, signer.publicKey()));
  std::string flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(verifyEd25519(feed, flipped, signer.publicKey()));
  FeedSigner other;
  EXPECT_FALSE(verifyEd25519(feed, signature, other.publicKey()));
  EXPECT_FALSE(verifyEd25519(feed, signature.substr(1), signer.publicKey()));

  // Keys and signatures are written as Base64 or hex.
  EXPECT_EQ(decodeBinaryText(signer.publicKeyBase64() + "\n", 32), signer.publicKey());
  EXPECT_EQ(decodeBinaryText(std::string(64, 'a'), 32), std::string(32, '\xaa'));
  EXPECT_FALSE(decodeBinaryText("c2hvcnQ=", 32));
  EXPECT_EQ(releaseFeedAddress("/srv/feed.json"), "file:///srv/feed.json");
  EXPECT_EQ(releaseFeedAddress("https://example.org/feed.json"), "https://example.org/feed.json");
  EXPECT_FALSE(releaseFeedAddress("http://example.org/feed.json"));  // unauthenticated transport
  EXPECT_FALSE(releaseFeedAddress("feed.json"));
}

TEST(Updates, WithoutAFeedCheckingStaysOff) {
  ShellHost h;
  EXPECT_FALSE(h.updates->canCheckForUpdates());
  EXPECT_FALSE(h.item(menu_id::checkForUpdates)->enabled);
  h.updates->checkForUpdates();
  h.loop.advance(48h);
  EXPECT_TRUE(h.http.requests.empty());

  // A feed without a usable key is not trusted either.
  UpdateSettings settings;
  settings.feed = "https://example.org/feed.json";
  settings.publicKey = "short";
  ShellHost noKey(settings);
  EXPECT_FALSE(noKey.updates->canCheckForUpdates());
  EXPECT_THAT(noKey.log.systemLines,
              Contains(HasSubstr("[Updater] Not checking for updates: QUIBEX_UPDATE_PUBLIC_KEY")));
}

struct FeedCase {
  FeedSigner signer;
  std::string feed =
      R"({"releases":[{"version":"1.5.0","releasePage":"https://example.org/1.5.0","notes":"Quieter fans."}]})";
  UpdateSettings settings() const {
    UpdateSettings s;
    s.feed = "https://example.org/feed.json";
    s.publicKey = signer.publicKeyBase64();
    return s;
  }
};

TEST(Updates, ANewerSignedReleaseIsOfferedWithItsPage) {
  FeedCase f;
  ShellHost h(f.settings());
  EXPECT_TRUE(h.item(menu_id::checkForUpdates)->enabled);
  h.menu->activate(std::string(menu_id::checkForUpdates));
  h.loop.runUntilIdle();
  EXPECT_FALSE(h.item(menu_id::checkForUpdates)->enabled);  // while checking
  ASSERT_TRUE(h.http.respond("/feed.json", FetchResponse{200, f.feed}));
  h.loop.runUntilIdle();
  EXPECT_EQ(h.http.requests.back().url, "https://example.org/feed.json.sig");
  ASSERT_TRUE(h.http.respond("/feed.json.sig", FetchResponse{200, f.signer.signatureFile(f.feed)}));
  h.loop.runUntilIdle();
  ASSERT_EQ(h.alerts.asked.size(), 1u);
  EXPECT_EQ(h.alerts.asked[0].messageText, "A new version of Quibex is available!");
  EXPECT_THAT(h.alerts.asked[0].informativeText,
              HasSubstr("Quibex 1.5.0 is now available\u2014you have 1.4.2."));
  EXPECT_THAT(h.alerts.asked[0].informativeText, HasSubstr("Quieter fans."));
  h.alerts.answer(0);
  EXPECT_THAT(h.workspace.calls, ElementsAre("openUrl https://example.org/1.5.0"));
  EXPECT_TRUE(h.item(menu_id::checkForUpdates)->enabled);
}

TEST(Updates, CheckOutcomes) {
  struct Row {
    const char* name;
    std::string feedBody;  // empty: the feed is unreachable
    long feedStatus;
    bool goodSignature;
    const char* alertTitle;
    const char* log;
  } rows[] = {
      {"same version", R"({"releases":[{"version":"1.4.2","releasePage":"https://e/1"}]})", 200,
       true, "You\u2019re up to date!",
       "[Updater] Up to date: newest release 1.4.2, running 1.4.2"},
      {"older version", R"({"releases":[{"version":"1.3","releasePage":"https://e/1"}]})", 200,
       true, "You\u2019re up to date!", "[Updater] Up to date: newest release 1.3, running 1.4.2"},
      {"bad signature", R"({"releases":[{"version":"9.0","releasePage":"https://e/9"}]})", 200,
       false, "Update Error!",
       "[Updater] Update check failed: the release feed's signature does not verify; feed "
       "refused"},
      {"unreachable", "", 0, true, "Update Error!",
       "[Updater] Update check failed: the release feed is unreachable: Could not connect"},
      {"not found", "gone", 404, true, "Update Error!",
       "[Updater] Update check failed: the release feed is unreachable: HTTP status 404"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FeedCase f;
    ShellHost h(f.settings());
    h.updates->checkForUpdates();
    if (row.feedBody.empty()) {
      h.http.respond("/feed.json", tl::unexpected(FetchError{"Could not connect"}));
    } else {
      h.http.respond("/feed.json", FetchResponse{row.feedStatus, row.feedBody});
      h.loop.runUntilIdle();
      std::string signed_ = row.goodSignature ? row.feedBody : row.feedBody + "tampered";
      h.http.respond("/feed.json.sig", FetchResponse{200, f.signer.signatureFile(signed_)});
    }
    h.loop.runUntilIdle();
    // One alert with a lone "OK": no question about a release.
    ASSERT_EQ(h.alerts.asked.size(), 1u);
    EXPECT_EQ(h.alerts.asked[0].messageText, row.alertTitle);
    EXPECT_THAT(h.alerts.asked[0].buttons, ElementsAre("OK"));
    EXPECT_THAT(h.log.systemLines, Contains(row.log));
    EXPECT_TRUE(h.workspace.calls.empty());
    EXPECT_TRUE(h.updates->canCheckForUpdates());
  }
}

TEST(Updates, AutomaticChecksSpeakOnlyOfANewerRelease) {
  FeedCase f;
  UpdateSettings s = f.settings();
  ShellHost h(s);
  h.loop.advance(59s);
  EXPECT_TRUE(h.http.requests.empty());
  h.loop.advance(1s);
  ASSERT_EQ(h.http.requests.size(), 1u);
  const std::string same = R"({"releases":[{"version":"1.4.2","releasePage":"https://e/1"}]})";
  h.http.respond("/feed.json", FetchResponse{200, same});
  h.loop.runUntilIdle();
  h.http.respond("/feed.json.sig", FetchResponse{200, f.signer.signatureFile(same)});
  h.loop.runUntilIdle();
  EXPECT_TRUE(h.alerts.asked.empty());  // silence when up to date
  h.loop.advance(24h);
  ASSERT_EQ(h.http.countOf("/feed.json"), 2u);
  h.http.respond("/feed.json", tl::unexpected(FetchError{"offline"}));
  h.loop.runUntilIdle();
  EXPECT_TRUE(h.alerts.asked.empty());  // and when it fails
  h.loop.advance(24h);
  h.http.respond("/feed.json", FetchResponse{200, f.feed});
  h.loop.runUntilIdle();
  h.http.respond("/feed.json.sig", FetchResponse{200, f.signer.signatureFile(f.feed)});
  h.loop.runUntilIdle();
  ASSERT_EQ(h.alerts.asked.size(), 1u);
  EXPECT_EQ(h.alerts.asked[0].messageText, "A new version of Quibex is available!");
}

TEST(Updates, UseTheInstalledVersionStopsThenRestartsAndReloadsThePanel) {
  ShellHost h;
  h.launch();
  h.ready();
  // "Cancel": the sidecar keeps running and nothing is logged.
  h.alerts.answers = {1};
  h.menu->activate(std::string(menu_id::useInstalledVersion));
  EXPECT_EQ(h.alerts.asked.back().messageText, "Use the installed version?");
  EXPECT_THAT(h.alerts.asked.back().buttons, ElementsAre("Use Installed Version", "Cancel"));
  EXPECT_THAT(h.stdinOfLast(), ::testing::Not(HasSubstr("STOP")));
  EXPECT_THAT(h.log.appLines, ::testing::Not(Contains(HasSubstr("useInstalledVersion"))));

  h.alerts.answers = {0};
  h.menu->activate(std::string(menu_id::useInstalledVersion));
  EXPECT_THAT(h.log.appLines, Contains("[AppDelegate] useInstalledVersion: stopping the sidecar"));
  EXPECT_THAT(h.stdinOfLast(), HasSubstr("{\"type\":\"STOP\"}"));
  h.exit(0);
  EXPECT_THAT(h.log.appLines, Contains("[AppDelegate] Server stopped (user-initiated)"));
  EXPECT_EQ(h.shell->restartAttempts(), 0);
  const size_t before = h.launcher.launches.size();
  h.loop.advance(2499ms);
  EXPECT_EQ(h.launcher.launches.size(), before);
  h.loop.advance(1ms);
  EXPECT_EQ(h.launcher.launches.size(), before + 1);
  EXPECT_THAT(h.log.appLines, Contains("[AppDelegate] useInstalledVersion: condemned nothing (no "
                                       "update was running)"));
  EXPECT_EQ(h.reloads, 0);
  h.ready();
  EXPECT_EQ(h.reloads, 1);  // the panel reloads with cleared caches at this READY only
  h.exit(1);
  h.loop.advance(2s);
  h.ready();
  EXPECT_EQ(h.reloads, 1);
}

}  // namespace
}  // namespace quibex
