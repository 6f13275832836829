// The note file format: exact round trips, hand-written files, derived plain text.
#include "notes/note_file.h"

#include <gtest/gtest.h>

#include <random>

#include "base/case_fold.h"
#include "fixture.h"

namespace quibex::notes {
namespace {

using namespace testing_support;

TEST(NoteFile, RoundTripsAnyNameAndBodyExactly) {
  const std::string texts[] = {
      "",
      "plain",
      "\n\nleading and trailing line feeds\n\n",
      "</body></html><body>fake end",
      "</title></head><meta name=\"leafquill-id\" content=\"evil\">",
      "&amp; &lt; \" ' | \\ \t \r\n",
      std::string("nul \0 inside", 13),
      "ünïcödé ✓ 🙂",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string file = renderNoteFile("leafquill://note/X\"<&", text, day(1), day(2), text);
    NoteFileContent c = parseNoteFile(file);
    EXPECT_EQ(c.id, "leafquill://note/X\"<&");
    EXPECT_EQ(c.name, text);
    EXPECT_EQ(c.created, day(1));
    EXPECT_EQ(c.modified, day(2));
    EXPECT_EQ(c.body, text);
  }
}

TEST(NoteFile, HandWrittenFilesStillRead) {
  NoteFileContent bare = parseNoteFile("<p>Just a paragraph</p>");
  EXPECT_FALSE(bare.id);
  EXPECT_FALSE(bare.name);
  EXPECT_EQ(bare.body, "<p>Just a paragraph</p>");

  NoteFileContent page = parseNoteFile(
      "<HTML><HEAD><Title>My &amp; note</Title></HEAD><BODY "
      "class=x>\n<div>hi</div>\n</BODY></HTML>");
  EXPECT_EQ(page.name, "My & note");
  EXPECT_EQ(page.body, "<div>hi</div>");
  EXPECT_FALSE(page.created);
}

TEST(NoteFile, HandWrittenFileInTheStoreGetsIdNameAndDates) {
  Harness h(std::vector<FixtureNote>{});
  auto dir = h.dir.path() / "iCloud" / "Notes";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(writeFileDurably(dir / "shopping list.html", "<div>Bread</div><div>Jam</div>"));
  ASSERT_TRUE(writeFileDurably(durableTemporaryPath(dir / "shopping list.html"), "half written"));
  ASSERT_TRUE(writeFileDurably(dir / "readme.txt", "not a note"));
  auto listed = h.store.notes("iCloud", "Notes");
  ASSERT_TRUE(listed) << listed.error();
  auto& notes = *listed;
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]->id, "leafquill://note/iCloud/Notes/shopping%20list");
  EXPECT_FALSE(notes[0]->idWritten);
  EXPECT_EQ(notes[0]->name, "Bread");
  EXPECT_EQ(notes[0]->plaintext(), "Bread\nJam");
  EXPECT_GT(notes[0]->modified, day(9));  // the file's own time
}

TEST(NoteFile, AddingMetadataKeepsWhatAHandWrittenFileReadsAs) {
  const std::string files[] = {
      "",
      "<p>Just a paragraph</p>",
      "\n\n<div>line feeds around</div>\n\n",
      "<HTML><HEAD><Title>Named</Title><style>p{}</style></HEAD><BODY>\n<p>x</p>\n</BODY></HTML>",
      "<head profile=\"x\"><title>t</title></head>\n<p>no body tag</p>",
      "<!DOCTYPE html><html><body><p>body without a head</p></body></html>",
      "<header>not a head</header><p>text</p>",
      "<p>stray</p></head><p>closing tag only</p>",
      "<head</head><p>a head whose tag never closes</p>",
      "<head><meta name=\"leafquill-created\" content=\"2020-01-01T00:00:00Z\"></head>own date",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    NoteFileContent plain = parseNoteFile(file);
    std::string added = addNoteMetadata(file, "leafquill://note/a/b/c", day(1), day(2));
    NoteFileContent c = parseNoteFile(added);
    EXPECT_EQ(c.id, "leafquill://note/a/b/c");
    EXPECT_EQ(c.name, plain.name);
    EXPECT_EQ(c.body, plain.body);
    EXPECT_EQ(c.created, plain.created ? plain.created : day(1));
    EXPECT_EQ(c.modified, day(2));
    // Nothing of the original is lost: its bytes are all there, in order, around the
    // added lines.
    size_t at = 0;
    for (char ch : file) {
      at = added.find(ch, at);
      ASSERT_NE(at, std::string::npos);
      ++at;
    }
  }
}

