// Why the sidecar could not start, in words a user can act on, read from the end of the
// relay log (its standard error and stray output, one "[time] text" line each). Pure
// functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quibex {

/// "port 3847 is in use by another program" when the sidecar met EADDRINUSE (the port it
/// named, else `configuredPort`), "port N cannot be opened: permission denied" for
/// EACCES on listen, otherwise the last line it wrote (time stamp removed, at most 300
/// characters); nullopt when the tail holds no text.
std::optional<std::string> describeSidecarFailure(std::string_view relayLogTail,
                                                  std::int64_t configuredPort);

}  // namespace quibex
