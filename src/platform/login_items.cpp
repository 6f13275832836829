#include "platform/login_items.h"

namespace quibex {

std::string_view describeLoginItemStatus(LoginItemStatus status) {
  switch (status) {
    case LoginItemStatus::enabled:
      return "enabled";
    case LoginItemStatus::notRegistered:
      return "notRegistered";
    case LoginItemStatus::disabled:
      return "disabled";
    case LoginItemStatus::notFound:
      return "notFound";
  }
  return "unknown";
}

}  // namespace quibex
