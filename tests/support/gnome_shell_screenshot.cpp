#include "gnome_shell_screenshot.h"

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "temp_dir.h"

namespace quibex::test {

namespace {

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Reply = std::unique_ptr<GVariant, VariantUnref>;

// One call on the session bus; the reply, or the error's text.
tl::expected<Reply, std::string> call(GDBusConnection* bus, const char* dest, const char* path,
                                      const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    return tl::unexpected(text);
  }
  return Reply(reply);
}

}  // namespace

tl::expected<void, std::string> gnomeShellScreenshot(const std::filesystem::path& png,
                                                     std::optional<ScreenArea> area) {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::string text = error->message;
    g_error_free(error);
    return tl::unexpected("no session bus: " + text);
  }
  // The name of GNOME's screenshot tool; kept (by the shared connection) once taken.
  constexpr unsigned kDoNotQueue = 4;
  auto owned =
      call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "RequestName", g_variant_new("(su)", "org.gnome.Screenshot", kDoNotQueue));
  if (!owned) return tl::unexpected("RequestName: " + owned.error());
  guint32 result = 0;
  g_variant_get(owned->get(), "(u)", &result);
  constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
  if (result != kPrimaryOwner && result != kAlreadyOwner)
    return tl::unexpected(std::string("org.gnome.Screenshot is owned by another program"));

  // The shell writes the file itself, perhaps as another user (desktop-session.sh runs it as
  // nobody under root): into a folder it may write to, then copied where it was asked for.
  TempDir drop("quibex-gnome-shot");
  std::filesystem::permissions(drop.path(), std::filesystem::perms::all);
  const std::string file = (drop.path() / "shot.png").string();
  auto shot = area ? call(bus.get(), "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                          "org.gnome.Shell.Screenshot", "ScreenshotArea",
                          g_variant_new("(iiiibs)", area->x, area->y, area->width, area->height,
                                        FALSE, file.c_str()))
                   : call(bus.get(), "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                          "org.gnome.Shell.Screenshot", "Screenshot",
                          g_variant_new("(bbs)", FALSE, FALSE, file.c_str()));
  if (!shot) return tl::unexpected("Screenshot: " + shot.error());
  gboolean success = FALSE;
  const char* used = nullptr;
  g_variant_get(shot->get(), "(b&s)", &success, &used);
  if (!success) return tl::unexpected(std::string("the shell took no screenshot"));
  std::error_code ec;
  std::filesystem::copy_file(file, png, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec)
    return tl::unexpected("cannot copy the screenshot to " + png.string() + ": " + ec.message());
  return {};
}

std::optional<int> gnomeShellColourCount(ScreenArea area) {
  TempDir dir("quibex-gnome-colours");
  const auto png = dir.path() / "area.png";
  if (!gnomeShellScreenshot(png, area)) return std::nullopt;
  const std::string command = "identify -format %k '" + png.string() + "' 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  int count = 0;
  bool read = std::fscanf(p, "%d", &count) == 1;
  ::pclose(p);
  if (!read) return std::nullopt;
  return count;
}

std::optional<std::array<int, 3>> gnomeShellPixel(int x, int y) {
  TempDir dir("quibex-gnome-pixel");
  const auto png = dir.path() / "pixel.png";
  if (!gnomeShellScreenshot(png, ScreenArea{x, y, 1, 1})) return std::nullopt;
  // ImageMagick turns the PNG into its raw bytes: one pixel, three of them.
  const std::string command = "convert '" + png.string() + "' -depth 8 rgb:- 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  unsigned char rgb[3];
  size_t n = std::fread(rgb, 1, sizeof rgb, p);
  ::pclose(p);
  if (n != sizeof rgb) return std::nullopt;
  return std::array<int, 3>{rgb[0], rgb[1], rgb[2]};
}

}  // namespace quibex::test
