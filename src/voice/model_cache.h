// Where speech models live on disk. A model variant is the folder "openai_whisper-" +
// variant inside a cache location; the locations are searched in this order, duplicates
// dropped: (1) the model repository's folder below the download base
// "$XDG_DATA_HOME/quibex/whisperkit-models/HuggingFace", where downloads go; (2) the same
// repository folder below the model hub's cache, "$XDG_CACHE_HOME/quibex/model-hub".
// Pure; safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/xdg_paths.h"

namespace quibex {

struct ModelCacheLayout {
  std::filesystem::path downloadBase;
  std::filesystem::path hubCacheBase;
  /// The model repository's own relative path below a base.
  std::filesystem::path repositoryFolder = "models/quibex/speech-models";

  static ModelCacheLayout forXdg(const XdgPaths& xdg);

  /// Where downloads land: downloadBase / repositoryFolder.
  std::filesystem::path downloadFolder() const { return downloadBase / repositoryFolder; }
  /// The cache locations in search order, duplicates dropped.
  std::vector<std::filesystem::path> cacheLocations() const;
};

/// "openai_whisper-" + variant.
std::string modelFolderName(std::string_view variant);

/// A variant names one folder: not empty, at most 200 bytes, no "/" or "\", no control
/// character, not starting with ".". Anything else could reach outside the cache.
bool isValidVariantName(std::string_view variant);

}  // namespace quibex
