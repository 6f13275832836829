#include "platform/linux/gtk/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quibex {

namespace {

GtkClipboard* generalClipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Targets that describe the selection instead of holding its content.
bool isMetaTarget(const std::string& t) {
  static const std::set<std::string> kMeta{
      "TARGETS", "MULTIPLE",        "TIMESTAMP",        "SAVE_TARGETS",
      "DELETE",  "INSERT_PROPERTY", "INSERT_SELECTION", "_GTK_TEXT_BUFFER_CONTENTS"};
  return kMeta.count(t) > 0;
}

std::string atomName(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string s = name ? name : "";
  g_free(name);
  return s;
}

// One readAll in progress; freed after the last GTK callback and the time limit.
struct ReadContext {
  std::weak_ptr<bool> alive;
  std::function<void(ClipboardContents)> done;
  std::vector<std::string> order;
  std::vector<std::optional<ClipboardItem>> items;
  std::size_t next = 0;  // the next target to request
  int refs = 0;
  guint timeout = 0;
  bool finished = false;

  // The caller holds a reference, so this never frees the context.
  void finish() {
    if (finished) return;
    finished = true;
    if (timeout) {
      g_source_remove(timeout);
      timeout = 0;
      --refs;  // the time limit's
    }
    ClipboardContents out;
    for (auto& item : items)
      if (item) out.push_back(std::move(*item));
    if (!alive.expired() && done) done(std::move(out));
    done = nullptr;
  }
  void release() {
    if (--refs == 0) delete this;
  }
};

void requestNext(GtkClipboard* clipboard, ReadContext* ctx);

// One target at a time: GTK refuses a conversion while another on the same clipboard runs.
void onContents(GtkClipboard* clipboard, GtkSelectionData* data, gpointer user) {
  auto* ctx = static_cast<ReadContext*>(user);
  std::size_t index = ctx->next - 1;
  if (!ctx->finished && data && gtk_selection_data_get_length(data) >= 0) {
    ClipboardItem item;
    item.target = ctx->order[index];
    item.type = atomName(gtk_selection_data_get_data_type(data));
    item.format = gtk_selection_data_get_format(data);
    const guchar* bytes = gtk_selection_data_get_data(data);
    int length = gtk_selection_data_get_length(data);
    if (bytes && length > 0)
      item.data.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    ctx->items[index] = std::move(item);
  }
  requestNext(clipboard, ctx);
  ctx->release();
}

void requestNext(GtkClipboard* clipboard, ReadContext* ctx) {
  if (ctx->finished || ctx->next >= ctx->order.size()) return ctx->finish();
  ++ctx->refs;
  GdkAtom target = gdk_atom_intern(ctx->order[ctx->next++].c_str(), FALSE);
  gtk_clipboard_request_contents(clipboard, target, onContents, ctx);
}

void onTargets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user) {
  auto* ctx = static_cast<ReadContext*>(user);
  if (!ctx->finished && atoms && count > 0) {
    for (gint i = 0; i < count; ++i) {
      std::string name = atomName(atoms[i]);
      if (name.empty() || isMetaTarget(name)) continue;
      ctx->order.push_back(name);
    }
    ctx->items.resize(ctx->order.size());
  }
  requestNext(clipboard, ctx);
  ctx->release();
}

// What this program owns while it holds the clipboard: the items of writeAll, each under
// its own target, or (with `html`) one HTML item with its text alternative.
struct Offered {
  ClipboardContents items;
  std::optional<std::string> html;
  std::string text;
};

constexpr guint kHtmlInfo = 0, kTextInfo = 1;

void offer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  auto* offered = static_cast<Offered*>(user);
  if (offered->html) {
    if (info == kHtmlInfo)
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(offered->html->data()),
                             static_cast<gint>(offered->html->size()));
    else
      gtk_selection_data_set_text(data, offered->text.data(),
                                  static_cast<gint>(offered->text.size()));
    return;
  }
  if (info >= offered->items.size()) return;
  const ClipboardItem& item = offered->items[info];
  int format = item.format == 16 || item.format == 32 ? item.format : 8;
  gtk_selection_data_set(
      data, gdk_atom_intern(item.type.empty() ? item.target.c_str() : item.type.c_str(), FALSE),
      format, reinterpret_cast<const guchar*>(item.data.data()),
      static_cast<gint>(item.data.size()));
}

void releaseOffer(GtkClipboard*, gpointer user) { delete static_cast<Offered*>(user); }

// Takes the clipboard with `offered` (which GTK then owns) and lets a clipboard manager
// keep a copy for when this program exits.
void own(GtkClipboard* clipboard, const GtkTargetEntry* targets, guint count, Offered* offered) {
  if (!gtk_clipboard_set_with_data(clipboard, targets, count, offer, releaseOffer, offered))
    delete offered;
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

}  // namespace

GtkClipboardAccess::GtkClipboardAccess() : alive_(std::make_shared<bool>(true)) {}

GtkClipboardAccess::~GtkClipboardAccess() = default;

void GtkClipboardAccess::setText(const std::string& text) {
  GtkClipboard* clipboard = generalClipboard();
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

void GtkClipboardAccess::setHtml(const std::string& html, const std::string& text) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtmlInfo);
  gtk_target_list_add_text_targets(list, kTextInfo);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  own(generalClipboard(), targets, static_cast<guint>(count), new Offered{{}, html, text});
  gtk_target_table_free(targets, count);
}

void GtkClipboardAccess::readAll(std::function<void(ClipboardContents)> done) {
  auto* ctx = new ReadContext;
  ctx->alive = alive_;
  ctx->done = std::move(done);
  ctx->refs = 2;  // the targets request and the time limit
  ctx->timeout = g_timeout_add(
      1000,
      [](gpointer user) -> gboolean {
        auto* c = static_cast<ReadContext*>(user);
        c->timeout = 0;
        c->finish();
        c->release();
        return G_SOURCE_REMOVE;
      },
      ctx);
  gtk_clipboard_request_targets(generalClipboard(), onTargets, ctx);
}

void GtkClipboardAccess::writeAll(const ClipboardContents& contents) {
  if (contents.empty()) return;
  auto* offered = new Offered{contents, std::nullopt, {}};
  std::vector<GtkTargetEntry> targets;
  for (std::size_t i = 0; i < offered->items.size(); ++i)
    targets.push_back(GtkTargetEntry{const_cast<gchar*>(offered->items[i].target.c_str()), 0,
                                     static_cast<guint>(i)});
  own(generalClipboard(), targets.data(), static_cast<guint>(targets.size()), offered);
}

}  // namespace quibex
