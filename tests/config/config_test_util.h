#pragma once
// Shared helpers for the settings tests: a scripted environment and a
// readable dump of a settings record for whole-record comparisons.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>

#include "base/time.h"
#include "config/config.h"
#include "support/fake_env.h"

namespace ferrovane::config::testing {

using ferrovane::testing::FakeEnv;

inline std::string TimeText(const std::optional<base::Time>& t) {
  return t ? base::FormatRFC3339Nano(*t) : "absent";
}

// One field per line, so a mismatch shows exactly which field differs.
inline std::string Dump(const Config& c) {
  std::string out;
  out += fmt::format("ConfigPath={}\n", c.ConfigPath);
  out += fmt::format("ServerBaseURL={}\n", c.ServerBaseURL);
  out += fmt::format("ClientName={}\n", c.ClientName);
  out += fmt::format("ClientID={}\n", c.ClientID);
  out += fmt::format("ClientToken={}\n", c.ClientToken);
  out += fmt::format("PairedAt={}\n", TimeText(c.PairedAt));
  out += fmt::format("RevokedAt={}\n", TimeText(c.RevokedAt));
  out += fmt::format("DownloadDir={}\n", c.DownloadDir);
  out += fmt::format("HeartbeatInterval={}ns\n", c.HeartbeatInterval.count());
  out += fmt::format("HeartbeatExtendSeconds={}\n", c.HeartbeatExtendSeconds);
  out += fmt::format("DedupeClaimTTLSeconds={}\n", c.DedupeClaimTTLSeconds);
  out += fmt::format("MaxConcurrentDownloads={}\n", c.MaxConcurrentDownloads);
  out += fmt::format("LogLevel={}\n", c.LogLevel);
  out += fmt::format("RePair={} Headless={} PrintCodeOnly={}\n", c.RePair, c.Headless, c.PrintCodeOnly);
  out += fmt::format("EnableWebUI={} OpenBrowser={} NoBrowser={}\n", c.EnableWebUI, c.OpenBrowser, c.NoBrowser);
  out += fmt::format("WebUIListenAddr={}\n", c.WebUIListenAddr);
  return out;
}

}  // namespace ferrovane::config::testing
