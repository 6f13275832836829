// Model downloads for real: over HTTP from a loopback server and from file:// folders, with
// the installed PocketSphinx en-us model as the variant being fetched.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/durable_file.h"
#include "base/virtual_main_loop.h"
#include "panel/sim/recording_bridge_web_view.h"
#include "platform/linux/audio/pocketsphinx_engine.h"
#include "platform/linux/curl_http_client.h"
#include "voice/model_downloader.h"
#include "voice/whisper_stt_channel.h"
#include "voice_fakes.h"

namespace quibex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kInstalledModels = "/usr/share/pocketsphinx/model";

// Serves `files` (path -> body) on 127.0.0.1; anything else is a 404.
class ModelServer {
 public:
  ModelServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests.push_back(req.path);
      if (auto to = redirects.find(req.path); to != redirects.end()) {
        res.set_redirect(to->second);
        return;
      }
      auto it = files.find(req.path);
      if (it == files.end()) {
        res.status = failStatus.count(req.path) ? failStatus[req.path] : 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ModelServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  /// Serves the folder's files under `prefix` with a manifest beside them.
  void serveVariant(const std::string& prefix, const fs::path& folder) {
    auto manifest = buildModelManifest(folder);
    ASSERT_TRUE(manifest) << manifest.error();
    files[prefix + "/manifest.json"] = dumpCompact(*manifest);
    for (const auto& f : (*manifest)["files"]) {
      auto path = f["path"].get<std::string>();
      files[prefix + "/" + path] = readFile(folder / path).value();
    }
  }

  std::map<std::string, std::string> files;
  std::map<std::string, int> failStatus;
  std::map<std::string, std::string> redirects;
  std::vector<std::string> requests;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
};

// Runs the loop until `done` or 60 s have passed.
bool runUntil(VirtualMainLoop& loop, const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    loop.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loop.runUntilIdle();
  return done();
}

struct Download {
  std::vector<double> progress;
  std::mutex mutex;
  std::optional<tl::expected<fs::path, std::string>> outcome;

  void start(RepositoryModelDownloader& downloader, const std::string& variant,
             const fs::path& to) {
    downloader.download(
        variant, to,
        [this](double f) {
          std::lock_guard lock(mutex);
          progress.push_back(f);
        },
        [this](tl::expected<fs::path, std::string> r) { outcome = std::move(r); });
  }
};

// The folder's files as (relative path, size) pairs, for comparing copies.
std::vector<std::pair<std::string, std::uintmax_t>> listing(const fs::path& folder) {
  std::vector<std::pair<std::string, std::uintmax_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file())
      out.emplace_back(e.path().lexically_relative(folder).string(), e.file_size());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ModelDownload, FetchesAVariantOverHttpWithRisingProgress) {
  ModelServer server;
  server.serveVariant("/repo/en-us", kInstalledModels / "en-us");
  TempDir temp;
  VirtualMainLoop loop;
  CurlHttpClient http;
  RepositoryModelDownloader downloader(loop, http, server.url("/repo/"));
  Download d;
  d.start(downloader, "en-us", temp.path() / "cache");
  ASSERT_TRUE(runUntil(loop, [&] { return d.outcome.has_value(); }));
  ASSERT_TRUE(*d.outcome) << d.outcome->error();
  EXPECT_EQ(**d.outcome, temp.path() / "cache" / "openai_whisper-en-us");
  auto expected = listing(kInstalledModels / "en-us");
  EXPECT_EQ(listing(**d.outcome), expected);
  EXPECT_EQ(readFile(**d.outcome / "en-us" / "mdef"),
            readFile(kInstalledModels / "en-us" / "en-us" / "mdef"));

  ASSERT_GE(d.progress.size(), 10u) << "progress is reported along the way";
  EXPECT_EQ(d.progress.front(), 0.0);
  EXPECT_EQ(d.progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(d.progress.begin(), d.progress.end()));
  EXPECT_EQ(std::count(d.progress.begin(), d.progress.end(), 1.0), 1);
  // Nothing is left over from assembling it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path() / "cache"), fs::directory_iterator()),
            1);

  // A variant already in place is used as it is.
  auto requestsBefore = server.requests.size();
  Download again;
  again.start(downloader, "en-us", temp.path() / "cache");
  ASSERT_TRUE(runUntil(loop, [&] { return again.outcome.has_value(); }));
  ASSERT_TRUE(*again.outcome);
  EXPECT_EQ(server.requests.size(), requestsBefore);
}

