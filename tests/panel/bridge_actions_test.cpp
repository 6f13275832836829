#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "panel/sim/recording_bridge_web_view.h"
#include "panel_fixture.h"

namespace quibex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The panel's own channels, called as the page calls them: through the loaded web view,
// its gates and the controller's dispatch.
class PanelActions : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    make();
    showLoaded();
  }
  void call(const std::string& channel, const std::string& callId, const std::string& action,
            Json args = Json::array()) {
    ASSERT_TRUE(view().post(channel, {{"callId", callId}, {"action", action}, {"args", args}}));
  }
  const RecordingBridgeWebView& page() { return view().page; }
  std::optional<Json> resolved(const std::string& callId) {
    for (const auto& [id, value] : page().resolved)
      if (id == callId) return value;
    return std::nullopt;
  }
  std::optional<std::string> rejected(const std::string& callId) {
    for (const auto& [id, message] : page().rejected)
      if (id == callId) return message;
    return std::nullopt;
  }
};

TEST_F(PanelActions, SaveFileRejectsBadArgumentsBeforeAnyDialog) {
  struct Row {
    const char* action;
    Json args;
    const char* error;
  } rows[] = {
      {"saveFile", Json::array(), "Missing data or filename"},
      {"saveFile", Json::array({"only data"}), "Missing data or filename"},
      {"saveFile", Json::array({1, "name.json"}), "Missing data or filename"},
      {"saveBinaryFile", Json::array({"aGVsbG8=\n", "a.bin"}),
       "saveBinaryFile: data is not base64"},
      {"saveBinaryFile", Json::array({"a GVsbG8=", "a.bin"}), "saveBinaryFile: data is not base64"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error + std::string(" / ") + dumpCompact(r.args));
    std::string id = "c" + std::to_string(n++);
    call("saveFile", id, r.action, r.args);
    EXPECT_EQ(rejected(id), r.error);
  }
  EXPECT_TRUE(dialogs_.saves.empty());
}

TEST_F(PanelActions, SaveFileWritesTheChosenFileWholeAndAnswersEachCallOnItsOwn) {
  call("saveFile", "text", "saveFile", {"{\"k\":\"caf\u00e9\"}", "exports/2024/chat log.json"});
  call("saveFile", "bin", "saveBinaryFile", {"AAEC/w==", "image.png"});
  call("saveFile", "cancel", "saveFile", {"x", ""});
  ASSERT_EQ(dialogs_.saves.size(), 3u);
  EXPECT_EQ(dialogs_.saves[0].request,
            (SaveDialogRequest{"Export Conversations", "chat log.json", "json", true}));
  EXPECT_EQ(dialogs_.saves[1].request.fileExtension, "png");
  EXPECT_EQ(dialogs_.saves[2].request.suggestedName, "export.json");
  EXPECT_EQ(dialogs_.saves[0].parent, panel_->window()) << "a sheet on the panel";

  // Answered out of order; each answer goes to its own call.
  dialogs_.saves[2].done(std::nullopt);
  dialogs_.saves[1].done((root_ / "out.png").string());
  auto folder = root_ / "nested";
  dialogs_.saves[0].done((folder / "chat log.json").string());  // the folder does not exist yet
  EXPECT_EQ(resolved("cancel"), Json(nullptr));
  EXPECT_EQ(resolved("bin"), Json(true));
  EXPECT_EQ(resolved("text"), Json(true));
  EXPECT_EQ(readFile(root_ / "out.png"), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(readFile(folder / "chat log.json"), "{\"k\":\"caf\u00e9\"}");
  EXPECT_TRUE(logged(log_.systemLines, "[SidepanelWindow] saveFile: user cancelled save dialog"));

  // A path that cannot be written: the page gets the reason.
  call("saveFile", "fail", "saveFile", {"x", "a.txt"});
  std::filesystem::create_directories(root_ / "taken.txt");
  dialogs_.saves[3].done((root_ / "taken.txt").string());
  ASSERT_TRUE(rejected("fail"));
  EXPECT_THAT(*rejected("fail"), ::testing::StartsWith("Write failed: "));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "taken.txt"));
}

// The durable write of a saved file happens on the writer's thread: the loop goes on while
// the disk is busy, and the answer comes back on the loop.
class PanelActionsWithWriter : public PanelActions {
 protected:
  void SetUp() override {
    fileWrites_ = &writer_;
    PanelActions::SetUp();
    // The writer is held, as by a slow disk, until the test lets it go.
    writer_.async([held = held_.get_future().share()] { held.wait(); });
  }
  void TearDown() override {
    letGo();
    PanelActions::TearDown();
  }
  void letGo() {
    if (!letGo_) held_.set_value();
    letGo_ = true;
  }

  std::promise<void> held_;
  bool letGo_ = false;
  SerialQueue writer_{"test.file-writes"};
};

TEST_F(PanelActionsWithWriter, ASavedFileIsWrittenOnTheWriterWhileTheLoopGoesOn) {
  call("saveFile", "big", "saveFile", {std::string(1 << 20, 'x'), "export.json"});
  ASSERT_EQ(dialogs_.saves.size(), 1u);
  dialogs_.saves[0].done((root_ / "export.json").string());
  loop_.runUntilIdle();  // returns: nothing on the loop waits for the disk
  EXPECT_FALSE(resolved("big"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "export.json"));

  letGo();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!resolved("big") && std::chrono::steady_clock::now() < deadline) {
    loop_.runUntilIdle();
    std::this_thread::yield();
  }
  EXPECT_EQ(resolved("big"), Json(true));
  EXPECT_EQ(readFile(root_ / "export.json").value_or("").size(), size_t{1} << 20);
}

