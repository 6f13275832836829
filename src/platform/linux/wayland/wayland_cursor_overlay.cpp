#include "platform/linux/wayland/wayland_cursor_overlay.h"

#include <cairo.h>
#include <sys/mman.h>
#include <wayland-client.h>

#include <cstring>

#include "platform/linux/agent_cursor_face.h"
#include "platform/linux/wayland/wayland_support.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace quibex {

namespace {
constexpr int kSize = kAgentCursorSize;
constexpr int kHalf = kSize / 2;
}  // namespace

struct WaylandCursorOverlay::State {
  std::unique_ptr<WaylandConnection> wl;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  zwlr_layer_shell_v1* layerShell = nullptr;
  wl_output* output = nullptr;  // the main output: the one at the layout's origin
  wl_buffer* face = nullptr;
  // While shown:
  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  bool configured = false;

  ~State() {
    takeDown();
    if (face) wl_buffer_destroy(face);
    if (layerShell) zwlr_layer_shell_v1_destroy(layerShell);
    if (output) wl_output_destroy(output);
    if (shm) wl_shm_destroy(shm);
    if (compositor) wl_compositor_destroy(compositor);
  }

  bool open(const std::string& display) {
    auto connection = WaylandConnection::connect(display);
    if (!connection) return false;
    wl = std::move(*connection);
    auto globals = wl->globals();
    if (!globals) return false;
    struct Candidate {
      wl_output* output;
      int x = 0, y = 0;
    };
    std::vector<std::unique_ptr<Candidate>> outputs;
    for (const auto& g : *globals) {
      wl_registry* registry = wl->registry();
      if (g.interface == wl_compositor_interface.name)
        compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, g.name, &wl_compositor_interface, 4));
      else if (g.interface == wl_shm_interface.name)
        shm = static_cast<wl_shm*>(wl_registry_bind(registry, g.name, &wl_shm_interface, 1));
      else if (g.interface == zwlr_layer_shell_v1_interface.name)
        layerShell = static_cast<zwlr_layer_shell_v1*>(
            wl_registry_bind(registry, g.name, &zwlr_layer_shell_v1_interface, 1));
      else if (g.interface == wl_output_interface.name)
        outputs.push_back(std::make_unique<Candidate>(Candidate{
            static_cast<wl_output*>(wl_registry_bind(registry, g.name, &wl_output_interface, 1))}));
    }
    static const wl_output_listener listener = {
        [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
           std::int32_t, const char*, const char*, std::int32_t) {
          static_cast<Candidate*>(data)->x = x;
          static_cast<Candidate*>(data)->y = y;
        },
        [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
        [](void*, wl_output*) {},
        [](void*, wl_output*, std::int32_t) {},
        [](void*, wl_output*, const char*) {},
        [](void*, wl_output*, const char*) {},
    };
    for (auto& o : outputs) wl_output_add_listener(o->output, &listener, o.get());
    if (!wl->sync()) return false;
    for (auto& o : outputs) {
      if (!output && o->x == 0 && o->y == 0)
        output = o->output;
      else
        wl_output_destroy(o->output);
    }
    if (!compositor || !shm || !layerShell || !output) return false;
    return drawFace();
  }

  bool drawFace() {
    const int stride = kSize * 4;
    auto fd = WaylandConnection::sharedMemory(static_cast<std::size_t>(stride) * kSize);
    if (!fd) return false;
    void* pixels = mmap(nullptr, static_cast<std::size_t>(stride) * kSize, PROT_READ | PROT_WRITE,
                        MAP_SHARED, fd->get(), 0);
    if (pixels == MAP_FAILED) return false;
    // Premultiplied ARGB in native order: what cairo draws and wl_shm's ARGB8888 is.
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        static_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, kSize, kSize, stride);
    cairo_t* cr = cairo_create(image);
    drawAgentCursorFace(cr, true);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    cairo_surface_destroy(image);
    munmap(pixels, static_cast<std::size_t>(stride) * kSize);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd->get(), stride * kSize);
    face = wl_shm_pool_create_buffer(pool, 0, kSize, kSize, stride, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    return static_cast<bool>(wl->sync());
  }

  void place(ScreenPoint centre) {
    zwlr_layer_surface_v1_set_margin(layer, centre.y - kHalf, 0, 0, centre.x - kHalf);
  }

  void show(ScreenPoint centre) {
    if (!wl || !wl->usable()) return;
    // Each change is in place before the call returns, so the pointer events the agent
    // posts next never meet the cursor half-way through appearing or moving.
    if (layer) {
      place(centre);
      wl_surface_commit(surface);
      (void)wl->sync();
      return;
    }
    surface = wl_compositor_create_surface(compositor);
    // Clicks and the pointer go through to whatever is beneath.
    wl_region* none = wl_compositor_create_region(compositor);
    wl_surface_set_input_region(surface, none);
    wl_region_destroy(none);
    layer = zwlr_layer_shell_v1_get_layer_surface(
        layerShell, surface, output, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "quibex-agent-cursor");
    static const zwlr_layer_surface_v1_listener listener = {
        [](void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial, std::uint32_t,
           std::uint32_t) {
          zwlr_layer_surface_v1_ack_configure(layer, serial);
          static_cast<State*>(data)->configured = true;
        },
        [](void* data, zwlr_layer_surface_v1*) { static_cast<State*>(data)->takeDown(); },
    };
    configured = false;
    zwlr_layer_surface_v1_add_listener(layer, &listener, this);
    zwlr_layer_surface_v1_set_size(layer, kSize, kSize);
    zwlr_layer_surface_v1_set_anchor(
        layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    // Placed from the output's corner, whatever panels reserve.
    zwlr_layer_surface_v1_set_exclusive_zone(layer, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer, 0);
    place(centre);
    wl_surface_commit(surface);
    if (!wl->dispatchUntil([&] { return configured || !layer; }, std::chrono::seconds(2)) || !layer)
      return takeDown();
    wl_surface_attach(surface, face, 0, 0);
    wl_surface_damage(surface, 0, 0, kSize, kSize);
    wl_surface_commit(surface);
    (void)wl->sync();
  }

  void takeDown() {
    if (layer) zwlr_layer_surface_v1_destroy(layer);
    if (surface) wl_surface_destroy(surface);
    layer = nullptr;
    surface = nullptr;
  }

  void hide() {
    if (!layer) return;
    takeDown();
    // Once the compositor has handled the destruction, its next frame leaves the cursor out.
    (void)wl->sync();
  }
};

WaylandCursorOverlay::WaylandCursorOverlay(std::string display) : display_(std::move(display)) {}

WaylandCursorOverlay::~WaylandCursorOverlay() = default;

bool WaylandCursorOverlay::hasScreen() const {
  auto* self = const_cast<WaylandCursorOverlay*>(this);
  if (!state_) {
    self->state_ = std::make_unique<State>();
    if (!self->state_->open(display_)) self->state_->wl.reset();
  }
  return state_->wl && state_->wl->usable();
}

void WaylandCursorOverlay::showAt(ScreenPoint centre) {
  if (hasScreen()) state_->show(centre);
}

void WaylandCursorOverlay::hide() {
  if (state_ && state_->wl) state_->hide();
}

}  // namespace quibex
