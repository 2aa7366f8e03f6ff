#include "support/ngircd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace ferrovane::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/opt/homebrew/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');) {
      fs::path p = fs::path(dir) / name;
      if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return std::nullopt;
}

base::Result<PeerProcess> SpawnPeer(const std::vector<std::string>& args, const fs::path& log, bool pipe_stdin) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2] = {-1, -1};
  if (pipe_stdin && ::pipe(in) != 0) return base::Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_stdin) ::close(in[0]);
  if (rc != 0) {
    if (pipe_stdin) ::close(in[1]);
    return base::Fail(fmt::format("spawn {}: {}", args[0], std::strerror(rc)));
  }
  if (pipe_stdin) ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
  return PeerProcess{pid, pipe_stdin ? in[1] : -1};
}

void StopPeer(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool PeerRunning(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool CanConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

fs::path MakePeerDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  ::chmod(tmpl.c_str(), 0755);
  return tmpl;
}

std::string SlurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<std::unique_ptr<Ngircd>> Ngircd::Start(NgircdOptions options) {
  auto binary = FindProgram("ngircd");
  if (!binary) return base::Fail("ngircd is not installed (scripts/setup installs it)");
  std::unique_ptr<Ngircd> n(new Ngircd());
  n->dir_ = MakePeerDir("ferrovane-ngircd");
  if (n->dir_.empty()) return base::Fail("ngircd: cannot make its folder");
  fs::create_directories(n->dir_ / "include");
  if (options.tls) {
    auto certs = MakeTestCertificates(n->dir_);
    if (!certs) return base::Fail(certs.error());
    n->certs_ = *certs;
    for (const auto& f : {certs->cert_file, certs->key_file, certs->ca_file}) ::chmod(f.c_str(), 0644);
  }

  std::string last_log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    n->port_ = FreeLoopbackPort();
    n->tls_port_ = options.tls ? FreeLoopbackPort() : 0;
    std::string conf = fmt::format(
        "[Global]\n"
        "  Name = irc.test.local\n"
        "  Info = ferrovane test server\n"
        "  AdminInfo1 = test\n  AdminInfo2 = test\n  AdminEMail = test@localhost\n"
        "  HelpFile =\n"
        "  MotdPhrase = test server\n"
        "  Listen = 127.0.0.1\n"
        "  Ports = {}\n"
        "  PidFile = {}/ngircd.pid\n"
        "{}"
        "[Limits]\n"
        "  MaxNickLength = 30\n"
        "  MaxConnectionsIP = 0\n"
        "  MaxJoins = 50\n"
        "  PingTimeout = 120\n"
        "  PongTimeout = 20\n"
        "[Options]\n"
        "  IncludeDir = {}/include\n"
        "  DNS = no\n"
        "  Ident = no\n"
        "  PAM = no\n"
        "  ScrubCTCP = no\n"
        "  RequireAuthPing = no\n",
        n->port_, n->dir_.string(), ::geteuid() == 0 ? "  ServerUID = 65534\n  ServerGID = 65534\n" : "",
        n->dir_.string());
    if (options.tls) {
      conf += fmt::format("[SSL]\n  CertFile = {}\n  KeyFile = {}\n  Ports = {}\n", n->certs_.cert_file.string(),
                          n->certs_.key_file.string(), n->tls_port_);
    }
    {
      std::ofstream out(n->dir_ / "ngircd.conf");
      out << conf;
    }
    fs::path log = n->dir_ / "ngircd.log";
    auto proc = SpawnPeer({binary->string(), "-n", "-f", (n->dir_ / "ngircd.conf").string()}, log);
    if (!proc) return base::Fail(proc.error());
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!PeerRunning(proc->pid)) break;
      if (CanConnectLoopback(n->port_) && (!options.tls || CanConnectLoopback(n->tls_port_))) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (up) {
      n->pid_ = proc->pid;
      return n;
    }
    StopPeer(proc->pid);
    last_log = SlurpFile(log);
  }
  return base::Fail("ngircd did not start: " + last_log);
}

Ngircd::~Ngircd() {
  StopPeer(pid_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string Ngircd::Log() const { return SlurpFile(dir_ / "ngircd.log"); }

}  // namespace ferrovane::testing
