#include "voice/model_downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <system_error>

#include <openssl/evp.h>

#include "base/durable_file.h"
#include "base/uuid.h"
#include "platform/http_fetcher.h"
#include "voice/model_cache.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Running SHA-256 of one file.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    return hex(digest, length);
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool isHexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string percentEncodeSegment(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    }
  }
  return out;
}

std::string percentEncodePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out += percentEncodeSegment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// One download's state on its own thread.
class Job {
 public:
  Job(HttpFetcher& http, std::string repositoryUrl, std::string variant, fs::path destination,
      ModelDownloader::Progress progress, std::shared_ptr<std::atomic<bool>> cancelled)
      : http_(http),
        repo_(std::move(repositoryUrl)),
        variant_(std::move(variant)),
        destination_(std::move(destination)),
        progress_(std::move(progress)),
        cancelled_(std::move(cancelled)) {
    while (repo_.size() > 1 && repo_.back() == '/') repo_.pop_back();
  }

  tl::expected<fs::path, std::string> run() {
    fs::path target = destination_ / modelFolderName(variant_);
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
      report(1.0);
      return target;
    }
    bool isFile = repo_.starts_with("file://");
    bool isHttp = repo_.starts_with("http://") || repo_.starts_with("https://");
    if (!isFile && !isHttp)
      return tl::unexpected("Unsupported model repository address " + redactUrl(repo_) +
                            " (use file://, http:// or https://)");

    auto entries = isFile ? listFileVariant() : fetchManifest();
    if (!entries) return tl::unexpected(entries.error());

    fs::create_directories(destination_, ec);
    if (ec) return tl::unexpected("Could not store model " + variant_ + ": " + ec.message());
    staging_ = destination_ / ("." + modelFolderName(variant_) + ".partial-" + newUuidString());
    fs::create_directories(staging_, ec);
    if (ec) return tl::unexpected("Could not store model " + variant_ + ": " + ec.message());

