#pragma once
// The program's settings record and where it comes from: built-in defaults,
// the settings file, environment variables and the command line; the stored
// identity (persist, clear, revoke) and the IRC nick file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/platform.h"
#include "base/time.h"

namespace ferrovane::config {

using Env = base::EnvLookup;

inline constexpr std::string_view kDefaultServerBaseURL = "https://ferrovane.app";
inline constexpr std::string_view kDefaultClientName = "ferrovane";
inline constexpr std::string_view kDefaultDownloadDir = "./downloads";
inline constexpr std::string_view kDefaultWebUIListenAddr = "127.0.0.1:23324";
inline constexpr std::int64_t kDefaultHeartbeatIntervalSeconds = 20;
inline constexpr std::int64_t kDefaultHeartbeatExtendSeconds = 600;
inline constexpr std::int64_t kDefaultDedupeClaimTTLSeconds = 1800;
inline constexpr std::int64_t kDefaultMaxConcurrentDownloads = 1;

// The one settings record of the process. A default-constructed record holds
// the built-in values (ConfigPath aside, which Load fills).
struct Config {
  std::string ConfigPath;  // the settings file every write goes to
  std::string ServerBaseURL{kDefaultServerBaseURL};
  std::string ClientName{kDefaultClientName};
  std::string ClientID;
  std::string ClientToken;
  std::optional<base::Time> PairedAt;
  std::optional<base::Time> RevokedAt;
  std::string DownloadDir{kDefaultDownloadDir};
  std::chrono::nanoseconds HeartbeatInterval{std::chrono::seconds(kDefaultHeartbeatIntervalSeconds)};
  std::int64_t HeartbeatExtendSeconds = kDefaultHeartbeatExtendSeconds;
  std::int64_t DedupeClaimTTLSeconds = kDefaultDedupeClaimTTLSeconds;
  std::int64_t MaxConcurrentDownloads = kDefaultMaxConcurrentDownloads;  // limits nothing
  std::string LogLevel = "info";                                         // without effect
  bool RePair = false;
  bool Headless = false;
  bool PrintCodeOnly = false;  // without effect
  bool EnableWebUI = true;
  bool OpenBrowser = false;
  bool NoBrowser = false;
  std::string WebUIListenAddr{kDefaultWebUIListenAddr};
};

// ---- Building the record ---------------------------------------------------

// Everything Load reads from the process, replaceable in tests.
struct LoadSources {
  std::string program = "ferrovane";  // shown in the usage listing
  std::vector<std::string> args;      // the command line after the program name
  Env env;                            // the process environment when empty
  std::string default_config_path;    // defaultConfigPath(env) when empty
};

// What building the record came to. When exit_status is set the command line
// asked for help (0) or was bad (2), and diagnostics holds what belongs on
// standard error; the record is then incomplete.
struct LoadOutcome {
  Config config;
  std::optional<int> exit_status;
  std::string diagnostics;
};

// Builds the record from defaults, the default settings file, the
// environment, the options and a settings file named with "config". Never
// fails and never ends the process: see LoadOutcome.
LoadOutcome LoadFrom(const LoadSources& sources);

// The program's settings: LoadFrom over the real process. On a bad command
// line it writes the problem and the usage listing to standard error and ends
// the process with status 2; for "-h"/"-help" it writes the usage listing and
// ends with status 0.
Config Load(int argc, const char* const* argv);

// The user's download folder as the user meant it: "~" alone, or a path that
// begins with "~/", is the home folder ($HOME), since --dir=~/x, an
// environment file and the settings file reach the agent without a shell
// that would expand it. Any other text is returned as it is, and so is such a
// path while HOME is unset or empty (start-up refuses it: NamesHomeFolder).
std::string ExpandHomeFolder(std::string_view path, const Env& env);
// Whether path names the home folder by "~" (as ExpandHomeFolder reads it).
bool NamesHomeFolder(std::string_view path);

// An environment variable read as a decimal integer (optional sign, digits,
// signed 64-bit range, nothing else); the fallback when unset, empty or not
// such a number.
std::int64_t atoiEnv(std::string_view name, std::int64_t fallback, const Env& env = base::ProcessEnv());
// An environment variable read as a switch: trimmed and lower-cased, "1",
// "true", "yes", "on" or "0", "false", "no", "off"; the fallback otherwise.
bool boolEnv(std::string_view name, bool fallback, const Env& env = base::ProcessEnv());

// ---- The settings file -----------------------------------------------------

// The record stored in the settings file, keys in this order.
struct ClientFile {
  std::string ServerBaseURL;
  std::string ClientID;
  std::string ClientToken;
  std::optional<base::Time> PairedAt;
  std::string ClientName;
  std::string DownloadDir;
  std::optional<base::Time> RevokedAt;
};

// The most of the settings file, and of the IRC nick file, that is read: a
// real file is a few short texts, well under a kilobyte, so anything larger
// was not written by the agent and counts as damaged instead of being read
// into memory whole.
inline constexpr std::size_t kSettingsFileLimit = 64 * 1024;

// The bytes of the settings file for a record: a two-space indented JSON
// object and one line feed.
base::Result<std::string> encodeClientFile(const ClientFile& file);
// The whole content must be one JSON object of that shape.
base::Result<ClientFile> decodeClientFile(std::string_view content);

// "<config folder>/ferrovane/client.json", or "./client.json" when the
// per-user configuration folder cannot be determined.
std::string defaultConfigPath(const Env& env = base::ProcessEnv());
// The IRC nick file beside it: ".../ferrovane/clients.json" or "./clients.json".
std::string defaultClientsConfigPath(const Env& env = base::ProcessEnv());

// Applies the settings file at path to cfg: non-empty texts replace the
// record's, the paired and revoked times always replace them. A missing file
// is no failure; any failure leaves cfg exactly as it was. Only a regular
// file (a link to one included) up to kSettingsFileLimit is read: anything
// else at path is a failure and is never opened, so neither a FIFO nor a
// device can hold the reader.
base::Status loadFromFile(Config& cfg, const std::string& path);

// Writes the record's stored part to cfg.ConfigPath, replacing the file as a
// whole (a reader or a crash never sees half a file). Writes are serialised
// across the process; the later one wins. "config path missing" for an empty
// path. A link is written where it points. Only a regular file is replaced,
// or a missing one created: anything else at the path, links followed, fails
// with "write <path>: not a regular file" and stays as it was.
base::Status Persist(Config cfg);

// Forgets the identity in cfg (client id, token, paired and revoked times)
// and, when cfg has a ConfigPath, writes the file. The record is changed even
// when the write fails.
base::Status ClearCredentials(Config& cfg);

// Records a revocation by the server at time t; writes nothing.
void MarkRevoked(Config& cfg, const base::Time& t);

// ---- The IRC nick file -----------------------------------------------------

struct ClientsConfig {
  std::string IRCNick;
};

// The nick from the IRC nick file at its default place, replaced by "IRC_NICK"
// when that is set and non-empty. Never fails: an unreadable or malformed
// file, or anything but a regular file up to kSettingsFileLimit, counts as
// none.
ClientsConfig LoadClientsConfig();
ClientsConfig LoadClientsConfig(const std::string& path, const Env& env);

}  // namespace ferrovane::config
