#pragma once
// A real nginx for tests and benchmarks: started on ephemeral loopback ports
// with a generated config in a private folder, stopped by pid. It serves one
// folder at "/" (ranges, ETag and Last-Modified as nginx does them) plus any
// extra locations the caller writes, over plain HTTP and optionally over TLS
// with a certificate from a test CA generated at start.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"

namespace ferrovane::testing {

// A CA and a server certificate it issued for names (subject alternative
// names in OpenSSL's notation), written as PEM files into a folder; the CA
// also into a hashed subfolder "ca.d".
struct TestCertificates {
  std::filesystem::path ca_file;    // the CA certificate: trust this one
  std::filesystem::path cert_file;  // the server certificate
  std::filesystem::path key_file;   // the server's private key
  std::filesystem::path ca_dir;     // a folder holding the CA under its hash name (as c_rehash makes it)
};
inline constexpr const char* kLoopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
base::Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir,
                                                    const std::string& names = kLoopbackNames);

// An environment naming (or not naming) the CA of certs through SSL_CERT_FILE
// and SSL_CERT_DIR, and whether a client that follows them trusts a server
// certificate that CA issued.
struct TrustCase {
  std::string name;
  std::map<std::string, std::string> env;
  bool trusted = false;
};
// No variable, either one, and both set but empty.
std::vector<TrustCase> TrustCases(const TestCertificates& certs);

struct NginxOptions {
  std::filesystem::path root{};  // served at "/" (NginxSite sets its own)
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

// nginx over a fresh folder holding the given files, shared by a test
// suite: made in SetUpTestSuite, deleted in TearDownTestSuite. When nginx
// cannot start, nginx is null and error says why.
struct NginxSite {
  // options.root is this site's own folder.
  NginxSite(const std::vector<std::pair<std::string, std::string>>& files, NginxOptions options);

  TempDir root;
  std::unique_ptr<Nginx> nginx;
  std::string error;
};

}  // namespace ferrovane::testing
