// The registry's key: which spellings of a final path are one path.

#include "worker/transfer_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ferrovane::worker {
namespace {

// Two spellings are one path when a case-insensitive volume takes them for
// one file: letters fold by Unicode simple case folding, beyond ASCII too.
TEST(TransferRegistryTest, SpellingsThatDifferOnlyInLetterCaseAreOnePath) {
  struct Case {
    const char* held;
    const char* other;
    bool same;
  } cases[] = {
      {"/dl/Movie.MKV", "/dl/movie.mkv", true},
      {"/dl/\u00c4rger.mkv", "/dl/\u00e4rger.mkv", true},             // Ä, ä
      {"/dl/\u00c9T\u00c9/a.bin", "/dl/\u00e9t\u00e9/A.BIN", true},   // É, é in a folder name
      {"/dl/\u212a.bin", "/dl/k.bin", true},                          // Kelvin sign, k
      {"/dl/\u03a3\u039f\u03a3", "/dl/\u03c3\u03bf\u03c2", true},     // Σ, σ and final ς
      {"/dl/\u00b5.bin", "/dl/\u03bc.bin", true},                     // micro sign, μ
      {"/dl/\u0130.bin", "/dl/i.bin", false},                         // dotted capital İ stays apart
      {"/dl/\u00df.bin", "/dl/ss.bin", false},                        // ß is one letter, not two
      {"/dl/a.mkv", "/dl/b.mkv", false},
      {"/dl/\u00e4.mkv", "/dl/a\u0308.mkv", false},                   // case, not composition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " / " + c.other);
    TransferRegistry registry;
    std::optional<TransferRegistry::Claim> claim = registry.TryAcquire(c.held);
    ASSERT_TRUE(claim);
    EXPECT_EQ(registry.Held(c.other), c.same);
    EXPECT_EQ(registry.TryAcquire(c.other).has_value(), !c.same);
    EXPECT_EQ(TransferRegistry::Key(c.held) == TransferRegistry::Key(c.other), c.same);
  }
}

}  // namespace
}  // namespace ferrovane::worker
