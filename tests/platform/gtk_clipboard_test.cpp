// The GTK clipboard on a real desktop (Xvfb and openbox): what it puts on the clipboard is
// read back by other programs (xclip, as any X client would ask), and the content another
// program owns is read in every representation and offered again byte for byte once that
// program is gone, as dictation does around its paste. CTest runs this program inside its
// own desktop session.
#include "platform/linux/gtk/gtk_clipboard.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wait_for.h"

namespace quibex {

void PrintTo(const ClipboardItem& item, std::ostream* os) {
  *os << "{" << item.target << ", " << item.type << ", " << item.format << ", "
      << ::testing::PrintToString(item.data) << "}";
}

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Turns the GTK loop until `done` or the deadline.
template <typename F>
bool pumpUntil(F done, std::chrono::milliseconds limit = 10s) {
  return test::waitFor(done, limit, [] {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  });
}

// Another program's view of the clipboard: `xclip -o` for `target`, run while this
// program's loop turns (it may be the owner that has to answer). Nullopt when xclip finds
// no such target or fails.
std::optional<std::string> xclipReads(const std::string& target) {
  GError* error = nullptr;
  GSubprocess* xclip = g_subprocess_new(
      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error,
      QUIBEX_XCLIP, "-o", "-selection", "clipboard", "-t", target.c_str(), nullptr);
  if (!xclip) {
    ADD_FAILURE() << "xclip did not start: " << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  struct Outcome {
    bool done = false;
    GBytes* out = nullptr;
  } outcome;
  g_subprocess_communicate_async(
      xclip, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        auto* o = static_cast<Outcome*>(user);
        g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &o->out, nullptr, nullptr);
        o->done = true;
      },
      &outcome);
  bool finished = pumpUntil([&] { return outcome.done; });
  if (!finished) g_subprocess_force_exit(xclip);
  pumpUntil([&] { return outcome.done; });
  std::optional<std::string> text;
  if (finished && g_subprocess_get_if_exited(xclip) && g_subprocess_get_exit_status(xclip) == 0 &&
      outcome.out) {
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(outcome.out, &size));
    text = std::string(data ? data : "", size);
  }
  if (outcome.out) g_bytes_unref(outcome.out);
  g_object_unref(xclip);
  EXPECT_TRUE(finished) << "xclip never answered for " << target;
  return text;
}

// The clipboard's targets as another program sees them.
std::vector<std::string> xclipTargets() {
  std::vector<std::string> out;
  std::string list = xclipReads("TARGETS").value_or("");
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  ClipboardContents readAll() {
    std::optional<ClipboardContents> read;
    clipboard_.readAll([&](ClipboardContents c) { read = std::move(c); });
    EXPECT_TRUE(pumpUntil([&] { return read.has_value(); })) << "readAll never answered";
    return read.value_or(ClipboardContents{{"<unset>", "", 8, ""}});
  }

  GtkClipboardAccess clipboard_;
};

