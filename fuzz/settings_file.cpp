// The settings file and the IRC nick file, read from an in-memory file (no
// file on disk). Properties: no crash, leak or undefined behaviour; a file
// that reads encodes and reads back to the same bytes; a file that does not
// read leaves the settings record exactly as it was; start-up reading the
// same file agrees with reading it alone.

#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "fuzz.h"

namespace config = ferrovane::config;
namespace base = ferrovane::base;

namespace {

// An anonymous in-memory file holding the input, named by a /proc path.
class MemFile {
 public:
  explicit MemFile(std::string_view bytes) : fd_(::memfd_create("fuzz-settings", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemFile() { ::close(fd_); }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

std::string Describe(const std::optional<base::Time>& t) {
  return t ? base::FormatRFC3339Nano(*t) : std::string("-");
}

// Every field of the record, for comparing two of them.
std::string Describe(const config::Config& c) {
  std::string s;
  for (const std::string* f : {&c.ConfigPath, &c.ServerBaseURL, &c.ClientName, &c.ClientID, &c.ClientToken,
                               &c.DownloadDir, &c.LogLevel, &c.WebUIListenAddr}) {
    s += *f;
    s += '\x1f';
  }
  s += Describe(c.PairedAt) + '\x1f' + Describe(c.RevokedAt) + '\x1f';
  s += std::to_string(c.HeartbeatInterval.count()) + ',' + std::to_string(c.HeartbeatExtendSeconds) + ',' +
       std::to_string(c.DedupeClaimTTLSeconds) + ',' + std::to_string(c.MaxConcurrentDownloads);
  for (bool b : {c.RePair, c.Headless, c.PrintCodeOnly, c.EnableWebUI, c.OpenBrowser, c.NoBrowser}) s += b ? '1' : '0';
  return s;
}

std::optional<std::string> NoEnv(std::string_view) { return std::nullopt; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content = fuzz::Text(data, size);

  auto file = config::decodeClientFile(content);
  if (file) {
    auto enc = config::encodeClientFile(*file);
    if (enc) {
      FUZZ_CHECK(!enc->empty() && enc->back() == '\n', "settings file bytes do not end with a line feed");
      auto back = config::decodeClientFile(*enc);
      FUZZ_CHECK(back.has_value(), "written settings file does not read: " + *enc);
      auto again = config::encodeClientFile(*back);
      FUZZ_CHECK(again.has_value() && *again == *enc, "settings file changes when rewritten:\n" + *enc);
    }
  }

  MemFile mem(content);
  const std::string path = mem.Path();

  // A failed read leaves the record untouched; a good one applies the file.
  config::Config cfg;
  cfg.ConfigPath = "/nonexistent/ferrovane-fuzz/client.json";
  cfg.PairedAt = base::Time::Unix(1700000000);
  const std::string before = Describe(cfg);
  auto loaded = config::loadFromFile(cfg, path);
  FUZZ_CHECK(loaded.has_value() == file.has_value(), "loadFromFile and decodeClientFile disagree");
  if (!loaded) {
    FUZZ_CHECK(Describe(cfg) == before, "a failed read changed the record");
  } else {
    FUZZ_CHECK(cfg.ServerBaseURL == (file->ServerBaseURL.empty() ? std::string(config::kDefaultServerBaseURL)
                                                                  : file->ServerBaseURL),
               "server not applied");
    FUZZ_CHECK(cfg.PairedAt.has_value() == file->PairedAt.has_value(), "paired time not applied");
    FUZZ_CHECK(cfg.RevokedAt.has_value() == file->RevokedAt.has_value(), "revoked time not applied");
  }

  // Start-up with this as the default settings file and nothing else set.
  config::LoadSources sources;
  sources.env = NoEnv;
  sources.default_config_path = path;
  config::LoadOutcome outcome = config::LoadFrom(sources);
  FUZZ_CHECK(!outcome.exit_status.has_value(), "an empty command line was refused");
  config::Config expected;
  expected.ConfigPath = path;
  (void)config::loadFromFile(expected, path);
  // Start-up drops the blanks around the folder setting (no HOME here, so a
  // "~" stays as it is).
  expected.DownloadDir = std::string(base::TrimSpace(expected.DownloadDir));
  FUZZ_CHECK(Describe(outcome.config) == Describe(expected), "start-up read the settings file differently");

  // The same bytes as the IRC nick file.
  (void)config::LoadClientsConfig(path, NoEnv);
  std::map<std::string, std::string, std::less<>> env{{"IRC_NICK", "fuzznick"}};
  config::ClientsConfig overridden = config::LoadClientsConfig(path, [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  FUZZ_CHECK(overridden.IRCNick == "fuzznick", "IRC_NICK did not win over the file");
  return 0;
}
