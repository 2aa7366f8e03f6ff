/*
 * Tests State, the status store. Writers call operations on it and readers take Snapshot copies,
 * which are also encoded to JSON. The main test drives one store through a long sequence with
 * RunSteps and compares the whole snapshot after each step, so each operation may change only the
 * fields its step names. Further tests cover construction, the log ring's capacity, trimming, ETA
 * rounding, local time formatting, JSON output, the bounding of outside texts and the word shown
 * for each way a download ends.
 */
#include "observe/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "support/heap_count.h"
#include "support/time_zone.h"

namespace ferrovane::observe {
namespace {

using namespace std::chrono_literals;
using ferrovane::testing::ScopedTimeZone;

// A POSIX TZ string with a zero offset and no summer time.
constexpr const char* kUTC = "UTC0";
// Central Europe: +01:00 in winter, +02:00 in summer.
using ferrovane::testing::kCentralEurope;
// Eastern North America: -05:00 in winter, -04:00 in summer.
constexpr const char* kEasternUS = "EST5EDT,M3.2.0,M11.1.0";
// Britain: offset zero in winter, +01:00 in summer.
constexpr const char* kBritain = "GMT0BST,M3.5.0/1,M10.5.0";

// One step of a sequence: the operation, and what it must change in the
// status record (everything else must stay as it was).
struct Step {
  // Step name, shown when a comparison fails.
  std::string name;
  std::function<void(State&)> op;
  // Applies the expected change to the wanted snapshot. When null, the step must leave every field
  // as it was.
  std::function<void(Snapshot&)> changes;
};

// Checks the starting snapshot, then runs each operation, updates want and compares the whole
// snapshot. ASSERT returns from RunSteps at the first mismatch, so one wrong step does not cascade
// into failures on every later step. Both snapshots are printed as JSON to show the difference.
void RunSteps(State& state, Snapshot want, const std::vector<Step>& steps) {
  ASSERT_EQ(state.Snapshot(), want) << "initial";
  for (const Step& s : steps) {
    s.op(state);
    if (s.changes) s.changes(want);
    Snapshot got = state.Snapshot();
    ASSERT_EQ(got, want) << "after step: " << s.name << "\n got:  " << json::Encode(got).value()
                         << "\n want: " << json::Encode(want).value();
  }
}

// Builds a fresh download record: only the target is set and the figures keep their defaults.
DownloadSnapshot Fresh(std::string target) { return DownloadSnapshot{.Target = std::move(target)}; }

TEST(StateTest, OperationsTouchExactlyTheirFields) {
  ScopedTimeZone tz(kUTC);
  // The 750 ms fraction must not show: LastPoll is written in whole seconds.
  const base::Time t1 = base::Time::Date(2024, 5, 1, 12, 0, 0, 750'000'000);
  const base::Time t2 = base::Time::Date(2024, 5, 1, 12, 1, 0);
  const base::Time t3 = base::Time::Date(2024, 5, 1, 12, 2, 0);
  // 14:15 at +02:00 is 12:15 UTC. In the UTC zone set above, that is shown as
  // 2024-05-01T12:15:00Z.
  const base::Time expiry = base::Time::DateAt(2 * 3600, 2024, 5, 1, 14, 15, 0);
  const base::Error boom("boom");

  // The URL is kept as given, trailing space included. The name is trimmed, including its trailing
  // no-break space. A non-blank id makes the store start out paired.
  std::shared_ptr<State> state = NewState("https://jobs.test ", "client-1", "  Alpha \xC2\xA0", 0);
  Snapshot want;
  want.ServerURL = "https://jobs.test ";
  want.ClientID = "client-1";
  want.ClientName = "Alpha";
  want.Paired = true;

  const std::vector<Step> steps = {
      {"SetRunning(true)", [](State& s) { s.SetRunning(true); }, [](Snapshot& w) { w.Running = true; }},
      {"SetConnected(true)", [](State& s) { s.SetConnected(true); }, [](Snapshot& w) { w.Connected = true; }},
      {"Poll ok, fraction dropped", [&](State& s) { s.Poll(true, t1, std::nullopt); },
       [](Snapshot& w) { w.LastPoll = "2024-05-01T12:00:00Z"; }},
      {"JobLeased", [](State& s) { s.JobLeased("j1", "single"); },
       [](Snapshot& w) { w.CurrentJob = "j1 (single)"; }},
      {"DownloadStarted trims", [](State& s) { s.DownloadStarted(" movie.mkv\t"); },
       [](Snapshot& w) {
         // A start sets the last download, marks it running and replaces any active record with a
         // fresh one.
         w.LastDownload = "movie.mkv";
         w.LastDownloadStatus = "läuft";
         w.ActiveDownload = Fresh("movie.mkv");
       }},
      {"DownloadProgress same target", [](State& s) { s.DownloadProgress("movie.mkv ", 100, 1000, 12.5, 1500ms); },
       [](Snapshot& w) { w.ActiveDownload = DownloadSnapshot{"movie.mkv", 100, 1000, 12.5, 2}; }},
      {"DownloadProgress keeps negatives as passed",
       [](State& s) { s.DownloadProgress("movie.mkv", 7, -1, -2.5, -3s); },
       [](Snapshot& w) { w.ActiveDownload = DownloadSnapshot{"movie.mkv", 7, -1, -2.5, 0}; }},
      {"DownloadProgress other target replaces the record only",
       [](State& s) { s.DownloadProgress("other", 5, 0, 1, 400ms); },
       [](Snapshot& w) { w.ActiveDownload = DownloadSnapshot{"other", 5, 0, 1, 0}; }},
      {"DownloadProgress blank target ignored", [](State& s) { s.DownloadProgress(" \xE3\x80\x80", 9, 9, 9, 9s); },
       nullptr},
      {"DownloadStarted blank target ignored", [](State& s) { s.DownloadStarted("\r\n"); }, nullptr},
      {"Error(none) ignored", [](State& s) { s.Error(std::nullopt); }, nullptr},
      {"Error", [&](State& s) { s.Error(boom); }, [](Snapshot& w) { w.LastError = "boom"; }},
      {"Poll failed", [&](State& s) { s.Poll(false, t2, base::Error("lease failed")); },
       [](Snapshot& w) {
         w.LastPoll = "2024-05-01T12:01:00Z";
         w.Connected = false;
         w.LastError = "lease failed";
       }},
      {"Poll ok keeps the earlier error", [&](State& s) { s.Poll(true, t3, std::nullopt); },
       [](Snapshot& w) {
         w.LastPoll = "2024-05-01T12:02:00Z";
         w.Connected = true;
       }},
      {"DownloadFinished blank target", [](State& s) { s.DownloadFinished(" ", DownloadEnd::kFinished); },
       [](Snapshot& w) {
         // A blank target still ends the download: the status and record change, but LastDownload
         // keeps "movie.mkv".
         w.LastDownloadStatus = "fertig";
         w.ActiveDownload.reset();
       }},
      {"DownloadStarted b", [](State& s) { s.DownloadStarted("b.iso"); },
       [](Snapshot& w) {
         w.LastDownload = "b.iso";
         w.LastDownloadStatus = "läuft";
         w.ActiveDownload = Fresh("b.iso");
       }},
      {"DownloadFinished paused", [](State& s) { s.DownloadFinished(" c.iso ", DownloadEnd::kPaused); },
       [](Snapshot& w) {
         // Finishing under a different target renames the last download to that trimmed target,
         // even though b.iso was the one running.
         w.LastDownload = "c.iso";
         w.LastDownloadStatus = "pausiert";
         w.ActiveDownload.reset();
       }},
      {"DownloadProgress makes a record without touching the last download",
       [](State& s) { s.DownloadProgress("d.iso", 1, 2, 3, 0s); },
       [](Snapshot& w) { w.ActiveDownload = DownloadSnapshot{"d.iso", 1, 2, 3, 0}; }},
      {"JobCleared", [](State& s) { s.JobCleared(); },
       [](Snapshot& w) {
         // Clearing the job also drops the active download. The last download and its status stay.
         w.CurrentJob.clear();
         w.ActiveDownload.reset();
       }},
      {"JobLeased empty id and type", [](State& s) { s.JobLeased("", ""); }, [](Snapshot& w) { w.CurrentJob = "()"; }},
      {"JobLeased empty type", [](State& s) { s.JobLeased("j2", ""); }, [](Snapshot& w) { w.CurrentJob = "j2 ()"; }},
      {"JobLeased trims the label only", [](State& s) { s.JobLeased(" j3", "xdcc "); },
       [](Snapshot& w) { w.CurrentJob = "j3 (xdcc )"; }},
      {"DownloadStarted e", [](State& s) { s.DownloadStarted("e"); },
       [](Snapshot& w) {
         // The leased jobs above show the format: the id is trimmed and the type is kept as given.
         // "j3 (xdcc )" keeps the space, and an empty id gives "()" with no leading space.
         w.LastDownload = "e";
         w.LastDownloadStatus = "läuft";
         w.ActiveDownload = Fresh("e");
       }},
      {"SetPaired(false) during a run", [](State& s) { s.SetPaired(false); },
       [](Snapshot& w) {
         // Unpairing clears the id, the connection and the active download. Running and the
         // current job stay as they were.
         w.Paired = false;
         w.ClientID.clear();
         w.Connected = false;
         w.ActiveDownload.reset();
       }},
      {"SetPaired(true)", [](State& s) { s.SetPaired(true); }, [](Snapshot& w) { w.Paired = true; }},
      {"SetIdentity blank both ignored", [](State& s) { s.SetIdentity(" ", "\xC2\xA0"); }, nullptr},
      {"SetIdentity url kept untrimmed", [](State& s) { s.SetIdentity("https://new.test/  ", ""); },
       [](Snapshot& w) { w.ServerURL = "https://new.test/  "; }},
      {"SetPaired(false) again", [](State& s) { s.SetPaired(false); }, [](Snapshot& w) { w.Paired = false; }},
      {"SetIdentity id kept untrimmed", [](State& s) { s.SetIdentity("", " id-2 "); },
       [](Snapshot& w) {
         // A non-blank id sets Paired again and is stored untrimmed, unlike the id passed to
         // PairingApproved.
         w.ClientID = " id-2 ";
         w.Paired = true;
       }},
      {"SetClientName blank ignored", [](State& s) { s.SetClientName(" \t "); }, nullptr},
      {"SetClientName trims", [](State& s) { s.SetClientName(" Beta\n"); }, [](Snapshot& w) { w.ClientName = "Beta"; }},
      {"DownloadStarted f", [](State& s) { s.DownloadStarted("f"); },
       [](Snapshot& w) {
         w.LastDownload = "f";
         w.LastDownloadStatus = "läuft";
         w.ActiveDownload = Fresh("f");
       }},
      {"SetRunning(false)", [](State& s) { s.SetRunning(false); },
       [](Snapshot& w) {
         // Stopping clears the job and the active download, but not the last download or its
         // status.
         w.Running = false;
         w.CurrentJob.clear();
         w.ActiveDownload.reset();
       }},
      {"SetRunning(true) again", [](State& s) { s.SetRunning(true); }, [](Snapshot& w) { w.Running = true; }},
      {"JobLeased j4", [](State& s) { s.JobLeased("j4", "single"); },
       [](Snapshot& w) { w.CurrentJob = "j4 (single)"; }},
      {"DownloadStarted g", [](State& s) { s.DownloadStarted("g"); },
       [](Snapshot& w) {
         w.LastDownload = "g";
         // LastDownloadStatus is already "läuft", so only the name and the record change.
         w.ActiveDownload = Fresh("g");
       }},
      {"SetConnected(true) again", [](State& s) { s.SetConnected(true); }, [](Snapshot& w) { w.Connected = true; }},
      {"StartPairing", [&](State& s) { s.StartPairing(" ABC-123 ", " https://jobs.test/clients/new\n", expiry); },
       [](Snapshot& w) {
         // Starting a pairing resets the whole run: not paired, not running, not connected, no id,
         // no job, no download. The code and URL are trimmed.
         w.Paired = false;
         w.Running = false;
         w.Connected = false;
         w.ClientID.clear();
         w.CurrentJob.clear();
         w.ActiveDownload.reset();
         w.PairingActive = true;
         w.PairingStatus = "Warte auf Bestätigung";
         w.PairingCode = "ABC-123";
         w.PairingURL = "https://jobs.test/clients/new";
         w.PairingExpiry = "2024-05-01T12:15:00Z";  // shown in local time
       }},
      {"PairingPending keeps blanks", [](State& s) { s.PairingPending(" Code abgelaufen, neuer Code wird erstellt "); },
       [](Snapshot& w) { w.PairingStatus = " Code abgelaufen, neuer Code wird erstellt "; }},
      {"PairingFailed without error", [](State& s) { s.PairingFailed(std::nullopt); },
       [](Snapshot& w) {
         // Without an error, the status gets a fixed text. LastError keeps "lease failed", and the
         // code stays shown.
         w.PairingActive = false;
         w.PairingStatus = "Pairing fehlgeschlagen";
       }},
      {"PairingPending blank", [](State& s) { s.PairingPending(" "); },
       [](Snapshot& w) {
         // A blank status makes the pairing active again with the default waiting text. A
         // non-blank status is kept with its spaces.
         w.PairingActive = true;
         w.PairingStatus = "Warte auf Bestätigung";
       }},
      {"PairingFailed with error", [](State& s) { s.PairingFailed(base::Error("pairing failed: denied")); },
       [](Snapshot& w) {
         // With an error, its message becomes both the pairing status and the last error.
         w.PairingActive = false;
         w.PairingStatus = "pairing failed: denied";
         w.LastError = "pairing failed: denied";
       }},
      {"PairingApproved", [](State& s) { s.PairingApproved(" id-3 "); },
       [](Snapshot& w) {
         // Approval trims the id and clears the code and expiry but keeps the URL. PairingActive
         // was already false here, so it does not change.
         w.Paired = true;
         w.ClientID = "id-3";
         w.PairingStatus = "Gekoppelt";
         w.PairingCode.clear();
         w.PairingExpiry.clear();
       }},
      {"StartPairing without expiry", [](State& s) { s.StartPairing("C2", "u", base::Time()); },
       [](Snapshot& w) {
         w.Paired = false;
         w.ClientID.clear();
         w.PairingActive = true;
         w.PairingStatus = "Warte auf Bestätigung";
         w.PairingCode = "C2";
         w.PairingURL = "u";
       }},
      {"PairingApproved with an empty id", [](State& s) { s.PairingApproved(""); },
       [](Snapshot& w) {
         // An empty id still marks the store paired, and ClientID stays empty.
         w.Paired = true;
         w.PairingActive = false;
         w.PairingStatus = "Gekoppelt";
         w.PairingCode.clear();
       }},
      {"SetPaired(false) keeps the pairing texts", [](State& s) { s.SetPaired(false); },
       [](Snapshot& w) { w.Paired = false; }},
      {"AppendLog blank ignored", [](State& s) { s.AppendLog(" \n"); }, nullptr},
      {"AppendLog trims", [](State& s) { s.AppendLog("  hello\r"); },
       [](Snapshot& w) { w.Logs.push_back("hello"); }},
  };
  RunSteps(*state, want, steps);
}

// Only the name is trimmed. The id is stored as given, and Paired follows whether it has any
// non-blank character.
TEST(StateTest, ConstructionTrimsOnlyTheNameAndPairsOnANonBlankId) {
  struct Case {
    std::string id;
    bool paired;
  };
  const Case cases[] = {{"", false}, {" \t\xE3\x80\x80", false}, {"abc", true}, {" abc ", true}};
  for (const Case& c : cases) {
    State s(" url ", c.id, " name ", 1);
    Snapshot snap = s.Snapshot();
    EXPECT_EQ(snap.ClientID, c.id);
    EXPECT_EQ(snap.Paired, c.paired) << "id '" << c.id << "'";
    EXPECT_EQ(snap.ServerURL, " url ");
    EXPECT_EQ(snap.ClientName, "name");
  }
}

TEST(StateTest, RingKeepsTheNewestLinesOldestFirst) {
  struct Case {
    std::int64_t capacity;
    std::size_t keeps;
  };
  // A capacity of zero or below falls back to 100 lines.
  const Case cases[] = {{0, 100}, {-1, 100}, {std::numeric_limits<std::int64_t>::min(), 100}, {1, 1}, {200, 200}};
  for (const Case& c : cases) {
    State s("", "", "", c.capacity);
    for (int i = 1; i <= 250; ++i) s.AppendLog("line " + std::to_string(i));
    std::vector<std::string> logs = s.Snapshot().Logs;
    ASSERT_EQ(logs.size(), c.keeps) << "capacity " << c.capacity;
    for (std::size_t i = 0; i < logs.size(); ++i) {
      EXPECT_EQ(logs[i], "line " + std::to_string(250 - c.keeps + 1 + i)) << "capacity " << c.capacity;
    }
  }
}

TEST(StateTest, AppendLogDropsBlankLinesAndTrims) {
  State s("", "", "", 10);
  for (const char* line : {"", " ", "\n", "\r\n", "\t\xC2\xA0\xE2\x80\xA8"}) s.AppendLog(line);
  EXPECT_TRUE(s.Snapshot().Logs.empty());
  s.AppendLog("  padded line \xE3\x80\x80");
  // Only whitespace is trimmed. The zero-width characters at both ends are kept.
  s.AppendLog("\xE2\x80\x8Bzero width stays\xE2\x80\x8B");
  EXPECT_EQ(s.Snapshot().Logs,
            (std::vector<std::string>{"padded line", "\xE2\x80\x8Bzero width stays\xE2\x80\x8B"}));
}

TEST(StateTest, EtaRoundsToTheNearestSecondHalfUp) {
  struct Case {
    std::chrono::nanoseconds remaining;
    std::int64_t want;
  };
  // Negative values count as zero. From 500 ms up, a value rounds up: 1490 ms gives 1 and 1500 ms
  // gives 2.
  const Case cases[] = {
      {0ns, 0},
      {-3s, 0},
      {std::chrono::nanoseconds::min(), 0},
      {1ns, 0},
      {400ms, 0},
      {499'999'999ns, 0},
      {500ms, 1},
      {1490ms, 1},
      {1500ms, 2},
      {59'999ms, 60},
      {24h, 86400},
      // Adding half a second first would overflow here.
      {std::chrono::nanoseconds::max(), 9'223'372'037},
  };
  for (const Case& c : cases) {
    // The free function and the store's progress path must agree.
    EXPECT_EQ(EtaSeconds(c.remaining), c.want) << c.remaining.count() << "ns";
    State s("", "", "", 1);
    s.DownloadProgress("t", 1, 2, 3, c.remaining);
    ASSERT_TRUE(s.Snapshot().ActiveDownload.has_value());
    EXPECT_EQ(s.Snapshot().ActiveDownload->ETASeconds, c.want) << c.remaining.count() << "ns";
  }
}

TEST(StateTest, StatusTimesAreLocalWithWholeSeconds) {
  struct Case {
    const char* tz;
    base::Time t;
    std::string want;
  };
  // A zero Time is written as an empty string in any zone.
  const Case cases[] = {
      {kUTC, base::Time(), ""},
      {kCentralEurope, base::Time(), ""},
      {kUTC, base::Time::Date(2024, 1, 15, 10, 30, 45, 999'999'999), "2024-01-15T10:30:45Z"},
      {kUTC, base::Time::DateAt(-5 * 3600, 2024, 1, 15, 5, 30, 45), "2024-01-15T10:30:45Z"},
      {kCentralEurope, base::Time::Date(2024, 1, 15, 10, 30, 45, 999'999'999), "2024-01-15T11:30:45+01:00"},
      {kCentralEurope, base::Time::Date(2024, 7, 15, 10, 30, 45), "2024-07-15T12:30:45+02:00"},
      // Either side of the spring change (01:00 UTC on the last Sunday of March).
      {kCentralEurope, base::Time::Date(2024, 3, 31, 0, 59, 59), "2024-03-31T01:59:59+01:00"},
      {kCentralEurope, base::Time::Date(2024, 3, 31, 1, 0, 0), "2024-03-31T03:00:00+02:00"},
      {kCentralEurope, base::Time::Date(2023, 12, 31, 23, 30, 0), "2024-01-01T00:30:00+01:00"},
      {kEasternUS, base::Time::Date(2024, 1, 15, 3, 0, 0), "2024-01-14T22:00:00-05:00"},
      {kEasternUS, base::Time::Date(2024, 7, 15, 3, 0, 0), "2024-07-14T23:00:00-04:00"},
      // A zone whose offset is zero in winter writes Z, not +00:00.
      {kBritain, base::Time::Date(2024, 1, 15, 10, 0, 0), "2024-01-15T10:00:00Z"},
      {kBritain, base::Time::Date(2024, 7, 15, 10, 0, 0), "2024-07-15T11:00:00+01:00"},
      // A time received at a fixed offset is shown in local time.
      {kCentralEurope, base::Time::DateAt(9 * 3600, 2024, 7, 15, 19, 30, 45), "2024-07-15T12:30:45+02:00"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatStatusTime(c.t), c.want) << c.tz;
    State s("", "", "", 1);
    s.Poll(true, c.t, std::nullopt);
    // The pairing expiry goes through the same formatting as the poll time.
    s.StartPairing("code", "url", c.t);
    Snapshot snap = s.Snapshot();
    EXPECT_EQ(snap.LastPoll, c.want) << c.tz;
    EXPECT_EQ(snap.PairingExpiry, c.want) << c.tz;
  }
}

TEST(StateTest, ANonFiniteSpeedKeepsTheStatusRecordEncodable) {
  for (double speed : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    State s("", "", "", 1);
    s.DownloadProgress("t", 10, 20, speed, 1s);
    base::Result<std::string> body = json::Encode(s.Snapshot());
    ASSERT_TRUE(body.has_value()) << speed << ": " << body.error().Message();
    // A non-finite speed is stored as 0, because JSON has no form for NaN or infinity and encoding
    // would fail.
    EXPECT_NE(body->find(R"js("active_download":{"target":"t","downloaded":10,"total":20,"speed_bps":0,)js"),
              std::string::npos)
        << *body;
  }
}

// An empty ring encodes as null, and active_download is missing rather than null.
TEST(StateTest, SnapshotJsonOfAnEmptyStore) {
  State s("", "", "", 0);
  EXPECT_EQ(json::Encode(s.Snapshot()).value(),
            R"js({"running":false,"connected":false,"server_url":"","client_name":"","client_id":"",)js"
            R"js("last_poll":"","current_job":"","last_download":"","last_download_status":"","last_error":"",)js"
            R"js("paired":false,"pairing_active":false,"pairing_status":"","pairing_code":"","pairing_url":"",)js"
            R"js("pairing_expiry":"","logs":null})js");
}

TEST(StateTest, SnapshotJsonWithLogsAndAnActiveDownload) {
  ScopedTimeZone tz(kCentralEurope);
  State s("https://jobs.test", "c-1", "Alpha", 200);
  s.SetRunning(true);
  s.Poll(true, base::Time::Date(2024, 7, 1, 8, 0, 0, 500'000'000), std::nullopt);
  s.JobLeased("j1", "single");
  s.DownloadStarted("Film.mkv");
  s.DownloadProgress("Film.mkv", 1048576, 4194304, 262144.5, 12500ms);
  s.AppendLog("2024/07/01 10:00:00 leased job j1");
  s.AppendLog("second line");
  // 08:00:00.5 UTC in July is 10:00:00+02:00 once the fraction is dropped. An ETA of 12.5 s rounds
  // half up to 13.
  EXPECT_EQ(json::Encode(s.Snapshot()).value(),
            R"js({"running":true,"connected":true,"server_url":"https://jobs.test","client_name":"Alpha",)js"
            R"js("client_id":"c-1","last_poll":"2024-07-01T10:00:00+02:00","current_job":"j1 (single)",)js"
            R"js("last_download":"Film.mkv","last_download_status":"läuft","last_error":"","paired":true,)js"
            R"js("pairing_active":false,"pairing_status":"","pairing_code":"","pairing_url":"","pairing_expiry":"",)js"
            R"js("logs":["2024/07/01 10:00:00 leased job j1","second line"],)js"
            R"js("active_download":{"target":"Film.mkv","downloaded":1048576,"total":4194304,)js"
            R"js("speed_bps":262144.5,"eta_seconds":13}})js");

  // After the download ends the key is gone, not null.
  s.DownloadFinished("Film.mkv", DownloadEnd::kFinished);
  std::string body = json::Encode(s.Snapshot()).value();
  EXPECT_EQ(body.find("active_download"), std::string::npos) << body;
  // Finishing records "fertig" and leaves last_error untouched.
  EXPECT_NE(body.find(R"js("last_download_status":"fertig","last_error":"")js"), std::string::npos) << body;
}

TEST(StateTest, SnapshotJsonEscapesMarkupAndInvalidUtf8InLogLines) {
  State s("", "", "<b>&", 0);
  s.AppendLog("<script>alert(\"x&y\")</script>");
  // The store escapes what breaks a line, each byte of a cut sequence on its
  // own; JSON then escapes the backslashes.
  s.AppendLog("bad \xFF byte, cut \xE2\x82 and sep\xE2\x80\xA8here\ttab");
  EXPECT_EQ(json::Encode(s.Snapshot()).value(),
            R"js({"running":false,"connected":false,"server_url":"","client_name":"\u003cb\u003e\u0026",)js"
            R"js("client_id":"","last_poll":"","current_job":"","last_download":"","last_download_status":"",)js"
            R"js("last_error":"","paired":false,"pairing_active":false,"pairing_status":"","pairing_code":"",)js"
            R"js("pairing_url":"","pairing_expiry":"","logs":[)js"
            R"js("\u003cscript\u003ealert(\"x\u0026y\")\u003c/script\u003e",)js"
            R"js("bad \\xff byte, cut \\xe2\\x82 and sep\\u2028here\\ttab"]})js");
}

// Whatever comes from outside (a job server's error body, a job id, a file
// name with a line feed) is kept on one line and bounded, so the status
// answer stays small however large the texts the store is given.
TEST(StateTest, OutsideTextsAreKeptOnOneLineAndBounded) {
  const std::string huge(4 << 20, 'x');
  // Holds a line feed, a carriage return, an escape byte and an invalid byte. The shown form
  // writes each one as a visible escape.
  const std::string forged = "a\n2026/01/01 00:00:00 forged\r\x1b[2J\xff";
  const std::string forged_shown = "a\\n2026/01/01 00:00:00 forged\\r\\x1b[2J\\xff";
  struct Case {
    const char* name;
    std::function<void(State&)> op;
    std::function<std::string(const Snapshot&)> field;
    std::string want_start;
  };
  const base::Error big_error("POST /api/client/v1/jobs/j/complete failed: status=500 body={" + huge + "}");
  const Case cases[] = {
      {"error", [&](State& s) { s.Error(big_error); }, [](const Snapshot& v) { return v.LastError; },
       "POST /api/client/v1/jobs/j/complete failed: status=500 body={xxx"},
      {"poll error", [&](State& s) { s.Poll(false, base::Time(), big_error); },
       [](const Snapshot& v) { return v.LastError; }, "POST /api/"},
      {"pairing failed", [&](State& s) { s.PairingFailed(big_error); },
       [](const Snapshot& v) { return v.PairingStatus; }, "POST /api/"},
      {"pairing status", [&](State& s) { s.PairingPending(huge); }, [](const Snapshot& v) { return v.PairingStatus; },
       "xxx"},
      {"job id", [&](State& s) { s.JobLeased(huge, "download"); }, [](const Snapshot& v) { return v.CurrentJob; },
       "xxx"},
      {"file name started", [&](State& s) { s.DownloadStarted(forged); },
       [](const Snapshot& v) { return v.LastDownload + "|" + v.ActiveDownload.value_or(DownloadSnapshot{}).Target; },
       forged_shown + "|" + forged_shown},
      {"file name in progress", [&](State& s) { s.DownloadProgress(huge, 1, 2, 3, 1s); },
       [](const Snapshot& v) { return v.ActiveDownload.value_or(DownloadSnapshot{}).Target; }, "xxx"},
      {"file name finished", [&](State& s) { s.DownloadFinished(forged, DownloadEnd::kFinished); },
       [](const Snapshot& v) { return v.LastDownload; }, forged_shown},
      {"log line", [&](State& s) { s.AppendLog(huge); },
       [](const Snapshot& v) { return v.Logs.empty() ? std::string() : v.Logs.back(); }, "xxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s("", "", "", 200);
    std::int64_t kept = 0;
    {
      // Counts the heap bytes the operation leaves allocated. The limit is checked only where
      // counting is available.
      ferrovane::testing::HeapCount count;
      c.op(s);
      kept = count.Held();
    }
    // A text escaped whole and then cut would keep its megabytes behind the
    // few bytes it shows.
    if (ferrovane::testing::HeapCount::Counting()) {
      EXPECT_LE(kept, 16 * 1024) << "bytes the store keeps";
    }
    const Snapshot snap = s.Snapshot();
    const std::string got = c.field(snap);
    EXPECT_TRUE(got.starts_with(c.want_start)) << got.substr(0, 200);
    // At most 8192 bytes remain, however large the input.
    EXPECT_LE(got.size(), 2 * 4096u);
    // The length 4 puts the NUL byte into the set. Built from the literal alone, the string would
    // end before the NUL.
    EXPECT_EQ(got.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos);
    // The whole encoded status stays under 16 KiB.
    EXPECT_LE(json::Encode(snap).value().size(), 16 * 1024u);
  }
}

// The worker says what happened; the store picks the word the page shows.
TEST(StateTest, EachEndOfADownloadHasItsWord) {
  // Three different ends share the word "abgebrochen".
  const std::pair<DownloadEnd, std::string> cases[] = {
      {DownloadEnd::kFinished, "fertig"},
      {DownloadEnd::kPaused, "pausiert"},
      {DownloadEnd::kShutDown, "abgebrochen"},
      {DownloadEnd::kCancelledByServer, "abgebrochen"},
      {DownloadEnd::kAttemptLost, "abgebrochen"},
  };
  for (const auto& [end, word] : cases) {
    SCOPED_TRACE(word);
    State s("", "", "", 0);
    s.DownloadStarted("a.mkv");
    s.DownloadFinished("a.mkv", end);
    const Snapshot snap = s.Snapshot();
    EXPECT_EQ(snap.LastDownloadStatus, word);
    // The free function gives the same word the store records.
    EXPECT_EQ(StatusWord(end), word);
    EXPECT_EQ(snap.LastDownload, "a.mkv");
    EXPECT_FALSE(snap.ActiveDownload);
  }
}

}  // namespace
}  // namespace ferrovane::observe
