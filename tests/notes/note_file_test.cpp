// The note file format: exact round trips, hand-written files, derived plain text.
#include "notes/note_file.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quibex::notes