    auto fetched = fetchAll(*entries, isFile);
    if (!fetched) {
      fs::remove_all(staging_, ec);
      return tl::unexpected(fetched.error());
    }
    fs::rename(staging_, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(staging_, ignored);
      // Another download of the same variant may have finished first.
      if (fs::is_directory(target, ignored)) return target;
      return tl::unexpected("Could not store model " + variant_ + ": " + ec.message());
    }
    report(1.0);
    return target;
  }

 private:
  std::string notAvailable(const std::string& detail) const {
    return "Speech model \"" + variant_ + "\" is not available from the model repository " +
           redactUrl(repo_) + detail;
  }

  tl::expected<std::vector<ModelManifestEntry>, std::string> listFileVariant() {
    fs::path root = percentDecode(std::string_view(repo_).substr(7));
    if (root.empty() || !root.is_absolute())
      return tl::unexpected("Invalid model repository address " + redactUrl(repo_));
    sourceRoot_ = root / variant_;
    std::error_code ec;
    if (!fs::is_directory(sourceRoot_, ec)) {
      std::vector<std::string> offered;
      for (const auto& e : fs::directory_iterator(root, ec))
        if (e.is_directory()) offered.push_back(e.path().filename().string());
      std::sort(offered.begin(), offered.end());
      std::string list;
      for (const auto& o : offered) list += (list.empty() ? "" : ", ") + o;
      return tl::unexpected(notAvailable(list.empty() ? "" : " (it offers: " + list + ")"));
    }
    if (auto manifest = readFile(sourceRoot_ / "manifest.json")) {
      auto parsed = parseModelManifest(*manifest);
      if (!parsed) return tl::unexpected(invalidManifest(parsed.error()));
      return parsed;
    }
    std::vector<ModelManifestEntry> entries;
    for (auto it = fs::recursive_directory_iterator(sourceRoot_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      ModelManifestEntry e;
      e.path = it->path().lexically_relative(sourceRoot_).generic_string();
      e.size = it->file_size();
      entries.push_back(std::move(e));
    }
    if (ec) return tl::unexpected("Could not read model " + variant_ + ": " + ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return entries;
  }

  std::string invalidManifest(const std::string& why) const {
    return "The model repository's file list for " + variant_ + " is invalid: " + why;
  }

  std::string variantUrl() const { return repo_ + "/" + percentEncodeSegment(variant_); }

  tl::expected<std::vector<ModelManifestEntry>, std::string> fetchManifest() {
    std::string body;
    auto got = httpGet(variantUrl() + "/manifest.json", nullptr, &body);
    if (!got) {
      if (got.error().status == 404) return tl::unexpected(notAvailable(""));
      return tl::unexpected(got.error().text);
    }
    auto parsed = parseModelManifest(body);
    if (!parsed) return tl::unexpected(invalidManifest(parsed.error()));
    return parsed;
  }

  tl::expected<void, std::string> fetchAll(const std::vector<ModelManifestEntry>& entries,
                                           bool isFile) {
    total_ = 0;
    bool allSized = true;
    for (const auto& e : entries) {
      if (e.size)
        total_ += *e.size;
      else
        allSized = false;
    }
    if (!allSized) total_ = 0;
    report(0.0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (cancelled_->load()) return tl::unexpected(std::string("Download cancelled"));
      fs::path out = staging_ / fs::path(e.path);
      std::error_code ec;
      fs::create_directories(out.parent_path(), ec);
      if (ec) return tl::unexpected("Could not store model " + variant_ + ": " + ec.message());
      FILE* file = std::fopen(out.c_str(), "wb");
      if (!file)
        return tl::unexpected("Could not store model " + variant_ + ": cannot write " + e.path);
      Sha256 digest;
      std::uint64_t written = 0;
      Sink sink{file, &digest, &written, this};
      auto fetched = isFile ? copyFile(sourceRoot_ / fs::path(e.path), sink)
                            : fetchHttpFile(variantUrl() + "/" + percentEncodePath(e.path), sink);
      bool closed = std::fclose(file) == 0;
      if (!fetched) return fetched;
      if (!closed || sink.failed)
        return tl::unexpected("Could not store model " + variant_ + ": write error on " + e.path);
      if (e.size && written != *e.size)
        return tl::unexpected("Downloaded file " + e.path + " of model " + variant_ +
                              " has the wrong size (" + std::to_string(written) + " bytes, " +
                              std::to_string(*e.size) + " expected)");
      if (e.sha256 && digest.finish() != *e.sha256)
        return tl::unexpected("Downloaded file " + e.path + " of model " + variant_ +
                              " is corrupt (checksum mismatch)");
      if (!total_) report(static_cast<double>(i + 1) / static_cast<double>(entries.size()));
    }
    return {};
  }

  struct Sink {
    FILE* file;
    Sha256* digest;
    std::uint64_t* written;
    Job* job;
    bool failed = false;
    bool write(const char* data, std::size_t n) {
      if (std::fwrite(data, 1, n, file) != n) {
        failed = true;
        return false;
      }
      digest->update(data, n);
      *written += n;
      job->done_ += n;
      if (job->total_)
        job->report(static_cast<double>(job->done_) / static_cast<double>(job->total_));
      return true;
    }
  };

  tl::expected<void, std::string> copyFile(const fs::path& from, Sink& sink) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return tl::unexpected("Could not read model file " + from.string());
    std::vector<char> buffer(1 << 20);
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      if (cancelled_->load() || !sink.write(buffer.data(), n)) break;
    }
    bool readError = std::ferror(in) != 0;
    std::fclose(in);
    if (cancelled_->load()) return tl::unexpected(std::string("Download cancelled"));
    if (readError) return tl::unexpected("Could not read model file " + from.string());
    return {};
  }

  struct HttpError {
    long status = 0;
    std::string text;
  };

  tl::expected<void, std::string> fetchHttpFile(const std::string& url, Sink& sink) {
    auto got = httpGet(url, &sink, nullptr);
    if (!got) return tl::unexpected(got.error().text);
    return {};
  }

  // One GET on the fetcher's thread while this job's thread waits. A body goes to `sink`
  // (a model file) or `body` (a file list); an error status is never written to a file.
  tl::expected<void, HttpError> httpGet(const std::string& url, Sink* sink, std::string* body) {
    FetchRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "quibex-model-downloader"}};
    request.allowFiles = false;
    // A stalled transfer fails; a slow but moving one may take as long as it needs.
    request.timeout = std::chrono::milliseconds(0);
    request.connectTimeout = std::chrono::seconds(20);
    request.stallTimeout = std::chrono::seconds(60);
    if (sink)
      request.sink = [sink](std::string_view piece) {
        return sink->write(piece.data(), piece.size());
      };
    request.progress = [cancelled = cancelled_](std::uint64_t, std::uint64_t) {
      return !cancelled->load();
    };
    std::promise<FetchResult> answer;
    auto answered = answer.get_future();
    http_.fetch(std::move(request), [&answer](FetchResult r) { answer.set_value(std::move(r)); });
    FetchResult got = answered.get();
    std::string where = redactUrl(url);
    if (!got) {
      if (sink && sink->failed)
        return tl::unexpected(HttpError{0, "Could not store model " + variant_ + ": write error"});
      if (got.error().kind == FetchError::Kind::kStopped)
        return tl::unexpected(HttpError{0, "Download cancelled"});
      return tl::unexpected(
          HttpError{0, "Model download failed: " + got.error().description + " (" + where + ")"});
    }
    if (got->status >= 400)
      return tl::unexpected(HttpError{
          got->status,
          "Model download failed: HTTP " + std::to_string(got->status) + " for " + where});
    if (body) *body = std::move(got->body);
    return {};
  }

  void report(double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    int percent = static_cast<int>(fraction * 100.0);
    if (percent == lastPercent_ && fraction < 1.0) return;
    if (fraction >= 1.0 && lastPercent_ == 100) return;
    lastPercent_ = fraction >= 1.0 ? 100 : percent;
    if (progress_) progress_(fraction >= 1.0 ? 1.0 : percent / 100.0);
  }

  HttpFetcher& http_;
  std::string repo_;
  std::string variant_;
  fs::path destination_;
  ModelDownloader::Progress progress_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  fs::path staging_;
  fs::path sourceRoot_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  int lastPercent_ = -1;
};

}  // namespace

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

