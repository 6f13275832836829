// The in-memory clipboard for tests: every content set is recorded in public members, and
// reads answer at once or, with `holdReads`, when the test calls `answerReads` (as another
// program that owns the clipboard answers later). One thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace quibex {

class SimClipboard final : public Clipboard {
 public:
  /// The item setText offers (GTK offers more text targets; tests look at this one).
  static ClipboardItem plainItem(const std::string& text) {
    return ClipboardItem{"UTF8_STRING", "UTF8_STRING", 8, text};
  }

  void setText(const std::string& text) override { set({plainItem(text)}); }
  void setHtml(const std::string& html, const std::string& text) override {
    set({ClipboardItem{"text/html", "text/html", 8, html}, plainItem(text)});
  }
  void readAll(std::function<void(ClipboardContents)> done) override {
    ++readCount;
    if (holdReads) {
      pendingReads.push_back(std::move(done));
      return;
    }
    done(contents);
  }
  void writeAll(const ClipboardContents& c) override {
    if (!c.empty()) set(c);
  }

  void answerReads() {
    auto reads = std::move(pendingReads);
    pendingReads.clear();
    for (auto& done : reads) done(contents);
  }
  /// The plain text on the clipboard, or "" when it has none.
  std::string text() const { return textOf(contents); }
  /// The HTML on the clipboard, if it has any.
  std::optional<std::string> html() const {
    for (const auto& item : contents)
      if (item.target == "text/html") return item.data;
    return std::nullopt;
  }
  /// The plain text of every content set, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : history) out.push_back(textOf(c));
    return out;
  }

  ClipboardContents contents;
  std::vector<ClipboardContents> history;  ///< every content set, in order
  bool holdReads = false;
  std::vector<std::function<void(ClipboardContents)>> pendingReads;
  int readCount = 0;

 private:
  static std::string textOf(const ClipboardContents& c) {
    for (const auto& item : c)
      if (item.target == "UTF8_STRING") return item.data;
    return "";
  }
  void set(ClipboardContents c) {
    contents = std::move(c);
    history.push_back(contents);
  }
};

}  // namespace quibex
