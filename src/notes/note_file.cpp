#include "notes/note_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace quibex::notes {

namespace {

constexpr std::string_view kIdMeta = "leafquill-id";
constexpr std::string_view kCreatedMeta = "leafquill-created";
constexpr std::string_view kModifiedMeta = "leafquill-modified";

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The classifications of the "C" locale (the process never sets another), without a call
// per character.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// True when `text` has a byte of 0x80 or above or an '&', looked for eight bytes at a time.
bool hasNonAsciiOrAmpersand(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kAmpersands = kOnes * '&';
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t x = w ^ kAmpersands;  // a zero byte where w has '&'
    if ((w | ((x - kOnes) & ~x)) & kHigh) return true;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80 || text[i] == '&') return true;
  return false;
}

// Lower-cases ASCII text in place, eight bytes at a time (every byte below 0x80).
void lowerAsciiInPlace(std::string& text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // The high bit of a byte set where it is 'A'..'Z': b + 0x3F reaches 0x80 from 'A' on,
    // b + 0x25 from past 'Z' on; no byte carries into the next.
    const std::uint64_t upper = (w + kOnes * 0x3F) & ~(w + kOnes * 0x25) & kHigh;
    w |= upper >> 2;
    std::memcpy(text.data() + i, &w, 8);
  }
  for (; i < text.size(); ++i) text[i] = asciiLower(text[i]);
}

// Whether `text` at `at` holds `pattern` (lower-case ASCII), case ignored.
bool matchesNoCaseAt(std::string_view text, size_t at, std::string_view pattern) {
  size_t k = 0;
  while (k < pattern.size() && asciiLower(text[at + k]) == pattern[k]) ++k;
  return k == pattern.size();
}

// Case-insensitive search for an ASCII pattern. A pattern that starts with something other
// than a letter (every tag does, with '<') jumps from one of its first character to the
// next with memchr.
size_t findNoCase(std::string_view text, std::string_view pattern, size_t from = 0) {
  if (pattern.empty() || text.size() < pattern.size()) return std::string_view::npos;
  const size_t last = text.size() - pattern.size();  // the last place it can start
  if (asciiLower(pattern[0]) == pattern[0] && (pattern[0] < 'a' || pattern[0] > 'z')) {
    for (size_t i = from; i <= last;) {
      const void* hit = std::memchr(text.data() + i, pattern[0], last + 1 - i);
      if (!hit) break;
      i = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      if (matchesNoCaseAt(text, i, pattern)) return i;
      ++i;
    }
    return std::string_view::npos;
  }
  for (size_t i = from; i <= last; ++i)
    if (matchesNoCaseAt(text, i, pattern)) return i;
  return std::string_view::npos;
}

size_t rfindNoCase(std::string_view text, std::string_view pattern) {
  if (pattern.empty() || text.size() < pattern.size()) return std::string_view::npos;
  if (pattern[0] < 'a' || pattern[0] > 'z') {
    for (size_t end = text.size() - pattern.size() + 1; end > 0;) {
      const void* hit = ::memrchr(text.data(), pattern[0], end);
      if (!hit) break;
      size_t i = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      if (matchesNoCaseAt(text, i, pattern)) return i;
      end = i;
    }
    return std::string_view::npos;
  }
  for (size_t i = text.size() - pattern.size() + 1; i-- > 0;)
    if (matchesNoCaseAt(text, i, pattern)) return i;
  return std::string_view::npos;
}

// Reads the attributes of one tag's inside text (after the tag name).
std::optional<std::string> attribute(std::string_view tag, std::string_view wanted) {
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (isAsciiSpace(static_cast<unsigned char>(tag[i])) || tag[i] == '/'))
      ++i;
    size_t nameStart = i;
    while (i < tag.size() && tag[i] != '=' && tag[i] != '>' &&
           !isAsciiSpace(static_cast<unsigned char>(tag[i])))
      ++i;
    std::string name(tag.substr(nameStart, i - nameStart));
    std::transform(name.begin(), name.end(), name.begin(), asciiLower);
    while (i < tag.size() && isAsciiSpace(static_cast<unsigned char>(tag[i]))) ++i;
    std::string value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && isAsciiSpace(static_cast<unsigned char>(tag[i]))) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i++];
        size_t end = tag.find(q, i);
        if (end == std::string_view::npos) end = tag.size();
        value = decodeHtmlEntities(tag.substr(i, end - i));
        i = end + 1;
      } else {
        size_t start = i;
        while (i < tag.size() && !isAsciiSpace(static_cast<unsigned char>(tag[i])) && tag[i] != '>')
          ++i;
        value = decodeHtmlEntities(tag.substr(start, i - start));
      }
    }
    if (name.empty()) {
      if (i == nameStart) ++i;
      continue;
    }
    if (name == wanted) return value;
  }
  return std::nullopt;
}