tl::expected<std::vector<ModelManifestEntry>, std::string> parseModelManifest(
    std::string_view text) {
  auto json = parseJson(text);
  if (!json) return tl::unexpected("not JSON (" + json.error() + ")");
  const Json* files = getArray(*json, "files");
  if (!files) return tl::unexpected(std::string("no \"files\" list"));
  std::vector<ModelManifestEntry> out;
  for (const auto& f : *files) {
    auto path = getString(f, "path");
    if (!path) return tl::unexpected(std::string("an entry has no \"path\""));
    if (!isSafeRelativePath(*path)) return tl::unexpected("unsafe path \"" + *path + "\"");
    ModelManifestEntry e;
    e.path = *path;
    if (f.contains("size")) {
      auto size = getInt(f, "size");
      if (!size || *size < 0) return tl::unexpected("invalid size for \"" + *path + "\"");
      e.size = static_cast<std::uint64_t>(*size);
    }
    if (f.contains("sha256")) {
      auto sha = getString(f, "sha256");
      if (!sha) return tl::unexpected("invalid sha256 for \"" + *path + "\"");
      std::string lower = *sha;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!isHexDigest(lower)) return tl::unexpected("invalid sha256 for \"" + *path + "\"");
      e.sha256 = lower;
    }
    for (const auto& seen : out)
      if (seen.path == e.path) return tl::unexpected("\"" + e.path + "\" is listed twice");
    out.push_back(std::move(e));
  }
  if (out.empty()) return tl::unexpected(std::string("no files"));
  return out;
}

tl::expected<Json, std::string> buildModelManifest(const fs::path& folder) {
  std::error_code ec;
  std::vector<Json> files;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == "manifest.json") continue;
    FILE* in = std::fopen(it->path().c_str(), "rb");
    if (!in) return tl::unexpected("cannot read " + it->path().string());
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    std::size_t n;
    std::uint64_t size = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      digest.update(buffer.data(), n);
      size += n;
    }
    std::fclose(in);
    files.push_back(Json{{"path", it->path().lexically_relative(folder).generic_string()},
                         {"size", size},
                         {"sha256", digest.finish()}});
  }
  if (ec) return tl::unexpected(ec.message());
  std::sort(files.begin(), files.end(),
            [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
  return Json{{"files", files}};
}

std::string redactUrl(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto authorityStart = scheme + 3;
  auto authorityEnd = url.find_first_of("/?#", authorityStart);
  auto at = url.rfind('@', authorityEnd == std::string_view::npos ? url.size() : authorityEnd);
  if (at == std::string_view::npos || at < authorityStart) return std::string(url);
  return std::string(url.substr(0, authorityStart)) + std::string(url.substr(at + 1));
}

RepositoryModelDownloader::RepositoryModelDownloader(MainLoop& loop, HttpFetcher& http,
                                                     std::string repositoryUrl)
    : loop_(loop),
      http_(http),
      repositoryUrl_(std::move(repositoryUrl)),
      shared_(std::make_shared<Shared>()),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

RepositoryModelDownloader::~RepositoryModelDownloader() {
  cancelled_->store(true);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
  }
  std::lock_guard lock(threadsMutex_);
  for (auto& w : threads_) w.thread.join();
}

std::vector<std::string> RepositoryModelDownloader::offeredVariants() const {
  std::vector<std::string> offered;
  if (!repositoryUrl_.starts_with("file://")) return offered;
  std::string address = repositoryUrl_;
  while (address.size() > 1 && address.back() == '/') address.pop_back();
  fs::path root = percentDecode(std::string_view(address).substr(7));
  if (root.empty() || !root.is_absolute()) return offered;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ignored;
    if (it->is_directory(ignored) && isValidVariantName(name)) offered.push_back(name);
  }
  std::sort(offered.begin(), offered.end());
  return offered;
}

void RepositoryModelDownloader::download(const std::string& variant, const fs::path& destination,
                                         Progress progress, Done done) {
  std::lock_guard lock(threadsMutex_);
  // Threads of finished downloads are joined as new ones start.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  if (!isValidVariantName(variant)) {
    loop_.post([done = std::move(done), variant] {
      done(tl::unexpected("Invalid model variant name \"" + variant + "\""));
    });
    return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&loop = loop_, &http = http_, shared = shared_, repo = repositoryUrl_,
                      variant, destination, progress = std::move(progress), done = std::move(done),
                      cancelled = cancelled_, finished]() mutable {
    Job job(http, repo, variant, destination, std::move(progress), cancelled);
    auto outcome = job.run();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->alive)
        loop.post([done = std::move(done), outcome = std::move(outcome)]() mutable {
          done(std::move(outcome));
        });
    }
    finished->store(true);
  });
  threads_.push_back(Worker{std::move(thread), finished});
}

}  // namespace quibex
