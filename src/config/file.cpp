// The settings file: its bytes, reading it into the record, and replacing it
// as a whole.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/platform.h"
#include "config/config.h"

namespace ferrovane::config {

constexpr auto JsonFields(const ClientFile*) {
  return std::tuple{json::Field("server_base_url", &ClientFile::ServerBaseURL),
                    json::Field("client_id", &ClientFile::ClientID),
                    json::Field("client_token", &ClientFile::ClientToken),
                    json::Optional("paired_at", &ClientFile::PairedAt),
                    json::Field("client_name", &ClientFile::ClientName),
                    json::Field("download_dir", &ClientFile::DownloadDir),
                    json::Optional("revoked_at", &ClientFile::RevokedAt)};
}

constexpr auto JsonFields(const ClientsConfig*) {
  return std::tuple{json::Field("irc_nick", &ClientsConfig::IRCNick)};
}

namespace {

// The whole file; missing tells a file that does not exist from other
// failures. Anything but a regular file (a FIFO, a device, a folder) or a
// file beyond the bound fails like a damaged file.
base::Result<std::string> readWholeFile(const std::string& path, bool& missing) {
  base::Result<std::string> content = base::ReadRegularFile(path, kSettingsFileLimit);
  const std::error_code* code = content ? nullptr : base::Find<std::error_code>(content.error());
  missing = code != nullptr && *code == std::errc::no_such_file_or_directory;
  return content;
}

// Removes temporary files that an earlier process, killed in the middle of a
// write, left beside the settings file. Writes in this process are serialised,
// so any such file now is a leftover; failures only leave it for next time.
void removeLeftoverTemporaries(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // mkostemp's six random characters follow the prefix.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Replaces path with bytes so that a reader, or the file after a crash, holds
// either the old or the new content and never a mix: a temporary file in the
// same folder, with the final mode, flushed, then renamed over the file, then
// the folder flushed so the rename itself survives a crash.
base::Status replaceFile(const std::string& link_path, std::string_view bytes) {
  // A settings file that is a symbolic link is written where the link points,
  // as a write in place would, instead of replacing the link with a file.
  std::string path = link_path;
  struct stat lst {};
  if (::lstat(link_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(link_path.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }

  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Only a file is replaced: the rename would put a file in the place of a
    // FIFO, a socket or a device node (for root even one in /dev).
    if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("write {}: not a regular file", link_path));
    mode = st.st_mode & 07777;  // an existing file keeps its permissions
  } else if (errno != ENOENT) {
    return base::Fail(base::SystemError("stat", path, errno));
  }

  const std::string dir = base::DirOf(path);
  std::string base_name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string tmp = dir + "/." + base_name + ".tmp-XXXXXX";
  base::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::SystemError("open", tmp, errno));

  auto fail = [&](base::Error e) -> base::Status {
    fd.Reset();
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(base::SystemError("chmod", tmp, errno));
  if (base::Status s = base::WriteAll(fd.get(), bytes, tmp); !s) return fail(s.error());
  if (base::Status s = base::SyncFd(fd.get(), tmp); !s) return fail(s.error());
  if (base::Status s = fd.Close(tmp); !s) return fail(s.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::SystemError("rename", path, errno));
  removeLeftoverTemporaries(dir, "." + base_name + ".tmp-");

  base::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (dir_fd.get() < 0) return base::Fail(base::SystemError("open", dir, errno));
  return base::SyncFd(dir_fd.get(), dir);
}

// Every settings write in the process goes through here one at a time, so
// the later write wins whole. Never destroyed: threads may still write while
// the process exits.
std::mutex& persistMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

base::Result<std::string> encodeClientFile(const ClientFile& file) {
  return json::Encode(file, {.indent = 2, .trailing_newline = true});
}

base::Result<ClientFile> decodeClientFile(std::string_view content) {
  ClientFile file;
  if (base::Status s = json::DecodeWhole(content, file); !s) return base::Fail(s.error());
  return file;
}

base::Status loadFromFile(Config& cfg, const std::string& path) {
  bool missing = false;
  base::Result<std::string> content = readWholeFile(path, missing);
  if (!content) {
    if (missing) return {};
    return base::Fail(content.error());
  }
  base::Result<ClientFile> file = decodeClientFile(*content);
  if (!file) return base::Fail(file.error());

  if (!file->ServerBaseURL.empty()) cfg.ServerBaseURL = file->ServerBaseURL;
  if (!file->ClientName.empty()) cfg.ClientName = file->ClientName;
  if (!file->ClientID.empty()) cfg.ClientID = file->ClientID;
  if (!file->DownloadDir.empty()) cfg.DownloadDir = file->DownloadDir;
  if (!file->ClientToken.empty()) cfg.ClientToken = file->ClientToken;
  cfg.PairedAt = file->PairedAt;
  cfg.RevokedAt = file->RevokedAt;
  return {};
}

base::Status Persist(Config cfg) {
  if (cfg.ConfigPath.empty()) return base::Fail("config path missing");
  std::lock_guard lock(persistMutex());
  if (base::Status s = base::MakeDirs(base::DirOf(cfg.ConfigPath)); !s) return s;
  ClientFile file{cfg.ServerBaseURL, cfg.ClientID,    cfg.ClientToken, cfg.PairedAt,
                  cfg.ClientName,    cfg.DownloadDir, cfg.RevokedAt};
  base::Result<std::string> bytes = encodeClientFile(file);
  if (!bytes) return base::Fail(bytes.error());
  return replaceFile(cfg.ConfigPath, *bytes);
}

base::Status ClearCredentials(Config& cfg) {
  cfg.ClientID.clear();
  cfg.ClientToken.clear();
  cfg.PairedAt.reset();
  cfg.RevokedAt.reset();
  if (cfg.ConfigPath.empty()) return {};
  return Persist(cfg);
}

void MarkRevoked(Config& cfg, const base::Time& t) { cfg.RevokedAt = t; }

ClientsConfig LoadClientsConfig(const std::string& path, const Env& env) {
  ClientsConfig out;
  bool missing = false;
  if (base::Result<std::string> content = readWholeFile(path, missing)) {
    ClientsConfig file;
    if (json::DecodeWhole(*content, file)) out = std::move(file);
  }
  if (std::optional<std::string> nick = env("IRC_NICK"); nick && !nick->empty()) out.IRCNick = std::move(*nick);
  return out;
}

ClientsConfig LoadClientsConfig() {
  Env env = base::ProcessEnv();
  return LoadClientsConfig(defaultClientsConfigPath(env), env);
}

}  // namespace ferrovane::config