TEST(ModelDownload, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(ModelServer&)> setUp;
    std::string expectedStart;
  };
  const std::string smallFile = "dictionary\n";
  const Case cases[] = {
      {"unknown variant", [](ModelServer&) {},
       "Speech model \"en-us\" is not available from the model repository http://127.0.0.1:"},
      {"unsafe path in the file list",
       [](ModelServer& s) {
         s.files["/repo/en-us/manifest.json"] = R"({"files":[{"path":"../../escape","size":1}]})";
       },
       "The model repository's file list for en-us is invalid: unsafe path \"../../escape\""},
      {"corrupt file",
       [&](ModelServer& s) {
         s.files["/repo/en-us/manifest.json"] =
             R"({"files":[{"path":"a.dict","size":11,"sha256":")" + std::string(64, '0') + "\"}]}";
         s.files["/repo/en-us/a.dict"] = smallFile;
       },
       "Downloaded file a.dict of model en-us is corrupt (checksum mismatch)"},
      {"short file",
       [&](ModelServer& s) {
         s.files["/repo/en-us/manifest.json"] = R"({"files":[{"path":"a.dict","size":99}]})";
         s.files["/repo/en-us/a.dict"] = smallFile;
       },
       "Downloaded file a.dict of model en-us has the wrong size (11 bytes, 99 expected)"},
      {"server error on a file",
       [&](ModelServer& s) {
         s.files["/repo/en-us/manifest.json"] = R"({"files":[{"path":"b/c.bin"}]})";
         s.failStatus["/repo/en-us/b/c.bin"] = 500;
       },
       "Model download failed: HTTP 500 for http://127.0.0.1:"},
      // Redirects go to https only: never down to plain http (the file list says what to
      // trust), and never to another scheme.
      {"redirect to plain http",
       [&](ModelServer& s) {
         s.files["/elsewhere/manifest.json"] = R"({"files":[]})";
         s.redirects["/repo/en-us/manifest.json"] = s.url("/elsewhere/manifest.json");
       },
       "Model download failed: "},
      {"redirect to a file",
       [&](ModelServer& s) { s.redirects["/repo/en-us/manifest.json"] = "file:///etc/passwd"; },
       "Model download failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    c.setUp(server);
    TempDir temp;
    VirtualMainLoop loop;
    CurlHttpClient http;
    RepositoryModelDownloader downloader(loop, http, server.url("/repo"));
    Download d;
    d.start(downloader, "en-us", temp.path() / "cache");
    ASSERT_TRUE(runUntil(loop, [&] { return d.outcome.has_value(); }));
    ASSERT_FALSE(*d.outcome);
    EXPECT_TRUE(d.outcome->error().starts_with(c.expectedStart)) << d.outcome->error();
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(temp.path() / "cache") || fs::is_empty(temp.path() / "cache"));
  }
}

TEST(ModelDownload, NoServerAndForeignSchemesAreClearErrors) {
  TempDir temp;
  VirtualMainLoop loop;
  CurlHttpClient http;
  struct Case {
    std::string repository;
    std::string expectedStart;
  };
  // A port that refuses connections: bound, never listening.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/repo", "Model download failed: "},
      {"ftp://models.example/repo",
       "Unsupported model repository address ftp://models.example/repo"},
      {"https://user:hunter2@127.0.0.1:" + std::to_string(port), "Model download failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    RepositoryModelDownloader downloader(loop, http, c.repository);
    Download d;
    d.start(downloader, "en-us", temp.path() / "cache");
    ASSERT_TRUE(runUntil(loop, [&] { return d.outcome.has_value(); }));
    ASSERT_FALSE(*d.outcome);
    EXPECT_TRUE(d.outcome->error().starts_with(c.expectedStart)) << d.outcome->error();
    EXPECT_EQ(d.outcome->error().find("hunter2"), std::string::npos) << "no password in messages";
  }
  ::close(fd);
}

