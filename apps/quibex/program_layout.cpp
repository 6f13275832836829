#include "program_layout.h"

#include <string>
#include <system_error>

namespace quibex {

namespace fs = std::filesystem;

namespace {

fs::path runningProgramDirectory() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// `base / relative`, normalised and without a trailing separator.
fs::path joined(const fs::path& base, const char* relative) {
  fs::path p = (base / relative).lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p;
}

}  // namespace

fs::path binDirectory() {
  // Each program is built knowing where it is installed relative to bin/.
  return joined(runningProgramDirectory(), QUIBEX_BIN_DIR_FROM_PROGRAM);
}

fs::path moduleDirectory() { return joined(binDirectory(), QUIBEX_MODULE_DIR_FROM_BIN); }

fs::path launcherProgram() { return binDirectory() / "quibex"; }

std::optional<fs::path> packagedResourcesDirectory(const EnvLookup& env) {
  if (auto v = env("QUIBEX_RESOURCES_DIR"); v && !v->empty()) return fs::path(*v);
  std::error_code ec;
  fs::path candidate = binDirectory().parent_path() / "share" / "quibex";
  if (fs::is_directory(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace quibex
