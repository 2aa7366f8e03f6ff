#pragma once
// A real ngircd for tests and benchmarks: started on ephemeral loopback ports
// with a generated config in a private folder (no DNS or ident look-ups,
// CTCP passed through, long nicks), optionally with a TLS port whose
// certificate comes from a test CA; stopped by pid. Also the small process
// helpers that the IRC peer fixtures share.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/nginx.h"  // TestCertificates

namespace ferrovane::testing {

// The program found in the usual places or on PATH, or nullopt.
std::optional<std::filesystem::path> FindProgram(const std::string& name);

// A spawned peer: its pid and, when asked for, the write end of its stdin.
struct PeerProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
};
// Starts argv with stdout and stderr appended to log; stdin from /dev/null
// or, with pipe_stdin, from a pipe whose write end is returned.
base::Result<PeerProcess> SpawnPeer(const std::vector<std::string>& argv, const std::filesystem::path& log,
                                    bool pipe_stdin = false);
// SIGTERM, up to 5 s to end, then SIGKILL; reaps the child.
void StopPeer(pid_t pid);
// True while the child runs (reaps it when it has ended).
bool PeerRunning(pid_t pid);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();
bool CanConnectLoopback(int port);
// A fresh folder that an unprivileged user can read (the peers drop root).
std::filesystem::path MakePeerDir(const std::string& prefix);
// Whole-file read (the peers' logs).
std::string SlurpFile(const std::filesystem::path& p);

struct NgircdOptions {
  bool tls = false;  // also listen with TLS on a second port
};

class Ngircd {
 public:
  static base::Result<std::unique_ptr<Ngircd>> Start(NgircdOptions options = {});
  ~Ngircd();
  Ngircd(const Ngircd&) = delete;
  Ngircd& operator=(const Ngircd&) = delete;

  int Port() const { return port_; }
  int TlsPort() const { return tls_port_; }
  const TestCertificates& Certificates() const { return certs_; }
  pid_t Pid() const { return pid_; }
  std::string Log() const;

 private:
  Ngircd() = default;

  std::filesystem::path dir_;
  TestCertificates certs_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ferrovane::testing
