#pragma once
// A real ngircd for tests and benchmarks: started on ephemeral loopback ports
// with a generated config in a private folder (no DNS or ident look-ups,
// CTCP passed through, long nicks), optionally with a TLS port whose
// certificate comes from a test CA; stopped by pid.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "support/nginx.h"  // TestCertificates

namespace ferrovane::testing {

struct NgircdOptions {
  bool tls = false;           // also listen with TLS on a second port
  std::string password = {};  // the server password every client must give; none when empty
  int max_connections_ip = 0;  // connections one address may hold; 0: no limit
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
  // True when the log says that the user with this nick left with a QUIT.
  bool LoggedQuit(std::string_view nick) const;

 private:
  Ngircd() = default;

  std::filesystem::path dir_;
  TestCertificates certs_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ferrovane::testing
