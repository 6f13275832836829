#include "voice/model_cache.h"

#include <algorithm>

namespace quibex {

ModelCacheLayout ModelCacheLayout::forXdg(const XdgPaths& xdg) {
  ModelCacheLayout layout;
  layout.downloadBase = xdg.dataHome / "quibex" / "whisperkit-models" / "HuggingFace";
  layout.hubCacheBase = xdg.cacheHome / "quibex" / "model-hub";
  return layout;
}

std::vector<std::filesystem::path> ModelCacheLayout::cacheLocations() const {
  std::vector<std::filesystem::path> out;
  for (const auto& base : {downloadBase, hubCacheBase}) {
    auto location = (base / repositoryFolder).lexically_normal();
    if (std::find(out.begin(), out.end(), location) == out.end()) out.push_back(location);
  }
  return out;
}

std::string modelFolderName(std::string_view variant) {
  return "openai_whisper-" + std::string(variant);
}

bool isValidVariantName(std::string_view variant) {
  if (variant.empty() || variant.size() > 200 || variant.front() == '.') return false;
  return std::none_of(variant.begin(), variant.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
  });
}

}  // namespace quibex
