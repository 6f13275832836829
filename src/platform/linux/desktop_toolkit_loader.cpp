#include <dlfcn.h>

#include "platform/desktop_toolkit.h"

namespace quibex {

tl::expected<std::unique_ptr<DesktopToolkit>, std::string> loadDesktopToolkit(
    const std::filesystem::path& moduleDirectory) {
  std::filesystem::path module = moduleDirectory / desktopToolkitModuleName;
  // Never closed: GTK cannot be unloaded from a process.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return tl::unexpected(std::string(why ? why : "cannot load " + module.string()));
  }
  auto factory =
      reinterpret_cast<DesktopToolkitFactory>(::dlsym(handle, desktopToolkitFactoryName));
  if (!factory) return tl::unexpected(module.string() + " has no " + desktopToolkitFactoryName);
  char error[256] = {0};
  DesktopToolkit* toolkit = factory(error, sizeof error);
  if (!toolkit) return tl::unexpected(std::string(error[0] ? error : "the toolkit did not start"));
  return std::unique_ptr<DesktopToolkit>(toolkit);
}

}  // namespace quibex
