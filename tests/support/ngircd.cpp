/*
 * Runs ngircd on fresh loopback ports with a config written into its own temporary folder, and
 * reads the server's log afterwards. Start picks ports, writes ngircd.conf, spawns the binary with
 * its output going to ngircd.log, then polls until every port it listens on accepts a connection;
 * if the process ends or 15 s pass first, it stops it and tries again with new ports, up to five
 * times. The destructor stops the pid and removes the folder, and Log and LoggedQuit read the same
 * log file the spawn writes.
 */
#include "support/ngircd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/loopback.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace ferrovane::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Result<std::unique_ptr<Ngircd>> Ngircd::Start(NgircdOptions options) {
  auto binary = FindProgram("ngircd");
  if (!binary) return base::Fail("ngircd is not installed (scripts/setup installs it)");
  std::unique_ptr<Ngircd> n(new Ngircd());
  n->dir_ = MakePeerDir("ferrovane-ngircd");
  if (n->dir_.empty()) return base::Fail("ngircd: cannot make its folder");
  // The config's IncludeDir points here, so the folder must exist before the server starts.
  fs::create_directories(n->dir_ / "include");
  if (options.tls) {
    auto certs = MakeTestCertificates(n->dir_);
    if (!certs) return base::Fail(certs.error());
    n->certs_ = *certs;
    // The config switches the server to uid and gid 65534 when this process is root, so the PEM
    // files must be readable by that user.
    for (const auto& f : {certs->cert_file, certs->key_file, certs->ca_file}) ::chmod(f.c_str(), 0644);
  }

  std::string last_log;
  // Each attempt asks for new ports, so a port handed out as free but taken before ngircd binds it
  // costs only one retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    n->port_ = FreeLoopbackPort();
    n->tls_port_ = options.tls ? FreeLoopbackPort() : 0;
    // Placeholders in order: plain port, pid folder, the ServerUID/ServerGID lines (root only),
    // the Password line (only for a non-empty password), the per-address connection limit, and the
    // include folder.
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
        "{}{}"
        "[Limits]\n"
        "  MaxNickLength = 30\n"
        "  MaxConnectionsIP = {}\n"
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
        options.password.empty() ? "" : fmt::format("  Password = {}\n", options.password),
        options.max_connections_ip, n->dir_.string());
    if (options.tls) {
      conf += fmt::format("[SSL]\n  CertFile = {}\n  KeyFile = {}\n  Ports = {}\n", n->certs_.cert_file.string(),
                          n->certs_.key_file.string(), n->tls_port_);
    }
    {
      std::ofstream out(n->dir_ / "ngircd.conf");
      out << conf;
    }
    fs::path log = n->dir_ / "ngircd.log";
    // With -n ngircd stays in the foreground, so the spawned pid is the server itself and StopPeer
    // can end it. The log is opened for appending, so it keeps the output of earlier attempts.
    auto proc = SpawnPeer({binary->string(), "-n", "-f", (n->dir_ / "ngircd.conf").string()}, log);
    if (!proc) return base::Fail(proc.error());
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // The server has already exited, so this attempt has failed and there is nothing left to
      // wait for.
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
    // Reaps the failed attempt; the log read next (all attempts so far) becomes the error text if
    // the last attempt fails too.
    StopPeer(proc->pid);
    last_log = ReadFile(log);
  }
  return base::Fail("ngircd did not start: " + last_log);
}

Ngircd::~Ngircd() {
  StopPeer(pid_);
  std::error_code ec;
  // The error_code overload stops a failed removal from throwing out of the destructor.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string Ngircd::Log() const { return ReadFile(dir_ / "ngircd.log"); }

bool Ngircd::LoggedQuit(std::string_view nick) const {
  // User "nick!~user@host" unregistered (connection 7): Got QUIT command.
  const std::string user = fmt::format("User \"{}!", nick);
  const std::string log = Log();
  // Checks every occurrence of the prefix; searching again from at + 1 moves past the current
  // match.
  for (std::size_t at = log.find(user); at != std::string::npos; at = log.find(user, at + 1)) {
    // The line runs from the match to the next newline; with no newline left, find gives npos and
    // substr keeps the rest of the log.
    std::string_view line = std::string_view(log).substr(at, log.find('\n', at) - at);
    if (line.find("Got QUIT command") != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace ferrovane::testing
