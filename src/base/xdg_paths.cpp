#include "base/xdg_paths.h"

#include <pwd.h>
#include <unistd.h>

namespace quibex {

namespace fs = std::filesystem;

XdgPaths XdgPaths::fromEnvironment(const EnvLookup& env) {
  XdgPaths p;
  if (auto h = env("HOME"); h && !h->empty()) {
    p.home = *h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    p.home = pw->pw_dir;
  } else {
    p.home = "/";
  }
  auto pick = [&](const char* var, fs::path fallback) -> fs::path {
    auto v = env(var);
    if (v && !v->empty() && fs::path(*v).is_absolute()) return *v;
    return fallback;
  };
  p.dataHome = pick("XDG_DATA_HOME", p.home / ".local/share");
  p.configHome = pick("XDG_CONFIG_HOME", p.home / ".config");
  p.stateHome = pick("XDG_STATE_HOME", p.home / ".local/state");
  p.cacheHome = pick("XDG_CACHE_HOME", p.home / ".cache");
  if (auto r = env("XDG_RUNTIME_DIR"); r && !r->empty() && fs::path(*r).is_absolute())
    p.runtimeDir = *r;
  return p;
}

}  // namespace quibex