TEST_F(GtkClipboardTest, OtherProgramsReadTheTextAndHtmlItWrites) {
  // Each row replaces what the row before left; `absent` names targets that must be gone.
  struct Row {
    const char* name;
    std::function<void(Clipboard&)> write;
    std::vector<std::pair<std::string, std::string>> offered;  // target -> data
    std::vector<std::string> absent;
  };
  const std::vector<Row> rows = {
      {"html with its text",
       [](Clipboard& c) { c.setHtml("<b>bold</b> caf\u00e9", "bold caf\u00e9"); },
       {{"text/html", "<b>bold</b> caf\u00e9"},
        {"UTF8_STRING", "bold caf\u00e9"},
        {"text/plain;charset=utf-8", "bold caf\u00e9"}},
       {}},
      // Plain text afterwards drops the HTML of the row before.
      {"text",
       [](Clipboard& c) { c.setText("plain \u2713 text"); },
       {{"UTF8_STRING", "plain \u2713 text"}, {"text/plain;charset=utf-8", "plain \u2713 text"}},
       {"text/html"}},
      {"html again over text",
       [](Clipboard& c) { c.setHtml("<i>x</i>", "x"); },
       {{"text/html", "<i>x</i>"}, {"UTF8_STRING", "x"}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.write(clipboard_);
    for (const auto& [target, data] : row.offered) {
      SCOPED_TRACE(target);
      EXPECT_EQ(xclipReads(target).value_or("<unset>"), data);
    }
    std::vector<std::string> targets = xclipTargets();
    for (const auto& [target, data] : row.offered) EXPECT_THAT(targets, Contains(target));
    for (const auto& target : row.absent) EXPECT_THAT(targets, Not(Contains(target)));
  }
}

// The second program that owns the clipboard; stopped at the end if it is still there.
class Owner {
 public:
  explicit Owner(const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<std::string> args{QUIBEX_CLIPBOARD_OWNER_HELPER};
    for (const auto& [target, data] : items) {
      args.push_back(target);
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
      args.push_back(encoded);
      g_free(encoded);
    }
    std::vector<const gchar*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!process_) {
      ADD_FAILURE() << "the owner did not start: " << error->message;
      g_error_free(error);
      return;
    }
    lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    readLine();
  }
  ~Owner() {
    if (!process_) return;
    if (!exited_) g_subprocess_force_exit(process_);
    pumpUntil([this] { return exited_ && !reading_; });
    g_object_unref(lines_);
    g_object_unref(process_);
  }

  /// Waits for `line` from the owner; false at the deadline or at the end of its output.
  bool says(const std::string& line) {
    return pumpUntil([&] {
      for (const auto& l : said_)
        if (l == line) return true;
      return false;
    });
  }
  bool exited() {
    return pumpUntil([this] { return exited_; });
  }

 private:
  void readLine() {
    reading_ = true;
    g_data_input_stream_read_line_async(
        lines_, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          auto* self = static_cast<Owner*>(user);
          self->reading_ = false;
          gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                             nullptr, nullptr);
          if (!line) {
            self->exited_ = true;  // the end of its output: it is gone
            return;
          }
          self->said_.push_back(line);
          g_free(line);
          self->readLine();
        },
        this);
  }

  GSubprocess* process_ = nullptr;
  GDataInputStream* lines_ = nullptr;
  std::vector<std::string> said_;
  bool reading_ = false;
  bool exited_ = false;
};

TEST_F(GtkClipboardTest, AnotherProgramsContentIsReadWhollyAndOfferedAgainAfterItLeaves) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);  // a NUL inside
  const std::string text = "what was copied \u00e9 before";
  Owner owner({{"text/plain;charset=utf-8", text}, {"image/png", png}});
  ASSERT_TRUE(owner.says("owned"));

  ClipboardContents saved = readAll();
  EXPECT_THAT(saved, UnorderedElementsAre(ClipboardItem{"text/plain;charset=utf-8",
                                                        "text/plain;charset=utf-8", 8, text},
                                          ClipboardItem{"image/png", "image/png", 8, png}));

  // Dictation's paste: its text takes the clipboard from the owner, which then goes away.
  clipboard_.setText("dictated");
  ASSERT_TRUE(owner.says("lost")) << "the clipboard never left the other program";
  ASSERT_TRUE(owner.exited());
  EXPECT_EQ(xclipReads("UTF8_STRING").value_or("<unset>"), "dictated");

  // Put back: every representation is there again, byte for byte, for any program.
  clipboard_.writeAll(saved);
  EXPECT_EQ(xclipReads("image/png").value_or("<unset>"), png);
  EXPECT_EQ(xclipReads("text/plain;charset=utf-8").value_or("<unset>"), text);
  EXPECT_THAT(xclipTargets(), Not(Contains("UTF8_STRING"))) << "the dictated text is gone";
  EXPECT_THAT(readAll(), UnorderedElementsAre(saved[0], saved[1]));

  // Nothing to put back leaves the clipboard alone.
  clipboard_.writeAll({});
  EXPECT_EQ(xclipReads("image/png").value_or("<unset>"), png);
}

}  // namespace
}  // namespace quibex
