#pragma once
// A real nginx for tests and benchmarks: started on ephemeral loopback ports
// with a generated config in a private folder, stopped by pid. It serves one
// folder at "/" (ranges, ETag and Last-Modified as nginx does them) plus any
// extra locations the caller writes, over plain HTTP and optionally over TLS
// with a certificate from a test CA generated at start.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ferrovane::testing {

// The nginx binary, or nullopt when it is not installed.
std::optional<std::filesystem::path> FindNginx();

// A CA and a server certificate for 127.0.0.1, ::1 and localhost, written as
// PEM files into a folder.
struct TestCertificates {
  std::filesystem::path ca_file;    // the CA certificate: trust this one
  std::filesystem::path cert_file;  // the server certificate
  std::filesystem::path key_file;   // the server's private key
};
base::Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir);

struct NginxOptions {
  std::filesystem::path root;  // served at "/"
  // Extra text inside each server block, typically "location ... { ... }"
  // blocks. "$ROOT" is replaced by the served folder.
  std::string extra_locations;
  bool tls = false;        // also listen with TLS on a second port
  bool access_log = true;  // log every request (AccessLog()); off for benchmarks
};

// One line of the access log.
struct NginxRequest {
  std::string method;
  std::string uri;
  int status = 0;
  std::string range;     // the "Range" header sent, or empty
  std::string if_range;  // the "If-Range" header sent, or empty
  long long body_bytes = 0;
};

class Nginx {
 public:
  static base::Result<std::unique_ptr<Nginx>> Start(NginxOptions options);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int Port() const { return port_; }
  int TlsPort() const { return tls_port_; }
  // "http://127.0.0.1:<port>" and "https://127.0.0.1:<tls port>", no trailing slash.
  std::string BaseUrl() const;
  std::string TlsBaseUrl() const;
  const TestCertificates& Certificates() const { return certs_; }
  pid_t Pid() const { return pid_; }

  // Requests logged so far, oldest first. nginx logs a request once it has
  // ended, so a request cut off by the client may show up a moment later:
  // WaitForRequests waits (up to 5 s) until at least n are logged.
  std::vector<NginxRequest> AccessLog() const;
  std::vector<NginxRequest> WaitForRequests(std::size_t n) const;

 private:
  Nginx() = default;
  base::Status Launch(const std::filesystem::path& binary);

  NginxOptions options_;
  std::filesystem::path dir_;  // config, pid, logs, temp folders
  TestCertificates certs_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ferrovane::testing