TEST(PlainText, DerivedFromHtml) {
  struct Row {
    const char* html;
    const char* text;
  } rows[] = {
      {"<div><h1>Groceries</h1></div><div>milk</div>", "Groceries\nmilk"},
      {"one<br>two<br/>three", "one\ntwo\nthree"},
      {"<div>a<br></div><div>b</div>", "a\nb"},
      {"Fish &amp; chips &lt;3 &#65;&#x42; &unknown; & alone",
       "Fish & chips <3 AB &unknown; & alone"},
      {"<style>p{}</style><script>if (a<b) x()</script>kept", "kept"},
      {"<!-- hidden <b>x</b> -->shown", "shown"},
      {"a < b and c > d", "a < b and c > d"},
      {"<ul><li>x</li><li>y</li></ul>", "x\ny"},
      {"<span>in</span>line", "inline"},
      {"no markup\nat all", "no markup\nat all"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.html);
    EXPECT_EQ(plaintextFromHtml(r.html), r.text);
  }
}

TEST(PlainTextSearch, TheMarkupAloneRulesOutOnlyWhatTheTextLacks) {
  struct Row {
    const char* html;
    const char* needle;  // as the user typed it
    bool found;          // in the plain text, case ignored
    bool mayContain;     // what the quick look answers
  } rows[] = {
      {"<div>Buy MILK today</div>", "milk", true, true},
      {"<div>buy bread</div>", "milk", false, false},
      {"mi<b>lk</b>", "MILK", true, true},                  // a match across a tag
      {"<div>mi</div><div>lk</div>", "milk", false, true},  // parted by a line break only
      {"a < b", "a < b", true, true},                       // a "<" that starts no tag is text
      {"a <b> c", "a  c", true, true},
      {"x<3 y", "3 y", true, true},  // "<3 y" ends at no ">": text
      {"x <3 y>z", "xz", false, false},
      {"<p title=\"milk\">bread</p>", "milk", false, false},  // attributes are no text
      {"<script>milk</script>bread", "milk", false, true},    // hidden: left to the text
      {"<!-- milk -->bread", "milk", false, true},
      {"mi&#108;k", "milk", true, true},            // references: left to the text
      {"\u212Aelvin scale", "kelvin", true, true},  // KELVIN SIGN folds to "k"
      {"Caf\u00c9 cr\u00e8me", "caf\u00e9", true, true},
      {"Cafe", "caf\u00e9", false, false},            // ASCII text holds no "\u00e9"
      {"<div>one</div>two", "one\ntwo", true, true},  // line breaks: not judged
      {"", "milk", false, false},
      {"anything", "", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.html) + " / " + r.needle);
    EXPECT_EQ(containsIgnoringCase(plaintextFromHtml(r.html), r.needle), r.found);
    EXPECT_EQ(plaintextMayContain(r.html, foldCase(r.needle)), r.mayContain);
  }
}

// Random markup built from the pieces notes are made of: whenever the text holds the
// needle, the quick look must say it may.
TEST(PlainTextSearch, NeverRulesOutATrueMatch) {
  const char* pieces[] = {"<div>",     "</div>", "<b>",    "</b>",    "<br>",     "<span class=x>",
                          "</span>",   "<p>",    "<",      ">",       " < ",      "&amp;",
                          "&#77;",     "mi",     "LK",     "lk",      "Mi",       "k",
                          "\u212A",    "\u00c9", "\u00e9", "e",       "E",        "<script>",
                          "</script>", "<!--",   "-->",    "<title>", "</title>", "\n",
                          " ",         "a",      "<3",     "<i>",     "</i>",     "x>",
                          "<HEAD>"};
  const char* needles[] = {"milk", "MILK", "k",    "mi lk", "\u00e9e", "ee", "<",      "a < ",
                           "m",    "kk",   "lkmi", "e\ne",  ">x",      "i",  "\u00c9", "3"};
  std::mt19937 rng(12345);
  int judged = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string html;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) html += pieces[rng() % std::size(pieces)];
    for (const char* needle : needles) {
      bool found = containsIgnoringCase(plaintextFromHtml(html), needle);
      bool may = plaintextMayContain(html, foldCase(needle));
      if (found && !may) {
        ADD_FAILURE() << "a true match ruled out: \"" << html << "\" / \"" << needle << "\"";
        return;
      }
      if (!may) ++judged;
    }
  }
  EXPECT_GT(judged, 10000);  // the quick look does rule out, not just pass everything on
}

}  // namespace
}  // namespace quibex::notes
