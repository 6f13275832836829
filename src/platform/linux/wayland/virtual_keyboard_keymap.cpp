#include "platform/linux/wayland/virtual_keyboard_keymap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace quibex {

namespace {

std::string keysymName(std::uint32_t keysym) {
  char name[64];
  if (xkb_keysym_get_name(keysym, name, sizeof name) < 0) {
    std::snprintf(name, sizeof name, "0x%08x", keysym);
  }
  return name;
}

}  // namespace

std::string waylandKeymapText(const std::vector<std::uint32_t>& keysyms) {
  std::string out = "xkb_keymap {\nxkb_keycodes \"quibex\" {\nminimum = 8;\nmaximum = " +
                    std::to_string(std::max<std::size_t>(9, 8 + keysyms.size())) + ";\n";
  for (std::size_t i = 0; i < keysyms.size(); ++i)
    out += "<K" + std::to_string(9 + i) + "> = " + std::to_string(9 + i) + ";\n";
  out +=
      "};\nxkb_types \"quibex\" { include \"complete\" };\n"
      "xkb_compatibility \"quibex\" { include \"complete\" };\n"
      "xkb_symbols \"quibex\" {\n";
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    std::string key = "<K" + std::to_string(9 + i) + ">";
    out += "key " + key + " {[ " + keysymName(keysyms[i]) + " ]};\n";
    const char* modifier = nullptr;
    switch (keysyms[i]) {
      case 0xffe1:
        modifier = "Shift";
        break;
      case 0xffe3:
        modifier = "Control";
        break;
      case 0xffe9:
        modifier = "Mod1";
        break;
      case 0xffeb:
        modifier = "Mod4";
        break;
    }
    if (modifier) out += "modifier_map " + std::string(modifier) + " { " + key + " };\n";
  }
  out += "};\n};\n";
  return out;
}

tl::expected<void, std::string> uploadVirtualKeyboardKeymap(zwp_virtual_keyboard_v1* keyboard,
                                                            const std::string& keymap) {
  // The compositor maps the file read-only; it must hold the text and its terminating zero.
  std::size_t size = keymap.size() + 1;
  int fd = memfd_create("quibex-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    return tl::unexpected(std::string("cannot make the keymap file: ") + std::strerror(errno));
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, keymap.c_str() + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written != size) {
    ::close(fd);
    return tl::unexpected(std::string("cannot write the keymap file"));
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<std::uint32_t>(size));
  ::close(fd);
  return {};
}

}  // namespace quibex
