#include "config/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/number.h"
#include "base/path.h"
#include "base/text.h"
#include "config/options.h"

namespace ferrovane::config {
namespace {

// A text variable counts only when set and non-empty; it is taken as it is.
void textEnv(const Env& env, std::string_view name, std::string& field) {
  std::optional<std::string> v = env(name);
  if (v && !v->empty()) field = std::move(*v);
}

std::string textEnvOr(const Env& env, std::string_view name, std::string_view fallback) {
  std::optional<std::string> v = env(name);
  if (v && !v->empty()) return std::move(*v);
  return std::string(fallback);
}

// Whole seconds of a duration, truncated toward zero.
std::int64_t wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void applyEnvironment(Config& cfg, const Env& env) {
  textEnv(env, "SERVER_BASE_URL", cfg.ServerBaseURL);
  textEnv(env, "CLIENT_NAME", cfg.ClientName);
  textEnv(env, "CLIENT_ID", cfg.ClientID);
  textEnv(env, "CLIENT_TOKEN", cfg.ClientToken);
  textEnv(env, "DOWNLOAD_DIR", cfg.DownloadDir);
  // A seconds count of any size saturates instead of overflowing the duration.
  cfg.HeartbeatInterval =
      base::SaturatingSeconds(atoiEnv("HEARTBEAT_INTERVAL_SECONDS", kDefaultHeartbeatIntervalSeconds, env));
  cfg.HeartbeatExtendSeconds = atoiEnv("HEARTBEAT_EXTEND_SECONDS", kDefaultHeartbeatExtendSeconds, env);
  cfg.DedupeClaimTTLSeconds = atoiEnv("DEDUPE_CLAIM_TTL_SECONDS", kDefaultDedupeClaimTTLSeconds, env);
  cfg.MaxConcurrentDownloads = atoiEnv("MAX_CONCURRENT_DOWNLOADS", kDefaultMaxConcurrentDownloads, env);
  cfg.LogLevel = textEnvOr(env, "LOG_LEVEL", "info");
  cfg.EnableWebUI = boolEnv("FERROVANE_WEBUI", true, env);
  cfg.OpenBrowser = boolEnv("FERROVANE_OPEN_BROWSER", false, env);
  cfg.NoBrowser = boolEnv("FERROVANE_NO_BROWSER", false, env);
  cfg.WebUIListenAddr = textEnvOr(env, "FERROVANE_WEBUI_ADDR", kDefaultWebUIListenAddr);
}

// The option table. Each row's default is the field's value at this point.
void registerOptions(OptionSet& set, Config& cfg, std::int64_t& heartbeat_seconds) {
  set.Add(TextOption("config", "Path to client.json", cfg.ConfigPath));
  set.Add(TextOption("server", "SERVER_BASE_URL", cfg.ServerBaseURL));
  set.Add(TextOption("name", "CLIENT_NAME", cfg.ClientName));
  set.Add(TextOption("client-id", "CLIENT_ID (uuid)", cfg.ClientID));
  // The stored token never appears in the listing.
  set.Add(SecretOption("token", "CLIENT_TOKEN (X-Client-Token)", cfg.ClientToken));
  set.Add(TextOption("dir", "DOWNLOAD_DIR", cfg.DownloadDir));
  set.Add(BoolOption("re-pair", "Start pairing flow (discard stored client_id/token and register this device again)",
                     cfg.RePair));
  set.Add(BoolOption("print-code-only", "Print pairing code only (headless pairing UX)", cfg.PrintCodeOnly));
  set.Add(BoolOption("webui", "Enable local status Web UI", cfg.EnableWebUI));
  set.Add(BoolOption("headless", "Run without UI/tray (headless mode)", cfg.Headless));
  set.Add(BoolOption("open-browser", "Open the local status Web UI in a browser", cfg.OpenBrowser));
  set.Add(BoolOption("no-browser", "Do not open the local status Web UI in a browser", cfg.NoBrowser));
  set.Add(TextOption("webui-addr", "Listen address for local status Web UI", cfg.WebUIListenAddr));
  set.Add(IntegerOption("heartbeat-interval", "HEARTBEAT_INTERVAL_SECONDS", heartbeat_seconds));
  set.Add(IntegerOption("heartbeat-extend", "HEARTBEAT_EXTEND_SECONDS", cfg.HeartbeatExtendSeconds));
  set.Add(IntegerOption("dedupe-ttl", "DEDUPE_CLAIM_TTL_SECONDS", cfg.DedupeClaimTTLSeconds));
  set.Add(IntegerOption("max-concurrent", "MAX_CONCURRENT_DOWNLOADS", cfg.MaxConcurrentDownloads));
  set.Add(TextOption("log-level", "LOG_LEVEL (info|debug)", cfg.LogLevel));
}

// Which of the fields with a built-in value something else gave.
struct Given {
  bool server = false;
  bool name = false;
};

// A settings file named on the command line fills only what is still missing
// of the identity, the server and the name (a built-in value counts as
// missing, so its identity goes to the server stored beside it); never the
// download folder.
void fillFromNamedFile(Config& cfg, Given given) {
  Config named;
  named.ServerBaseURL.clear();
  named.ClientName.clear();
  if (!loadFromFile(named, cfg.ConfigPath)) return;
  auto fill = [](std::string& field, bool field_given, const std::string& value) {
    if (field.empty() || (!field_given && !value.empty())) field = value;
  };
  if (cfg.ClientID.empty()) cfg.ClientID = named.ClientID;
  if (cfg.ClientToken.empty()) cfg.ClientToken = named.ClientToken;
  fill(cfg.ServerBaseURL, given.server, named.ServerBaseURL);
  fill(cfg.ClientName, given.name, named.ClientName);
  if (!cfg.PairedAt) cfg.PairedAt = named.PairedAt;
  if (!cfg.RevokedAt) cfg.RevokedAt = named.RevokedAt;
}

}  // namespace

bool NamesHomeFolder(std::string_view path) { return path == "~" || path.starts_with("~/"); }

std::string ExpandHomeFolder(std::string_view path, const Env& env) {
  const std::string home = env("HOME").value_or("");
  if (!NamesHomeFolder(path) || home.empty()) return std::string(path);
  if (path == "~") return home;
  std::string_view base = home;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base == "/") base = {};
  return std::string(base) + std::string(path.substr(1));
}

