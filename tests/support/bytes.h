#pragma once
// Test content: reproducible pseudo-random bytes and their SHA-256.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrovane::testing {

// n bytes that depend only on seed (xorshift), for file contents.
std::string RandomBytes(std::size_t n, std::uint64_t seed);

// The SHA-256 of data in lower-case hex: compares large contents with a
// short message on mismatch.
std::string Sha256(std::string_view data);

}  // namespace ferrovane::testing
