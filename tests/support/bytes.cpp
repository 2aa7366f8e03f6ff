/*
 * Builds test content. RandomBytes runs a xorshift state seeded from seed and keeps the low byte
 * of each step, and Sha256 hashes data with OpenSSL's EVP_Digest and spells the digest in
 * lower-case hex.
 */
#include "support/bytes.h"

#include <openssl/evp.h>

namespace ferrovane::testing {

std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  return s;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble comes first, two hex digits per digest byte.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace ferrovane::testing
