// Runs the real `quibex events decode` on hostile input and checks the stream never stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/durable_file.h"

extern char** environ;

namespace quibex {
namespace {

namespace fs = std::filesystem;

struct RunResult {
  int exitStatus = -1;
  std::string out, err;
};

class EventsDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quibex-decode-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunResult run(const std::string& input, std::vector<std::string> args) {
    fs::path in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
    EXPECT_TRUE(writeFileDurably(in, input));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), QUIBEX_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    RunResult result;
    int rc = posix_spawn(&pid, QUIBEX_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(out).value_or("");
    result.err = readFile(err).value_or("");
    return result;
  }

  fs::path dir_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST_F(EventsDecode, HostileInputNeverStopsTheStream) {
  std::mt19937 random(20251213);
  std::string noise(256 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  noise[0] = 'N';  // keep the first noise line from looking like an object

  const std::string hugeLine(50 * 1024 * 1024, 'A');
  const std::string action = R"({"kind":"type","text":")" + std::string(100 * 1024, 'k') + "\"}";
  const std::string deepAction = R"({"type":"COMPUTER_USE_ACTION","requestId":"deep","action":)" +
                                 std::string(1000000, '[') + std::string(1000000, ']') + "}";

  std::string input;
  input += "{\"type\":\"READY\",\"relaySessionSecret\":\"s\"}\n";
  input += "bad \xFF\xFE utf-8\n";
  input += "{\"type\":\"ERROR\",\"error\":\"x\xC3\"}\n";
  input += hugeLine + "\n";
  input += noise + "\n";
  input += "[1,2,{\"type\":\"READY\"}]\n";
  input += "{\"type\":5}\n";
  input += deepAction + "\n";
  input += "{\"type\":\"COMPUTER_USE_ACTION\",\"requestId\":\"r1\",\"action\":" + action + "}\n";
  input += "{\"type\":\"STOPPED\"}\n";
  input += "{\"type\":\"ERROR\",\"error\":\"no line feed, dropped\"}";

  RunResult r = run(input, {"events", "decode", "--port", "4000"});
  EXPECT_EQ(r.exitStatus, 0);
  std::vector<std::string> expectedOut = {
      R"({"event":"ready","port":4000,"httpsPort":3848,"relaySessionSecret":"s"})",
      "{\"event\":\"error\",\"message\":\"x\xEF\xBF\xBD\"}",
      R"({"event":"unknown","type":"COMPUTER_USE_ACTION"})",
      R"({"event":"computerUseAction","requestId":"r1","actionPayload":")" +
          std::string(R"({\"kind\":\"type\",\"text\":\")") + std::string(100 * 1024, 'k') +
          "\\\"}\"}",
      R"({"event":"stopped"})",
  };
  EXPECT_EQ(splitLines(r.out), expectedOut);

  std::vector<std::string> err = splitLines(r.err);
  ASSERT_GE(err.size(), 5u);
  EXPECT_EQ(err[0], "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8");
  EXPECT_EQ(err[1].size(), hugeLine.size());
  EXPECT_EQ(err[1], hugeLine);
  EXPECT_EQ(err[2].substr(0, 1), "N");
  EXPECT_EQ(err[err.size() - 2], "[1,2,{\"type\":\"READY\"}]");
  EXPECT_EQ(err.back(), "{\"type\":5}");
}

TEST_F(EventsDecode, StandardErrorModeDecodesNothing) {
  RunResult r = run("{\"type\":\"READY\"}\nplain\n", {"events", "decode", "--stderr"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "{\"type\":\"READY\"}\nplain\n");
}

TEST_F(EventsDecode, VersionAndUsageErrors) {
  RunResult version = run("", {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_TRUE(version.out.starts_with("quibex ")) << version.out;
  RunResult bad = run("", {"events", "decode", "--port", "not-a-number"});
  EXPECT_NE(bad.exitStatus, 0);
  EXPECT_NE(bad.err, "");
}

}  // namespace
}  // namespace quibex
