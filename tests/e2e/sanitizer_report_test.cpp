// The check that every end-to-end run makes of the child's standard error:
// a report of any of the sanitizers fails the test, however the child ended,
// and the program's own lines never do.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>

#include "e2e_fixture.h"

namespace ferrovane::e2e {
namespace {

TEST(SanitizerReportTest, EachSanitizersReportIsFoundAndTheProgramsOwnLinesAreNot) {
  struct Case {
    const char* name;
    std::string err;
    std::optional<std::string> want;  // the report's first line
  };
  const std::string log = "2026/12/13 07:00:00 IRC job: host=irc.test port=6667 tls=false\n";
  const std::string asan = "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010";
  const std::string lsan = "==4242==ERROR: LeakSanitizer: detected memory leaks";
  const std::string ubsan =
      "/work/src/base/number.cpp:42:17: runtime error: signed integer overflow: 2147483647 + 1 cannot be "
      "represented in type 'int'";
  const std::string tsan = "WARNING: ThreadSanitizer: data race (pid=4242)";
  const Case cases[] = {
      {"nothing", "", std::nullopt},
      {"log lines only", log + log, std::nullopt},
      {"a log line quoting a report's words",
       "2026/12/13 07:00:01 server said: ERROR: AddressSanitizer: x: runtime error: y\n", std::nullopt},
      {"usage text", "Usage of ferrovane:\n  -h\tshow this help\n", std::nullopt},
      {"AddressSanitizer", log + "=================================================================\n" + asan +
                               "\nREAD of size 8 at 0x602000000010 thread T0\n",
       asan},
      {"LeakSanitizer", log + "\n=================================================================\n" + lsan + "\n",
       lsan},
      {"UndefinedBehaviorSanitizer", log + ubsan + "\n", ubsan},
      {"ThreadSanitizer", "==================\n" + tsan + "\n  Write of size 4 at 0x7b04 by thread T1:\n", tsan},
      {"ThreadSanitizer, last and unterminated", log + tsan, tsan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizerReport(c.err), c.want);
  }
}

// A report fails the test whether the child ended by itself or was killed,
// and so does the leak check's own status; a clean end passes.
TEST(SanitizerReportTest, AReportOrTheLeakStatusFailsTheRunHoweverItEnded) {
  const std::string asan = "==4242==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000000\n";
  const ExitStatus exited{.exited = true, .code = 0, .signal = 0};
  const ExitStatus killed{.exited = false, .code = -1, .signal = SIGKILL};
  EXPECT_NONFATAL_FAILURE(ExpectNoSanitizerReport(exited, asan), "AddressSanitizer");
  EXPECT_NONFATAL_FAILURE(ExpectNoSanitizerReport(killed, asan), "AddressSanitizer");
  EXPECT_NONFATAL_FAILURE(ExpectNoSanitizerReport({.exited = true, .code = 23, .signal = 0}, ""), "leak");
  ExpectNoSanitizerReport(exited, "2026/12/13 07:00:00 stopping\n");
  ExpectNoSanitizerReport(killed, "");
}

}  // namespace
}  // namespace ferrovane::e2e
