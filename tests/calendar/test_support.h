// Helpers for the calendar tests: temporary folders, fixture files, folder snapshots and
// running the real chronoquill program as a child process with its own environment.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include "temp_dir.h"

namespace quibex::calendar::testing {

/// A fresh folder under the system's temporary folder, removed with the object.
using TempDir = ::quibex::test::TempDir;

void writeText(const std::filesystem::path& file, const std::string& text);
std::string readText(const std::filesystem::path& file);

/// Every regular file below `root` with its content, by relative path.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

struct ChildResult {
  std::string out;
  int exitCode = -1;
};

/// Runs `program` with `args` and exactly the environment `env` ("NAME=value" entries),
/// waits for it and returns its standard output and exit status.
ChildResult runProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env);

}  // namespace quibex::calendar::testing
