// Read access to environment variables behind a function, so code that reads settings
// from the environment can be tested without changing the process environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quibex {

/// Returns the variable's value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment (getenv).
EnvLookup processEnvironment();

/// A fixed table, for tests.
EnvLookup fixedEnvironment(std::map<std::string, std::string, std::less<>> values);

}  // namespace quibex