TEST(ModelDownload, CopiesFromAFileRepositoryAndNamesWhatItOffers) {
  TempDir temp;
  VirtualMainLoop loop;
  CurlHttpClient http;
  RepositoryModelDownloader downloader(loop, http, "file://" + kInstalledModels.string());
  Download d;
  d.start(downloader, "en-us", temp.path() / "cache");
  ASSERT_TRUE(runUntil(loop, [&] { return d.outcome.has_value(); }));
  ASSERT_TRUE(*d.outcome) << d.outcome->error();
  EXPECT_EQ(listing(**d.outcome), listing(kInstalledModels / "en-us"));
  EXPECT_EQ(d.progress.back(), 1.0);
  EXPECT_GE(d.progress.size(), 10u);

  Download missing;
  missing.start(downloader, "base.en", temp.path() / "cache");
  ASSERT_TRUE(runUntil(loop, [&] { return missing.outcome.has_value(); }));
  ASSERT_FALSE(*missing.outcome);
  EXPECT_EQ(missing.outcome->error(),
            "Speech model \"base.en\" is not available from the model repository "
            "file:///usr/share/pocketsphinx/model (it offers: en-us)");
}

TEST(ModelDownload, DestroyingTheDownloaderCancelsARunningDownload) {
  httplib::Server slow;
  std::atomic<bool> stop{false};
  slow.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("manifest.json")) {
      res.set_content(R"({"files":[{"path":"big.bin","size":2000000}]})", "application/json");
      return;
    }
    res.set_content_provider(2000000, "application/octet-stream",
                             [&](size_t, size_t, httplib::DataSink& sink) {
                               static const std::string chunk(1000, 'x');
                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               return !stop.load() && sink.write(chunk.data(), chunk.size());
                             });
  });
  int port = slow.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { slow.listen_after_bind(); });

  TempDir temp;
  VirtualMainLoop loop;
  CurlHttpClient http;
  Download d;
  {
    RepositoryModelDownloader downloader(loop, http, "http://127.0.0.1:" + std::to_string(port));
    d.start(downloader, "big", temp.path() / "cache");
    ASSERT_TRUE(runUntil(loop, [&] {
      std::lock_guard lock(d.mutex);
      return d.progress.size() >= 2;
    }));
  }  // cancels and waits
  loop.runUntilIdle();
  EXPECT_FALSE(d.outcome) << "no answer after the downloader is gone";
  EXPECT_TRUE(fs::is_empty(temp.path() / "cache")) << "the partial download was removed";
  stop = true;
  slow.stop();
  serving.join();
}

// The page's loadModel over the real downloader and engine: progress scripts, then the answer.
TEST(ModelDownload, ThePageLoadsAModelFromTheRepositoryWithProgress) {
  ModelServer server;
  server.serveVariant("/repo/en-us", kInstalledModels / "en-us");
  testing::TempDir temp;
  VirtualMainLoop loop;
  CurlHttpClient http;
  RecordingLogger logger;
  RepositoryModelDownloader downloader(loop, http, server.url("/repo"));
  PocketSphinxEngineFactory engines(loop);
  SimAudioCapture capture;
  UserDefaults defaults(temp.path() / "defaults.json");
  XdgPaths xdg;
  xdg.dataHome = temp.path() / "data";
  xdg.cacheHome = temp.path() / "cache";
  WhisperKitService service(WhisperKitServiceDeps{loop, logger, downloader, engines, capture,
                                                  defaults, ModelCacheLayout::forXdg(xdg),
                                                  temp.path()});
  WhisperSTTChannel channel(loop, logger, service, capture);
  auto page = std::make_shared<RecordingBridgeWebView>();
  channel.didReceiveScriptMessage(BridgeMessage{
      "whisperSTT", Json{{"callId", "load-1"}, {"action", "loadModel"}, {"args", {"en-us"}}},
      page});
  ASSERT_TRUE(runUntil(loop, [&] { return !page->resolved.empty() || !page->rejected.empty(); }));
  ASSERT_EQ(page->resolved.size(), 1u) << (page->rejected.empty() ? "" : page->rejected[0].second);
  EXPECT_EQ(page->resolved[0], (std::pair<std::string, Json>{"load-1", nullptr}));

  std::vector<std::string> statuses;
  for (const auto& s : page->scripts) {
    ASSERT_TRUE(s.starts_with("window.__whisperKitProgress?.('load-1', '")) << s;
    statuses.push_back(s.substr(41, s.find('\'', 41) - 41));
  }
  EXPECT_EQ(statuses.front(), "downloading");
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), "downloading"), 10);
  EXPECT_EQ(page->scripts.back(), "window.__whisperKitProgress?.('load-1', 'ready', 1.0);");
  EXPECT_EQ(page->scripts[page->scripts.size() - 2],
            "window.__whisperKitProgress?.('load-1', 'initializing', 0.85);");
  EXPECT_TRUE(service.isModelCached("en-us"));
  EXPECT_EQ(service.getStatus().currentModel, "en-us");
}

}  // namespace
}  // namespace quibex
