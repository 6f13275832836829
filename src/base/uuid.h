// Random (version 4) UUIDs as upper-case canonical text:
// "1B4E28BA-2FA1-4D2C-883F-0016D3CCA427". Safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace quibex {

/// A fresh random UUID from the kernel's random source.
std::string newUuidString();

/// True for 8-4-4-4-12 hexadecimal digits with upper-case letters only.
bool isCanonicalUuid(std::string_view text);

}  // namespace quibex
