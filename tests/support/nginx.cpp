/*
 * Runs a real nginx for HTTP tests and makes throw-away TLS material for it. MakeTestCertificates
 * builds a fresh P-256 CA and a server certificate it signs, written as PEM files plus a hashed CA
 * folder. Nginx::Start makes a temporary folder, creates certificates when TLS is asked for, then
 * calls Launch up to eight times with newly picked ports, since a port found free may be taken
 * before nginx binds it. AccessLog parses the pipe-separated log format the config sets; NginxSite
 * writes files into a root and serves them.
 */
#include "support/nginx.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace ferrovane::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

base::Error SslError(std::string_view what) { return base::Error(fmt::format("test certificates: {}", what)); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // The context names issuer and subject so key identifiers can be computed from them; the
  // extension is copied into the certificate, so the temporary is freed either way.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, named cn, signed by issuer_key (self-signed when
// issuer is null): a CA, or a server certificate for the names in san.
base::Result<X509Ptr> MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                               bool ca, const std::string& san = "") {
  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(SslError("X509_new"));
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, to allow for small clock differences, for 30 days: 60*60*24*30 =
  // 2592000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ferrovane tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate signs itself: its own subject becomes the issuer name and its
  // own key signs it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // keyid:always makes the server certificate carry the signer's subject key identifier, which
    // every certificate made here gets above.
    ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, san.c_str());
  }
  if (!ok) return base::Fail(SslError("extensions"));
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return base::Fail(SslError("sign"));
  return cert;
}

base::Status WritePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::Fail(SslError("open " + path.string()));
  const bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (std::fclose(f) != 0 || !ok) return base::Fail(SslError("write " + path.string()));
  return {};
}

// nginx writes '"', '\\' and non-printable bytes of logged values as \xHH.
std::string UnescapeLog(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decodes only a backslash, x and two hex digits, so \x22 becomes a double quote; any other
    // backslash is kept as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is not
  // replaced again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

base::Result<TestCertificates> MakeTestCertificates(const fs::path& dir, const std::string& names) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return base::Fail(SslError("key generation"));
  auto ca = MakeCert(ca_key.get(), "ferrovane test CA", nullptr, nullptr, 1, true);
  if (!ca) return base::Fail(ca.error());
  auto cert = MakeCert(key.get(), "test server", ca->get(), ca_key.get(), 2, false, names);
  if (!cert) return base::Fail(cert.error());
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "ca.d"};
  if (auto s = WritePem(out.ca_file, ca->get(), nullptr); !s) return base::Fail(s.error());
  std::error_code ec;
  fs::create_directories(out.ca_dir, ec);
  if (ec) return base::Fail(SslError("create " + out.ca_dir.string()));
  // A CA folder is searched by subject-name hash in files named as eight hex digits plus ".0", so
  // the CA is written a second time under that name for SSL_CERT_DIR.
  const std::string hashed = fmt::format("{:08x}.0", X509_subject_name_hash(ca->get()));
  if (auto s = WritePem(out.ca_dir / hashed, ca->get(), nullptr); !s) return base::Fail(s.error());
  if (auto s = WritePem(out.cert_file, cert->get(), nullptr); !s) return base::Fail(s.error());
  if (auto s = WritePem(out.key_file, nullptr, key.get()); !s) return base::Fail(s.error());
  return out;
}

// Only the cases whose variable points at the test CA expect it trusted; with nothing set, or both
// set empty, only the system's store applies, and it cannot hold this freshly made CA.
std::vector<TrustCase> TrustCases(const TestCertificates& certs) {
  return {
      {"no variable: the system's store", {}, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", certs.ca_file.string()}}, true},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", certs.ca_dir.string()}}, true},
      {"empty means unset", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, false},
  };
}

base::Result<std::unique_ptr<Nginx>> Nginx::Start(NginxOptions options) {
  const auto binary = FindProgram("nginx");
  if (!binary) return base::Fail("nginx is not installed");
  std::unique_ptr<Nginx> n(new Nginx());
  n->options_ = std::move(options);
  std::string tmpl = (fs::temp_directory_path() / "ferrovane-nginx-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::Fail("nginx: mkdtemp failed");
  n->dir_ = tmpl;
  if (n->options_.tls) {
    auto certs = MakeTestCertificates(n->dir_);
    if (!certs) return base::Fail(certs.error());
    n->certs_ = *certs;
  }
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto s = n->Launch(*binary);
    if (s) return n;
    last = s.error();
  }
  return base::Fail(*last);
}

