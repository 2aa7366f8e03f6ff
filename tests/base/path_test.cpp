/*
 * Tests the lexical path helpers: CleanPath, JoinPath, and StaysBelow, which decides whether a
 * relative path names something strictly under its base.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace ferrovane::base {
namespace {

struct CleanCase {
  std::string_view in;
  std::string_view want;
};

// A ".." past the root is dropped ("/.." gives "/"), but it is kept in a relative path
// ("a/b/../../.." gives ".."); "..." and "..b" are plain names.
TEST(PathTest, CleanIsLexical) {
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"a/./b/.", "a/b"},
      {"./a", "a"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"a/../../b", "../b"},
      {"abc/def/../ghi", "abc/ghi"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".a/..b", ".a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in=" << c.in;
}

// An absolute part is appended, and the result is cleaned, so "../../etc" can still climb out of
// "/dl". Empty parts are skipped, and no parts give "", not ".".
TEST(PathTest, JoinNeverRestartsAtAnAbsolutePart) {
  EXPECT_EQ(JoinPath({"/dl", "/x", "a.mkv"}), "/dl/x/a.mkv");
  EXPECT_EQ(JoinPath({"/dl", "", "a.mkv"}), "/dl/a.mkv");
  EXPECT_EQ(JoinPath({"/dl", "x", "/a.mkv"}), "/dl/x/a.mkv");
  EXPECT_EQ(JoinPath({"/dl", "a/b", "../c.mkv"}), "/dl/a/c.mkv");
  EXPECT_EQ(JoinPath({"/dl", "../../etc", "passwd"}), "/etc/passwd");
  EXPECT_EQ(JoinPath({"dl/", "x//", "a"}), "dl/x/a");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({}), "");
}

TEST(PathTest, StaysBelowRefusesWhatClimbsOrNamesNothing) {
  struct Case {
    std::string_view rel;
    bool below;
  };
  // A leading slash counts as relative ("/x/a.mkv" is below). Anything that cleans to the base
  // itself ("x/..", ".", "/") or above it is refused.
  const Case cases[] = {
      {"a.mkv", true},       {"x/a.mkv", true},   {"/x/a.mkv", true},   {"a/b/../c", true},
      {"a/../b", true},      {"", false},         {".", false},         {"/", false},
      {"..", false},         {"../a", false},     {"a/../..", false},   {"a/../../b", false},
      {"/../a", false},      {"x/..", false},     {"./", false},        {"..a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(StaysBelow(c.rel), c.below) << "rel=" << c.rel;
}

}  // namespace
}  // namespace ferrovane::base
