// Fetching speech model variants from a model repository into the model cache. A
// repository is an address: "file:///folder" (the variant is the folder's sub-folder of the
// same name) or "http(s)://host/path" (the variant's files are listed in
// "<address>/<variant>/manifest.json" and fetched from beside it). A manifest is
//   {"files": [{"path": "en-us/mdef", "size": 2959176, "sha256": "<hex>"}, ...]}
// with relative paths; "size" and "sha256" are checked when given. A file:// variant
// without a manifest is copied whole. A download is assembled in a hidden folder and
// renamed into place only when complete, so a variant folder in the cache is always whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "base/main_loop.h"
#include "platform/http_fetcher.h"

namespace quibex {

class ModelDownloader {
 public:
  virtual ~ModelDownloader() = default;
  /// Fraction 0...1; may run on any thread.
  using Progress = std::function<void(double fraction)>;
  /// The variant's local folder, or why it could not be fetched; runs on the main loop.
  using Done = std::function<void(tl::expected<std::filesystem::path, std::string>)>;
  /// Makes "openai_whisper-<variant>" inside `destination` hold the variant's files; a
  /// folder already there is used as it is.
  virtual void download(const std::string& variant, const std::filesystem::path& destination,
                        Progress progress, Done done) = 0;
  /// The variants the repository is known to offer without asking it over the network
  /// (sorted); empty when it cannot tell.
  virtual std::vector<std::string> offeredVariants() const { return {}; }
};

struct ModelManifestEntry {
  std::string path;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  ///< lower-case hex
};

/// The entries of a manifest, or what is wrong with it (an unsafe path among them).
[[nodiscard]] tl::expected<std::vector<ModelManifestEntry>, std::string> parseModelManifest(
    std::string_view text);

/// A relative path that stays inside its folder: no leading "/", no "." or ".." or empty
/// component, no "\" and no control character.
bool isSafeRelativePath(std::string_view path);

/// The manifest of the files below `folder` (sizes and SHA-256), for serving a repository.
[[nodiscard]] tl::expected<Json, std::string> buildModelManifest(
    const std::filesystem::path& folder);

/// The address with any "user:password@" part removed, for messages.
std::string redactUrl(std::string_view url);

/// Downloads each variant on a thread of its own (file copies too), reports progress by
/// whole percent, and posts the outcome to the main loop. HTTP transfers go through `http`,
/// which outlives the downloader. Destroying it cancels running downloads and waits for
/// their threads.
class RepositoryModelDownloader final : public ModelDownloader {
 public:
  RepositoryModelDownloader(MainLoop& loop, HttpFetcher& http, std::string repositoryUrl);
  ~RepositoryModelDownloader() override;
  RepositoryModelDownloader(const RepositoryModelDownloader&) = delete;
  RepositoryModelDownloader& operator=(const RepositoryModelDownloader&) = delete;

  void download(const std::string& variant, const std::filesystem::path& destination,
                Progress progress, Done done) override;
  /// A file:// repository's variant folders; nothing for an HTTP one.
  std::vector<std::string> offeredVariants() const override;

  const std::string& repositoryUrl() const { return repositoryUrl_; }

 private:
  struct Shared {
    std::mutex mutex;
    bool alive = true;
  };
  MainLoop& loop_;
  HttpFetcher& http_;
  std::string repositoryUrl_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex threadsMutex_;
  std::list<Worker> threads_;
};

}  // namespace quibex