base::Status Nginx::Launch(const fs::path& binary) {
  // Two separate calls could return the same port, so that case is rejected and Start tries again.
  port_ = FreeLoopbackPort();
  tls_port_ = options_.tls ? FreeLoopbackPort() : 0;
  if (port_ == 0 || (options_.tls && (tls_port_ == 0 || tls_port_ == port_))) return base::Fail("nginx: no free port");

  const std::string root = fs::absolute(options_.root).string();
  const std::string dir = dir_.string();
  const std::string locations = ReplaceAll(options_.extra_locations, "$ROOT", root);
  std::string conf;
  // When run as root, nginx is told to keep the root user rather than switch to its default one.
  if (::geteuid() == 0) conf += "user root;\n";
  // The log format separates method, URI, status, Range, If-Range and body bytes with '|', the
  // order in which AccessLog reads them; every temporary path lies in the test folder.
  conf += fmt::format(
      "daemon off;\n"
      "master_process off;\n"
      "worker_processes 1;\n"
      "pid {0}/nginx.pid;\n"
      "error_log {0}/error.log warn;\n"
      "events {{ worker_connections 512; }}\n"
      "http {{\n"
      "  default_type application/octet-stream;\n"
      "  log_format fv '$request_method|$request_uri|$status|$http_range|$http_if_range|$body_bytes_sent';\n"
      "  access_log {1};\n"
      "  client_body_temp_path {0}/body;\n"
      "  proxy_temp_path {0}/proxy;\n"
      "  fastcgi_temp_path {0}/fastcgi;\n"
      "  uwsgi_temp_path {0}/uwsgi;\n"
      "  scgi_temp_path {0}/scgi;\n"
      "  sendfile on;\n"
      "  tcp_nopush on;\n"
      "  keepalive_timeout 30s;\n",
      dir, options_.access_log ? dir + "/access.log fv" : std::string("off"));
  // Builds one server block; the plain one and, with TLS, a second on its own port share the same
  // root and extra locations.
  auto server = [&](int port, bool tls) {
    std::string s =
        fmt::format("  server {{\n    listen 127.0.0.1:{}{};\n    server_name localhost;\n", port, tls ? " ssl" : "");
    if (tls) {
      s += fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n", certs_.cert_file.string(),
                       certs_.key_file.string());
    }
    // location / {} serves files from root; extra_locations follows with $ROOT already replaced by
    // the absolute root.
    s += fmt::format("    root {};\n    location / {{ }}\n{}\n  }}\n", root, locations);
    return s;
  };
  conf += server(port_, false);
  if (options_.tls) conf += server(tls_port_, true);
  conf += "}\n";
  {
    std::ofstream out(dir_ / "nginx.conf", std::ios::trunc);
    out << conf;
    if (!out) return base::Fail("nginx: cannot write config");
  }
  std::error_code ec;
  // The previous attempt's error log is removed so a failure message shows only this attempt's
  // errors.
  fs::remove(dir_ / "error.log", ec);

  const std::string err_log = dir + "/error.log";
  const std::string conf_path = dir + "/nginx.conf";
  const std::string out_path = dir + "/stderr.log";
  auto proc = SpawnPeer({binary.string(), "-p", dir + "/", "-e", err_log, "-c", conf_path}, out_path);
  if (!proc) return base::Fail(fmt::format("nginx: {}", proc.error().Message()));
  const pid_t pid = proc->pid;

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!PeerRunning(pid)) {
      return base::Fail(fmt::format("nginx exited at start: {}{}", ReadFile(dir_ / "error.log"), ReadFile(out_path)));
    }
    // Ready once every port accepts a connection; pid_ is set only then, so a failed attempt
    // leaves it unchanged.
    if (CanConnectLoopback(port_) && (!options_.tls || CanConnectLoopback(tls_port_))) {
      pid_ = pid;
      return {};
    }
    std::this_thread::sleep_for(5ms);
  }
  // An nginx that never listened is stopped here so it is not left running when Start tries again.
  StopPeer(pid);
  return base::Fail("nginx did not start listening in time: " + ReadFile(dir_ / "error.log"));
}

Nginx::~Nginx() {
  StopPeer(pid_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string Nginx::BaseUrl() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string Nginx::TlsBaseUrl() const { return fmt::format("https://127.0.0.1:{}", tls_port_); }

std::vector<NginxRequest> Nginx::AccessLog() const {
  std::vector<NginxRequest> out;
  std::ifstream in(dir_ / "access.log");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // '-' is nginx's mark for an empty value, so a request without a Range header gives an empty
    // range.
    for (std::string part; std::getline(ss, part, '|');) f.push_back(part == "-" ? "" : UnescapeLog(part));
    if (f.size() < 6) continue;
    NginxRequest r;
    r.method = f[0];
    r.uri = f[1];
    r.status = std::atoi(f[2].c_str());
    r.range = f[3];
    r.if_range = f[4];
    r.body_bytes = std::atoll(f[5].c_str());
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<NginxRequest> Nginx::WaitForRequests(std::size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto log = AccessLog();
    // Returns whatever is logged after five seconds even when it is fewer than n, so the caller
    // must check the size.
    if (log.size() >= n || std::chrono::steady_clock::now() >= deadline) return log;
    std::this_thread::sleep_for(5ms);
  }
}

NginxSite::NginxSite(const std::vector<std::pair<std::string, std::string>>& files, NginxOptions options) {
  for (const auto& [name, content] : files) WriteFile(root / name, content);
  // root's path becomes the document root, overriding any root given in options.
  options.root = root.path();
  if (auto started = Nginx::Start(std::move(options))) {
    nginx = std::move(*started);
  } else {
    error = started.error().Message();
  }
}

}  // namespace ferrovane::testing
