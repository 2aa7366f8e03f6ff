#pragma once
// Shared helpers for the settings tests: a scripted environment, a readable
// dump of a settings record for whole-record comparisons, and what may stand
// at a settings file's place instead of a file.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/time.h"
#include "config/config.h"
#include "support/fake_env.h"
#include "support/odd_files.h"
#include "support/temp_dir.h"

namespace ferrovane::config::testing {

using ferrovane::testing::FakeEnv;
using ferrovane::testing::MakeFifo;
using ferrovane::testing::WriteFile;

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

// What may stand at the place of a settings file instead of a file. Each of
// them counts as a damaged file, and so as a missing one, promptly: a FIFO
// would hold the reader in its open, a device read without end.
enum class Odd { kFifo, kLinkToFifo, kLinkToDevZero, kLinkToDevNull, kFolder, kTooLarge };

struct OddCase {
  const char* name;
  Odd odd;
};

inline const OddCase kOddCases[] = {
    {"a fifo", Odd::kFifo},
    {"a link to a fifo", Odd::kLinkToFifo},
    {"a link to /dev/zero", Odd::kLinkToDevZero},
    {"a link to /dev/null", Odd::kLinkToDevNull},
    {"a folder", Odd::kFolder},
    {"a file larger than the bound", Odd::kTooLarge},
};

// Puts the odd thing at p (read only: a write must never go to a real
// device); fifo is where the FIFO is made for a link to one. content is what
// the file larger than the bound holds before its padding: a valid record
// but for its size, so that only the bound turns it away.
inline void PlaceOdd(Odd odd, const std::filesystem::path& p, const std::filesystem::path& fifo,
                     const std::string& content = R"("client_id":"id-large")") {
  std::filesystem::create_directories(p.parent_path());
  switch (odd) {
    case Odd::kFifo:
      ASSERT_TRUE(MakeFifo(p));
      break;
    case Odd::kLinkToFifo:
      ASSERT_TRUE(MakeFifo(fifo));
      std::filesystem::create_symlink(fifo, p);
      break;
    case Odd::kLinkToDevZero:
      std::filesystem::create_symlink("/dev/zero", p);
      break;
    case Odd::kLinkToDevNull:
      std::filesystem::create_symlink("/dev/null", p);
      break;
    case Odd::kFolder:
      std::filesystem::create_directories(p);
      break;
    case Odd::kTooLarge:
      WriteFile(p, "{" + content + R"(,"pad":")" + std::string(kSettingsFileLimit, 'x') + "\"}");
      break;
  }
}

}  // namespace ferrovane::config::testing