TEST_F(PanelActions, FolderPickerAnswersAPathAndItsNameOrNull) {
  call("folderPicker", "f1", "pickFolder");
  call("folderPicker", "f2", "pickFolder");
  ASSERT_EQ(dialogs_.folders.size(), 2u);
  EXPECT_EQ(dialogs_.folders[0].request,
            (FolderDialogRequest{
                "Add Folder", "Choose a folder for Quibex to read, write, and search in.", true}));
  dialogs_.folders[1].done("/home/\u00e5sa/Projekte");
  dialogs_.folders[0].done(std::nullopt);
  EXPECT_EQ(resolved("f2"), (Json{{"path", "/home/\u00e5sa/Projekte"}, {"name", "Projekte"}}));
  EXPECT_EQ(resolved("f1"), Json(nullptr));
}

TEST_F(PanelActions, ClipboardWritesTextOrHtmlAndLeavesItAloneOnBadArguments) {
  call("clipboard", "h0", "writeHtml", {"<b>only html</b>"});
  EXPECT_EQ(rejected("h0"), "Missing html/text arguments");
  call("clipboard", "t0", "write", {});
  EXPECT_EQ(rejected("t0"), "Missing text argument");
  EXPECT_TRUE(clipboard_.history.empty());

  call("clipboard", "h1", "writeHtml", {"<b>bold</b>", "bold"});
  EXPECT_EQ(resolved("h1"), Json(true));
  EXPECT_EQ(clipboard_.html(), "<b>bold</b>");
  EXPECT_EQ(clipboard_.text(), "bold");
  call("clipboard", "t1", "write", {"plain \u2028 text"});
  EXPECT_EQ(clipboard_.text(), "plain \u2028 text");
  EXPECT_FALSE(clipboard_.html());
}

TEST_F(PanelActions, StatusReportsAStaleAccessibilityGrant) {
  probe_.trusted = true;
  probe_.query = {AccessibilityQueryResult::Outcome::apiDisabled, "org.a11y.atspi.Error.Disabled"};
  accessibility_.inputMonitoringVerified = true;
  call("permissions", "s", "getStatus");
  EXPECT_EQ(resolved("s"), (Json{{"accessibility", true},
                                 {"accessibilityVerified", false},
                                 {"inputMonitoring", false},
                                 {"inputMonitoringVerified", true},
                                 {"voiceHotkeyActive", false}}));
}

TEST_F(PanelActions, EveryRequestFromThePageMayAskAgain) {
  probe_.trusted = false;
  call("permissions", "a1", "requestAccessibility");
  call("permissions", "a2", "requestAccessibility");
  EXPECT_EQ(probe_.trustRequests, 2) << "the page's requests clear the asked-once flag";
  EXPECT_EQ(resolved("a2"), Json(false));
  // The service's own second request in the same run does not ask again.
  EXPECT_FALSE(accessibility_.requestAccessibility());
  EXPECT_EQ(probe_.trustRequests, 2);

  probe_.inputMonitoring = true;
  call("permissions", "i1", "requestInputMonitoring");
  EXPECT_EQ(resolved("i1"), Json(true));
  EXPECT_TRUE(accessibility_.hasPromptedInputMonitoring);
  accessibility_.inputMonitoringVerified = true;
  probe_.inputMonitoring = false;
  call("permissions", "i2", "requestInputMonitoring");
  EXPECT_EQ(resolved("i2"), Json(true));
  EXPECT_EQ(probe_.inputMonitoringRequests, 1);
}

TEST_F(PanelActions, SettingsRevealAndUnknownActions) {
  workspace_.settingsAvailable = false;
  call("permissions", "o1", "openInputMonitoringSettings");
  EXPECT_THAT(workspace_.settingsOpened,
              ElementsAre(SettingsPane::inputMonitoring, SettingsPane::privacy));
  EXPECT_EQ(resolved("o1"), Json(nullptr));
  call("permissions", "o2", "openAccessibilitySettings");
  EXPECT_EQ(workspace_.settingsOpened.back(), SettingsPane::accessibility);
  call("permissions", "r", "revealAppInFinder");
  EXPECT_EQ(resolved("r"), Json("/opt/quibex/bin/quibex"));
  EXPECT_THAT(workspace_.revealed, ElementsAre("/opt/quibex/bin/quibex"));

  // Undeclared actions never reach the panel; a body without a callId gets no answer.
  call("saveFile", "d", "delete");
  EXPECT_EQ(rejected("d"), "Unknown saveFile action: delete");
  size_t answers = page().rejected.size() + page().resolved.size();
  view().post("clipboard", {{"action", "write"}, {"args", {"x"}}});
  EXPECT_EQ(page().rejected.size() + page().resolved.size(), answers);
  EXPECT_TRUE(clipboard_.history.empty());
}

TEST_F(PanelActions, HoldToTalkActionsExistOnlyWithAHoldToTalkService) {
  struct Voice : VoiceHotkeyControl {
    void start() override { enabled = true; }
    void stop() override { enabled = false; }
    bool isEnabled() const override { return enabled; }
    bool enabled = false;
  };
  auto voice = std::make_shared<Voice>();
  make({.voiceHotkey = voice});
  showLoaded();
  call("permissions", "v1", "startVoiceHotkey");
  EXPECT_EQ(resolved("v1"), Json(true));
  call("permissions", "v2", "getStatus");
  EXPECT_EQ((*resolved("v2"))["voiceHotkeyActive"], true);
  call("permissions", "v3", "stopVoiceHotkey");
  EXPECT_EQ(resolved("v3"), Json(nullptr));
  EXPECT_FALSE(voice->enabled);
  voice->enabled = true;
  panel_->destroy();
  EXPECT_FALSE(voice->enabled) << "the panel stops hold-to-talk when it goes";
}

}  // namespace
}  // namespace quibex
