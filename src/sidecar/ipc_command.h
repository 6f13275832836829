// IpcCommand: one command line the host writes to the sidecar's standard input, a compact
// JSON object with a `type` member and the case's payload, ended by a line feed. The
// decoder exists so a written command can be read back. Value type; pure functions, safe
// on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "base/json.h"

namespace quibex {

struct IpcCommandDecodeError {
  std::string description;
};

struct IpcCommand {
  struct ComputerUseResult {
    std::string requestId;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::optional<std::string> base64Image;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    friend bool operator==(const ComputerUseResult&, const ComputerUseResult&) = default;
  };
  struct SafariHostState {
    bool running = false;
    friend bool operator==(const SafariHostState&, const SafariHostState&) = default;
  };
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct GetStatus {
    friend bool operator==(const GetStatus&, const GetStatus&) = default;
  };
  struct GetSyncStatus {
    friend bool operator==(const GetSyncStatus&, const GetSyncStatus&) = default;
  };
  struct SystemWake {
    friend bool operator==(const SystemWake&, const SystemWake&) = default;
  };
  struct ListMcpServers {
    friend bool operator==(const ListMcpServers&, const ListMcpServers&) = default;
  };
  struct StopAllMcpServers {
    friend bool operator==(const StopAllMcpServers&, const StopAllMcpServers&) = default;
  };
  using Payload = std::variant<ComputerUseResult, SafariHostState, Stop, GetStatus, GetSyncStatus,
                               SystemWake, ListMcpServers, StopAllMcpServers>;

  /// The eight wire types in the order the host publishes them in its capability list
  /// (not the order of the cases above).
  static constexpr std::array<std::string_view, 8> allTypes = {"STOP",
                                                               "GET_STATUS",
                                                               "GET_SYNC_STATUS",
                                                               "SYSTEM_WAKE",
                                                               "LIST_MCP_SERVERS",
                                                               "STOP_ALL_MCP_SERVERS",
                                                               "COMPUTER_USE_RESULT",
                                                               "SAFARI_HOST_STATE"};

  static IpcCommand computerUseResult(ComputerUseResult result) { return {std::move(result)}; }
  static IpcCommand safariHostState(bool running) { return {SafariHostState{running}}; }
  static IpcCommand stop() { return {Stop{}}; }
  static IpcCommand getStatus() { return {GetStatus{}}; }
  static IpcCommand getSyncStatus() { return {GetSyncStatus{}}; }
  static IpcCommand systemWake() { return {SystemWake{}}; }
  static IpcCommand listMcpServers() { return {ListMcpServers{}}; }
  static IpcCommand stopAllMcpServers() { return {StopAllMcpServers{}}; }

  /// The `type` text on the wire, e.g. "GET_STATUS".
  std::string_view type() const;
  /// The JSON object; the optional computer-use members are left out when absent.
  Json toJson() const;
  /// Compact JSON followed by exactly one line feed, the bytes written to standard input.
  std::string encodeLine() const;

  /// Reads a command back from its JSON object. An unknown `type` fails with the
  /// description "Unknown IPC command type: " + the type; a missing or mistyped member
  /// fails with a description naming it. Null optional members read as absent.
  static tl::expected<IpcCommand, IpcCommandDecodeError> fromJson(const Json& object);
  /// The same from a line of text (a trailing line feed is allowed).
  static tl::expected<IpcCommand, IpcCommandDecodeError> decodeLine(std::string_view line);

  Payload payload;
  friend bool operator==(const IpcCommand&, const IpcCommand&) = default;
};

}  // namespace quibex
