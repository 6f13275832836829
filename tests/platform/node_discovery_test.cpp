#include "platform/node_discovery.h"

#include <set>

#include <gtest/gtest.h>

namespace quibex {
namespace {

using Source = NodeDiscovery::Source;

TEST(NodeDiscoveryTest, FirstExistingCandidateWins) {
  struct Row {
    const char* name;
    std::optional<std::string> overridePath;
    std::map<std::string, std::string, std::less<>> env;
    std::set<std::string> existing;
    std::string path;
    Source source;
    std::optional<std::string> logLine;
  };
  const std::string bundled = "/opt/quibex/share/quibex/node/bin/node";
  const Row rows[] = {
      {"explicit override, unchecked",
       "/x/node",
       {{"QUIBEX_NODE_PATH", "/y/node"}},
       {bundled},
       "/x/node",
       Source::override,
       std::nullopt},
      {"environment override, unchecked",
       std::nullopt,
       {{"QUIBEX_NODE_PATH", "/y/node"}},
       {bundled},
       "/y/node",
       Source::override,
       std::nullopt},
      {"empty environment override is no override",
       std::nullopt,
       {{"QUIBEX_NODE_PATH", ""}},
       {bundled},
       bundled,
       Source::bundled,
       "[ServerManager] Using bundled Node.js: " + bundled},
      {"bundled before system",
       std::nullopt,
       {},
       {bundled, "/usr/local/bin/node"},
       bundled,
       Source::bundled,
       "[ServerManager] Using bundled Node.js: " + bundled},
      {"only /usr/local/bin/node",
       std::nullopt,
       {},
       {"/usr/local/bin/node"},
       "/usr/local/bin/node",
       Source::system,
       "[ServerManager] Using system Node.js: /usr/local/bin/node"},
      {"/usr/local before /usr",
       std::nullopt,
       {},
       {"/usr/bin/node", "/usr/local/bin/node"},
       "/usr/local/bin/node",
       Source::system,
       "[ServerManager] Using system Node.js: /usr/local/bin/node"},
      {"/usr/bin/node",
       std::nullopt,
       {{"PATH", "/opt/n/bin"}},
       {"/usr/bin/node", "/opt/n/bin/node"},
       "/usr/bin/node",
       Source::system,
       "[ServerManager] Using system Node.js: /usr/bin/node"},
      {"PATH in order, relative and empty entries skipped",
       std::nullopt,
       {{"PATH", ":bin:/opt/a/bin:/opt/b/bin"}},
       {"bin/node", "/opt/b/bin/node", "/opt/a/bin/node"},
       "/opt/a/bin/node",
       Source::system,
       "[ServerManager] Using system Node.js: /opt/a/bin/node"},
      {"nothing found",
       std::nullopt,
       {{"PATH", "/opt/a/bin"}},
       {},
       "/usr/local/bin/node",
       Source::fallback,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> checked;
    PathExists exists = [&](const std::string& p) {
      checked.push_back(p);
      return row.existing.count(p) > 0;
    };
    NodeDiscovery found{"unset", Source::fallback, "unset"};
    found = discoverNode(row.overridePath, std::filesystem::path("/opt/quibex/share/quibex"),
                         fixedEnvironment(row.env), exists);
    EXPECT_EQ(found.path, row.path);
    EXPECT_EQ(found.source, row.source);
    EXPECT_EQ(found.logLine, row.logLine);
    if (row.source == Source::override) {
      EXPECT_TRUE(checked.empty());
    }
  }
}

TEST(NodeDiscoveryTest, WithoutResourcesTheBundledCandidateIsSkipped) {
  std::vector<std::string> checked;
  auto found =
      discoverNode(std::nullopt, std::nullopt, fixedEnvironment({}), [&](const std::string& p) {
        checked.push_back(p);
        return false;
      });
  EXPECT_EQ(checked, (std::vector<std::string>{"/usr/local/bin/node", "/usr/bin/node"}));
  EXPECT_EQ(found.path, "/usr/local/bin/node");
}

TEST(NodeDiscoveryTest, RealExistenceCheckFollowsTheFileSystem) {
  auto exists = realPathExists();
  EXPECT_TRUE(exists("/"));
  EXPECT_FALSE(exists("/nonexistent/quibex/node"));
}

}  // namespace
}  // namespace quibex