std::int64_t atoiEnv(std::string_view name, std::int64_t fallback, const Env& env) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return fallback;
  return base::ParseDecimal(*v, base::kSignedInt64).value_or(fallback);
}

bool boolEnv(std::string_view name, bool fallback, const Env& env) {
  std::optional<std::string> v = env(name);
  if (!v) return fallback;
  const std::string s = base::ToLowerASCII(base::TrimSpace(*v));
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  return fallback;
}

std::string defaultConfigPath(const Env& env) {
  std::optional<std::string> dir = base::UserConfigDir(env);
  if (!dir || dir->empty()) return "./client.json";
  return base::JoinPath({*dir, "ferrovane", "client.json"});
}

std::string defaultClientsConfigPath(const Env& env) {
  std::optional<std::string> dir = base::UserConfigDir(env);
  if (!dir || dir->empty()) return "./clients.json";
  return base::JoinPath({*dir, "ferrovane", "clients.json"});
}

LoadOutcome LoadFrom(const LoadSources& sources) {
  const Env env = sources.env ? sources.env : base::ProcessEnv();
  LoadOutcome out;
  Config& cfg = out.config;

  // Built-in defaults, then the settings file at its default place; a missing
  // or damaged file changes nothing.
  cfg.ConfigPath = sources.default_config_path.empty() ? defaultConfigPath(env) : sources.default_config_path;
  // Server and name start empty so that what the file and the environment
  // give can be told from the built-in values.
  cfg.ServerBaseURL.clear();
  cfg.ClientName.clear();
  (void)loadFromFile(cfg, cfg.ConfigPath);

  applyEnvironment(cfg, env);
  Given given{.server = !cfg.ServerBaseURL.empty(), .name = !cfg.ClientName.empty()};
  if (!given.server) cfg.ServerBaseURL = kDefaultServerBaseURL;
  if (!given.name) cfg.ClientName = kDefaultClientName;

  // Only the command line may ask for these.
  cfg.RePair = false;
  cfg.PrintCodeOnly = false;
  cfg.Headless = false;
  std::int64_t heartbeat_seconds = wholeSeconds(cfg.HeartbeatInterval);

  OptionSet options(sources.program);
  registerOptions(options, cfg, heartbeat_seconds);
  ParseResult parsed = options.Parse(sources.args);
  switch (parsed.outcome) {
    case ParseResult::Outcome::kOk:
      break;
    case ParseResult::Outcome::kHelp:
      out.exit_status = 0;
      out.diagnostics = options.Usage();
      return out;
    case ParseResult::Outcome::kError:
      out.exit_status = 2;
      out.diagnostics = parsed.message + "\n" + options.Usage();
      return out;
  }
  cfg.HeartbeatInterval = base::SaturatingSeconds(heartbeat_seconds);

  if (cfg.Headless) {
    cfg.EnableWebUI = false;
    cfg.OpenBrowser = false;
  }
  if (cfg.NoBrowser) cfg.OpenBrowser = false;

  // Only the user's own folder setting, from whichever source it came; a job's
  // output folder is never read this way. Blanks around it go first, once,
  // here: "<folder> " would otherwise be a second folder beside the one
  // meant, held and filled by a second agent, and "  ~/dl" no home folder.
  cfg.DownloadDir = ExpandHomeFolder(base::TrimSpace(cfg.DownloadDir), env);

  given.server = given.server || options.flagPassed("server");
  given.name = given.name || options.flagPassed("name");
  if (options.flagPassed("config")) fillFromNamedFile(cfg, given);
  return out;
}

Config Load(int argc, const char* const* argv) {
  LoadSources sources;
  if (argc > 0 && argv[0] != nullptr) {
    std::string_view prog(argv[0]);
    if (size_t slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
    if (!prog.empty()) sources.program = std::string(prog);
  }
  for (int i = 1; i < argc; ++i) sources.args.emplace_back(argv[i]);
  LoadOutcome outcome = LoadFrom(sources);
  if (outcome.exit_status) {
    std::fputs(outcome.diagnostics.c_str(), stderr);
    std::fflush(stderr);
    std::exit(*outcome.exit_status);
  }
  return std::move(outcome.config);
}

}  // namespace ferrovane::config
