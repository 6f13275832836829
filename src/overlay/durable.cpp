#include "overlay/durable.h"

#include "base/durable_file.h"

namespace quibex::OtaDurableFile {

tl::expected<void, std::string> write(std::string_view bytes, const std::filesystem::path& target) {
  return writeFileDurably(target, bytes);
}

tl::expected<void, std::string> append(std::string_view bytes,
                                       const std::filesystem::path& target) {
  return appendDurably(target, bytes);
}

}  // namespace quibex::OtaDurableFile
