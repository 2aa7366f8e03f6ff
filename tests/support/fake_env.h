#pragma once
// A scripted environment for code that reads variables through
// base::EnvLookup: tests never set the process's own (other threads read it).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/platform.h"

namespace ferrovane::testing {

inline base::EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace ferrovane::testing
