/*
 * Tests LogWriter, which splits a written block on line feeds, trims each line, drops blank ones,
 * escapes what would break a line and appends the rest to a State's log ring. Through a fixture,
 * it also tests base::Log with both the standard-error sink and the tee installed. Each message
 * reaches the sink first and then the tee as one timestamped line: inner line feeds are escaped,
 * one trailing line feed is dropped and the whole line is capped at 4096 bytes. A last test checks
 * that the shared no-op observer takes any call and is one instance.
 */
#include "observe/logwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "observe/state.h"

namespace ferrovane::observe {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

struct SplitCase {
  const char* name;
  std::string in;
  std::vector<std::string> want;
};

TEST(LogWriterTest, SplitsOnLineFeedsTrimsAndDropsBlankLines) {
  // CR LF counts as a line break, but a lone CR or a U+2028 stays inside the line and is written
  // in escaped form. Invalid bytes become lowercase \x escapes.
  const SplitCase cases[] = {
      {"empty", "", {}},
      {"line feed alone", "\n", {}},
      {"one line with final line feed", "one\n", {"one"}},
      {"one line without line feed", "one", {"one"}},
      {"empty line between", "a\n\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"blank lines only", "  \n\t\n\xC2\xA0\n", {}},
      {"indentation lost", "first\n    second\n\tthird", {"first", "second", "third"}},
      {"leading line feed", "\nafter", {"after"}},
      {"lone cr is no line break but escaped", "a\rb\n", {"a\\rb"}},
      {"line separator is no line break but escaped", "a\xE2\x80\xA8" "b", {"a\\u2028b"}},
      {"invalid bytes escaped", "\xFF\xFE\n", {"\\xff\\xfe"}},
  };
  for (const SplitCase& c : cases) {
    // Each case gets a fresh store, so its ring starts empty. A capacity of 50 is above any case's
    // line count.
    State state("", "", "", 50);
    LogWriter w{&state};
    // Write reports the whole input length even when it drops lines, so a caller sees the write as
    // complete.
    EXPECT_EQ(w.Write(c.in), c.in.size()) << c.name;
    EXPECT_EQ(state.Snapshot().Logs, c.want) << c.name;
  }
}

TEST(LogWriterTest, WithoutAStoreSwallowsEverything) {
  LogWriter w;
  // 15 is the length of "some text\nmore\n" (9 + 1 + 4 + 1). With no store, the text is counted
  // and then discarded.
  EXPECT_EQ(w.Write("some text\nmore\n"), 15u);
  EXPECT_EQ(w.Write(""), 0u);
}

// Routes base logging into two recorders. order_ shows which one received each block first, and
// written_ collects everything sent to the sink.
class LogTeeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view block) {
      order_.push_back("stderr");
      written_ += block;
    });
    // The tee passes each block through a temporary LogWriter into state_, the same path a real
    // tee takes.
    base::SetLogTee([this](std::string_view block) {
      order_.push_back("tee");
      LogWriter{&state_}(block);
    });
  }
  // Both lambdas capture this, so they are reset here before the fixture's members are destroyed.
  void TearDown() override {
    base::SetLogTee({});
    base::SetLogSink({});
  }

  State state_{"", "", "", 200};
  std::vector<std::string> order_;
  std::string written_;
};

// Matches the "YYYY/MM/DD HH:MM:SS" timestamp, which is 19 characters. With the following space,
// the prefix is 20, the offset used below.
constexpr const char* kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// A line feed inside a message could come from outside (a file name) and
// would start a line that looks like the agent's own.
TEST_F(LogTeeTest, AMultiLineMessageStaysOneLine) {
  base::Log("first line\n    second indented\nthird");
  EXPECT_THAT(order_, ElementsAre("stderr", "tee"));
  // In the regex, \\\\n matches a literal backslash followed by n. Only the final line feed of the
  // sink's output is a real one.
  EXPECT_THAT(written_, MatchesRegex(std::string(kPrefix) + " first line\\\\n    second indented\\\\nthird\n"));
  EXPECT_THAT(state_.Snapshot().Logs,
              ElementsAre(MatchesRegex(std::string(kPrefix) + " first line\\\\n    second indented\\\\nthird")));
}

TEST_F(LogTeeTest, OnlyOneTrailingLineFeedIsDropped) {
  base::Logf("\nafter {}\n\n", 42);
  // "\nafter 42\n\n" loses only its last line feed. The leading line feed and the remaining
  // trailing one stay, in escaped form.
  EXPECT_THAT(state_.Snapshot().Logs, ElementsAre(MatchesRegex(std::string(kPrefix) + " \\\\nafter 42\\\\n")));
}

// Whatever a message quotes, one call writes one line of at most 4 KiB to
// standard error and the ring: a server's megabyte error body must not grow
// the ring by megabytes, a line feed in a name must not forge a line.
TEST_F(LogTeeTest, OneCallIsOneLineOfAtMost4KiB) {
  struct Case {
    const char* name;
    std::string message;
    std::string want_start;  // after the prefix
    std::string want_end;
  };
  const std::string mib(1 << 20, 'e');
  const Case cases[] = {
      {"a 1 MiB error body", "complete failed: body={" + mib + "}", "complete failed: body={eee",
       // 4096 - 20 (prefix) - 1 (line feed) - 23 (the mark) = 4052 bytes kept of 1048600.
       "eee\u2026 (1044548 bytes cut)"},
      {"a forged line in a file name", "download start: x\n2026/01/01 00:00:00 download finished: y",
       "download start: x\\n2026/01/01 00:00:00 download finished: y", "download finished: y"},
      {"megabytes of line feeds", std::string(3 << 20, '\n'), "\\n\\n\\n", " bytes cut)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink appends, so the buffer is cleared to hold only this case's line.
    written_.clear();
    base::Log(c.message);
    EXPECT_LE(written_.size(), 4096u);
    ASSERT_FALSE(written_.empty());
    // find returns the first line feed, so this proves the line has exactly one and that it is the
    // last byte.
    EXPECT_EQ(written_.find('\n'), written_.size() - 1) << "one line feed, at the end";
    const std::string line = written_.substr(0, written_.size() - 1);
    EXPECT_THAT(line.substr(0, 20), MatchesRegex(std::string(kPrefix) + " "));
    EXPECT_TRUE(line.substr(20).starts_with(c.want_start)) << line.substr(0, 200);
    EXPECT_TRUE(line.ends_with(c.want_end)) << line.substr(line.size() - std::min<std::size_t>(line.size(), 200));
    // The ring stores the same text as standard error, minus its final line feed.
    EXPECT_EQ(state_.Snapshot().Logs.back(), line);
  }
}

TEST(NopObserverTest, AcceptsEverythingAndIsShared) {
  Observer& o = *NopObserver::Shared();
  o.DownloadFinished("", DownloadEnd::kFinished);
  o.DownloadProgress(" ", -1, -1, -1.0, std::chrono::nanoseconds::max());
  o.DownloadStarted("");
  o.Error(std::nullopt);
  o.Error(base::Error("x"));
  o.JobCleared();
  o.JobLeased("", "");
  o.Poll(false, base::Time(), std::nullopt);
  // Shared returns the same instance on each call. The calls above pass empty texts, negative
  // figures and the largest duration.
  EXPECT_EQ(NopObserver::Shared().get(), NopObserver::Shared().get());
}

}  // namespace
}  // namespace ferrovane::observe
