/*
 * Copies SSL_CERT_FILE and SSL_CERT_DIR from env; unset variables leave the system's store.
 */
#include "base/tls_trust.h"

namespace ferrovane::base {

TlsTrust TlsTrustFromEnv(const EnvLookup& env) {
  TlsTrust trust;
  trust.file = env("SSL_CERT_FILE").value_or("");
  trust.dir = env("SSL_CERT_DIR").value_or("");
  return trust;
}

}  // namespace ferrovane::base
