#pragma once
// Which certificate authorities our TLS connections trust, HTTPS and IRC
// alike: the system's store, or what SSL_CERT_FILE and SSL_CERT_DIR name in
// its place. Those are the variables OpenSSL and the tools built on it read,
// so a private or corporate CA set up for them is trusted here as well.

#include <string>

#include "base/platform.h"

namespace ferrovane::base {

struct TlsTrust {
  // A PEM bundle trusted in place of the system's bundle file; empty: the system's.
  std::string file;
  // A folder of hashed certificates (c_rehash) in place of the system's folder; empty: the system's.
  std::string dir;
};

// SSL_CERT_FILE and SSL_CERT_DIR from env, each taken when set and not empty.
TlsTrust TlsTrustFromEnv(const EnvLookup& env);

}  // namespace ferrovane::base