bool isBlockTag(std::string_view name) {
  static constexpr std::array<std::string_view, 20> kBlocks = {
      "div", "p",  "h1", "h2", "h3",    "h4",  "h5", "h6",         "li",      "ul",
      "ol",  "tr", "td", "th", "table", "pre", "hr", "blockquote", "section", "article"};
  return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end();
}

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string decodeHtmlEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    size_t semi = text.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += text[i++];
      continue;
    }
    std::string_view ref = text.substr(i + 1, semi - i - 1);
    bool done = true;
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref == "nbsp") {
      out += "\xC2\xA0";
    } else if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      unsigned long cp = 0;
      bool ok = !digits.empty();
      for (char d : digits) {
        int v = std::isdigit(static_cast<unsigned char>(d))           ? d - '0'
                : hex && std::isxdigit(static_cast<unsigned char>(d)) ? asciiLower(d) - 'a' + 10
                                                                      : -1;
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
      }
      if (ok) {
        appendUtf8(out, cp == 0 ? kReplacementCharacter : static_cast<char32_t>(cp));
      } else {
        done = false;
      }
    } else {
      done = false;
    }
    if (done) {
      i = semi + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

namespace {

std::string metadataLines(const std::string& id, SystemTime created, SystemTime modified) {
  std::string out;
  out += "<meta name=\"" + std::string(kIdMeta) + "\" content=\"" + escapeHtml(id) + "\">\n";
  out += "<meta name=\"" + std::string(kCreatedMeta) + "\" content=\"" + formatIso8601(created) +
         "\">\n";
  out += "<meta name=\"" + std::string(kModifiedMeta) + "\" content=\"" + formatIso8601(modified) +
         "\">\n";
  return out;
}

// Where parseNoteFile finds the head: the "<head" and "</head>" it reads, or nullopt.
std::optional<std::pair<size_t, size_t>> headSpan(std::string_view file) {
  size_t open = findNoCase(file, "<head");
  size_t end = findNoCase(file, "</head>");
  if (open == std::string_view::npos || end == std::string_view::npos || open >= end)
    return std::nullopt;
  return std::pair{open, end};
}

}  // namespace

std::string renderNoteFile(const std::string& id, const std::string& name, SystemTime created,
                           SystemTime modified, std::string_view body) {
  std::string out;
  out.reserve(body.size() + name.size() + 400);
  out += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
  out += metadataLines(id, created, modified);
  out += "<title>" + escapeHtml(name) + "</title>\n</head>\n<body>\n";
  out += body;
  out += "\n</body>\n</html>\n";
  return out;
}

std::string addNoteMetadata(std::string_view file, const std::string& id, SystemTime created,
                            SystemTime modified) {
  std::string lines = metadataLines(id, created, modified);
  std::string out;
  out.reserve(file.size() + lines.size() + 16);
  if (auto head = headSpan(file)) {
    // Right after the head's opening tag; the reader takes the last of repeated entries,
    // so dates the file already states keep their word. A head whose opening tag never
    // closes gets the lines at its end, after a ">" that closes whatever is open there.
    auto [open, end] = *head;
    size_t gt = file.find('>', open);
    bool tagCloses = gt < end;
    size_t at = tagCloses ? gt + 1 : end;
    out.append(file.substr(0, at));
    out += tagCloses ? "\n" : ">\n";
    out += lines;
    out.append(file.substr(at));
    return out;
  }
  // No head the reader would see: one in front. Without a body tag the body is then
  // everything after it, which is the whole original file.
  out += "<head>\n";
  out += lines;
  out += "</head>";
  out.append(file);
  return out;
}

NoteFileContent parseNoteFile(std::string_view file) {
  NoteFileContent c;
  size_t bodySearchFrom = 0;
  if (auto span = headSpan(file)) {
    auto [headOpen, headEnd] = *span;
    std::string_view head = file.substr(headOpen, headEnd - headOpen);
    size_t pos = 0;
    while ((pos = findNoCase(head, "<meta", pos)) != std::string_view::npos) {
      size_t close = head.find('>', pos);
      if (close == std::string_view::npos) break;
      std::string_view tag = head.substr(pos + 5, close - pos - 5);
      pos = close + 1;
      auto metaName = attribute(tag, "name");
      auto content = attribute(tag, "content");
      if (!metaName || !content) continue;
      if (*metaName == kIdMeta) {
        c.id = *content;
      } else if (*metaName == kCreatedMeta) {
        c.created = parseIso8601(*content);
      } else if (*metaName == kModifiedMeta) {
        c.modified = parseIso8601(*content);
      }
    }
    size_t titleOpen = findNoCase(head, "<title");
    if (titleOpen != std::string_view::npos) {
      size_t titleStart = head.find('>', titleOpen);
      size_t titleEnd = findNoCase(head, "</title>");
      if (titleStart != std::string_view::npos && titleEnd != std::string_view::npos &&
          titleEnd > titleStart)
        c.name = decodeHtmlEntities(head.substr(titleStart + 1, titleEnd - titleStart - 1));
    }
    bodySearchFrom = headEnd + 7;
  }
  size_t bodyOpen = findNoCase(file, "<body", bodySearchFrom);
  size_t bodyStart = bodySearchFrom;
  if (bodyOpen != std::string_view::npos) {
    size_t gt = file.find('>', bodyOpen);
    bodyStart = gt == std::string_view::npos ? file.size() : gt + 1;
  }
  size_t bodyEnd = rfindNoCase(file, "</body>");
  if (bodyEnd == std::string_view::npos || bodyEnd < bodyStart) bodyEnd = file.size();
  std::string_view body = file.substr(bodyStart, bodyEnd - bodyStart);
  // The writer puts one line feed after <body> and one before </body>.
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  c.body = std::string(body);
  return c;
}

std::string plaintextFromHtml(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  auto lineBreak = [&] {
    if (!out.empty() && out.back() != '\n') out += '\n';
  };
  size_t i = 0;
  size_t textStart = 0;
  auto flushText = [&](size_t end) {
    if (end <= textStart) return;
    std::string_view text = html.substr(textStart, end - textStart);
    if (text.find('&') == std::string_view::npos) {
      out.append(text);
    } else {
      out += decodeHtmlEntities(text);
    }
  };
  while (i < html.size()) {
    if (html[i] != '<') {
      ++i;
      continue;
    }
    // A tag, a comment or a lone "<".
    if (html.compare(i, 4, "<!--") == 0) {
      flushText(i);
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      textStart = i;
      continue;
    }
    size_t k = i + 1;
    bool closing = k < html.size() && html[k] == '/';
    if (closing) ++k;
    size_t nameStart = k;
    while (k < html.size() && isAsciiAlnum(static_cast<unsigned char>(html[k]))) ++k;
    if (k == nameStart && !(k < html.size() && html[k] == '!')) {
      ++i;  // a "<" that starts no tag is text
      continue;
    }
    size_t gt = html.find('>', k);
    if (gt == std::string_view::npos) {
      ++i;
      continue;
    }
    flushText(i);
    std::string name(html.substr(nameStart, k - nameStart));
    std::transform(name.begin(), name.end(), name.begin(), asciiLower);
    i = gt + 1;
    if (!closing && (name == "script" || name == "style" || name == "head" || name == "title")) {
      size_t end = findNoCase(html, "</" + name, i);
      if (end == std::string_view::npos) {
        i = html.size();
      } else {
        size_t endGt = html.find('>', end);
        i = endGt == std::string_view::npos ? html.size() : endGt + 1;
      }
    } else if (name == "br") {
      out += '\n';
    } else if (isBlockTag(name)) {
      lineBreak();
    }
    textStart = i;
  }
  flushText(html.size());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool plaintextMayContain(std::string_view html, std::string_view foldedNeedle) {
  if (foldedNeedle.empty()) return true;
  // Character references and non-ASCII characters (some of which fold to ASCII letters,
  // like KELVIN SIGN to "k") are left to the full comparison.
  if (hasNonAsciiOrAmpersand(html)) return true;
  // From here the plain text is ASCII, so it cannot hold a needle that is not.
  for (char c : foldedNeedle)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  // The plain text puts line breaks between blocks; a needle spanning one is not judged.
  if (foldedNeedle.find('\n') != std::string_view::npos) return true;

  // The text runs between tags, joined without the line breaks the plain text puts
  // between some of them (those could only part a match, never make one), lower-cased.
  // Tags are recognised exactly as plaintextFromHtml recognises them.
  thread_local std::string text;
  text.clear();
  size_t i = 0;
  size_t runStart = 0;
  while (i < html.size()) {
    const void* lt = std::memchr(html.data() + i, '<', html.size() - i);
    if (lt == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(lt) - html.data());
    size_t k = i + 1;
    bool closing = k < html.size() && html[k] == '/';
    if (closing) ++k;
    if (k < html.size() && html[k] == '!') return true;  // a comment or declaration
    size_t nameStart = k;
    while (k < html.size() && isAsciiAlnum(static_cast<unsigned char>(html[k]))) ++k;
    if (k == nameStart) {
      ++i;  // a "<" that starts no tag is text
      continue;
    }
    size_t gt = html.find('>', k);
    if (gt == std::string_view::npos) {
      ++i;
      continue;
    }
    if (!closing) {
      std::string_view name = html.substr(nameStart, k - nameStart);
      for (std::string_view hidden : {"script", "style", "head", "title"}) {
        if (name.size() == hidden.size() &&
            std::equal(name.begin(), name.end(), hidden.begin(),
                       [](char a, char b) { return asciiLower(a) == b; }))
          return true;  // its content is left out of the text
      }
    }
    text.append(html.substr(runStart, i - runStart));
    i = gt + 1;
    runStart = i;
  }
  text.append(html.substr(runStart));
  lowerAsciiInPlace(text);
  return text.find(foldedNeedle) != std::string::npos;
}

}  // namespace quibex::notes
