/*
 * Checks the JSON shape of the agent's API records in both directions. Request records go through
 * `Body` and are compared byte for byte with golden bodies. Server answers go through
 * `json::DecodeFirst`, which rejects wrongly typed fields, or through `json::DecodeLenient`, which
 * keeps whatever it can read. Each table test decodes into a fresh record per case, because a
 * failed decode can leave fields partly written.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ferrovane::api {
namespace {

// Encodes with a trailing newline so the goldens end in "\n". On an encoding error it records a
// failure and returns "<error>", which then also fails the comparison instead of stopping the
// test.
template <class T>
std::string Body(const T& v) {
  base::Result<std::string> r = json::Encode(v, {.trailing_newline = true});
  EXPECT_TRUE(r.has_value());
  return r.value_or("<error>");
}

TEST(RecordsTest, RequestBodiesGolden) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string want;
  };
  const Case cases[] = {
      {"lease", [] { return Body(LeaseRequest{"c-1"}); }, "{\"client_id\":\"c-1\"}\n"},
      {"lease, empty id", [] { return Body(LeaseRequest{}); }, "{\"client_id\":\"\"}\n"},
      {"dedupe claim, empty quality, meta of empty texts",
       [] {
         // The fields in order are client, job, attempt, dedupe key, ttl, quality and meta. An
         // empty quality is still written as {}, while an empty meta is left out, as the next case
         // shows.
         DedupeClaimRequest r{"c", "j", "a", "k", 0, {}, {}};
         // The entries are inserted as website_url, provider, candidate_id, and the golden expects
         // candidate_id, provider, website_url.
         r.Meta = json::Object{{"website_url", ""}, {"provider", ""}, {"candidate_id", ""}};
         return Body(r);
       },
       R"({"client_id":"c","job_id":"j","attempt_id":"a","dedupe_key":"k","ttl_seconds":0,"quality":{},)"
       R"("meta":{"candidate_id":"","provider":"","website_url":""}})"
       "\n"},
      {"dedupe claim, quality set, no meta",
       [] { return Body(DedupeClaimRequest{"c", "j", "a", "k", 86400, {"1080p", "best"}, {}}); },
       R"({"client_id":"c","job_id":"j","attempt_id":"a","dedupe_key":"k","ttl_seconds":86400,)"
       R"("quality":{"selected":"1080p","requested":"best"}})"
       "\n"},
      {"dedupe claim, only requested quality",
       [] { return Body(DedupeClaimRequest{"", "", "", "", -1, {"", "720p"}, {}}); },
       R"({"client_id":"","job_id":"","attempt_id":"","dedupe_key":"","ttl_seconds":-1,"quality":{"requested":"720p"}})"
       "\n"},
      {"heartbeat, starting, zero bytes, no total, no dedupe key",
       [] {
         // The fields are phase, pct, bytes_done, bytes_total and speed_bps, then the dedupe key.
         // An explicit zero bytes_done is written, while the two nullopts and the empty key are
         // omitted.
         HeartbeatRequest r{"c", "a", 0, ProgressInfo{"starting", 0, 0, std::nullopt, std::nullopt}, ""};
         return Body(r);
       },
       R"({"client_id":"c","attempt_id":"a","extend_seconds":0,"progress":{"phase":"starting","pct":0,"bytes_done":0}})"
       "\n"},
      {"heartbeat, everything",
       [] {
         HeartbeatRequest r{"c", "a", 120, ProgressInfo{"downloading", 42, 420, 1000, 77}, "dk"};
         return Body(r);
       },
       R"({"client_id":"c","attempt_id":"a","extend_seconds":120,)"
       R"("progress":{"phase":"downloading","pct":42,"bytes_done":420,"bytes_total":1000,"speed_bps":77},)"
       R"("dedupe_key":"dk"})"
       "\n"},
      {"heartbeat, no progress", [] { return Body(HeartbeatRequest{}); },
       R"({"client_id":"","attempt_id":"","extend_seconds":0})"
       "\n"},
      {"heartbeat, empty progress",
       [] {
         // An assigned default ProgressInfo makes "progress" appear. Only phase and pct are
         // written, so a default bytes_done is unset rather than zero.
         HeartbeatRequest r;
         r.Progress = ProgressInfo{};
         return Body(r);
       },
       R"({"client_id":"","attempt_id":"","extend_seconds":0,"progress":{"phase":"","pct":0}})"
       "\n"},
      {"complete, status only", [] { return Body(CompleteRequest{"c", "a", {"SUCCESS", "", {}}}); },
       R"({"client_id":"c","attempt_id":"a","result":{"status":"SUCCESS"}})"
       "\n"},
      {"complete, empty", [] { return Body(CompleteRequest{}); },
       R"({"client_id":"","attempt_id":"","result":{"status":""}})"
       "\n"},
      {"complete, error and data",
       [] {
         CompleteRequest r{"c", "a", {"FAILED", "http_404", {}}};
         // This covers an integral double (1234.0 → 1234), a large double (1e21 → 1e+21), a nested
         // object with sorted keys, an escaped URL and a non-ASCII file name.
         r.Result.Data = json::Object{{"url", "https://x/a?b=1&c=<2>"},
                                      {"size", std::int64_t{1234}},
                                      {"quality", json::Object{{"selected", "a"}, {"requested", ""}}},
                                      {"copied", 1234.0},
                                      {"big", 1e21},
                                      {"offered", "f\u00fcr.mkv"}};
         return Body(r);
       },
       R"({"client_id":"c","attempt_id":"a","result":{"status":"FAILED","error":"http_404","data":{"big":1e+21,)"
       R"("copied":1234,"offered":"für.mkv","quality":{"requested":"","selected":"a"},"size":1234,)"
       R"("url":"https://x/a?b=1\u0026c=\u003c2\u003e"}}})"
       "\n"},
      {"register start", [] { return Body(RegisterStartRequest{"My Mac", "darwin", "arm64", "main"}); },
       R"({"client_name":"My Mac","platform":"darwin","arch":"arm64","version":"main"})"
       "\n"},
      {"register start, empty", [] { return Body(RegisterStartRequest{}); },
       R"({"client_name":"","platform":"","arch":"","version":""})"
       "\n"},
      {"register poll", [] { return Body(RegisterPollRequest{"p-1"}); }, "{\"pairing_id\":\"p-1\"}\n"},
      {"register poll, control characters", [] { return Body(RegisterPollRequest{"a\"b\\c\n\x01"}); },
       "{\"pairing_id\":\"a\\\"b\\\\c\\n\\u0001\"}\n"},
  };
  // SCOPED_TRACE tags any mismatch with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.want);
  }
}

// `ok` is the decode status, `job` is whether `Job` was set, and `retry` is the resulting
// `RetryAfterSeconds`. A missing or null job, or a null whole body, is accepted with defaults.
// `retry_after_seconds` must be an integer, so 1.5, "5" and even 5.0 are all refused.
TEST(RecordsTest, LeaseAnswers) {
  struct Case {
    const char* body;
    bool ok;
    bool job;
    std::int64_t retry;
  };
  // The case with the numeric expires_at shows that decoding goes on past a failing field: the job
  // is set and the later retry of 3 is still stored.
  const Case cases[] = {
      {R"({"job":null,"retry_after_seconds":5})", true, false, 5},
      {R"({"retry_after_seconds":5})", true, false, 5},
      {"{}", true, false, 0},
      {"null", true, false, 0},
      {R"({"retry_after_seconds":1.5})", false, false, 0},
      {R"({"retry_after_seconds":"5"})", false, false, 0},
      {R"({"retry_after_seconds":5.0})", false, false, 0},
      {R"({"job":{"job_id":"j","lease":{"attempt_id":"a","expires_at":null}}})", true, true, 0},
      {R"({"job":{"job_id":"j","lease":{"attempt_id":"a","expires_at":"2024-05-01T12:00:00Z"}}})", true, true, 0},
      // Nothing reads expires_at, but a malformed one still fails the answer.
      {R"({"job":{"job_id":"j","lease":{"attempt_id":"a","expires_at":"soon"}}})", false, true, 0},
      {R"({"job":{"lease":{"expires_at":1714564800}},"retry_after_seconds":3})", false, true, 3},
      {R"({"job":[]})", false, true, 0},  // an error; what was read is not to be used
      {"[]", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh record per case, since a failed decode leaves partial values behind.
    LeaseResponse r;
    base::Status st = json::DecodeFirst(c.body, r);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(r.Job.has_value(), c.job);
    EXPECT_EQ(r.RetryAfterSeconds, c.retry);
  }
  LeaseResponse r;
  // Empty input fails with the message "EOF".
  EXPECT_EQ(json::DecodeFirst("", r).error().Message(), "EOF");
}

TEST(RecordsTest, FullLeasedJob) {
  // Keys match regardless of case ("JOB_ID", "Type"), and unknown keys are ignored. Strings are
  // kept untrimmed. DecodeFirst stops after the first JSON value, so the trailing text does not
  // matter.
  const char* body = R"({
    "job": {
      "JOB_ID": "job-7", "Type": "download", "unknown": [1, 2],
      "payload": {
        "query": {"name": "Show", "query_id": "q1"},
        "dedupe": {"dedupe_key": " dk "},
        "download": {
          "instruction": {
            "mode": "xdcc", "quality": {"selected": " 1080p ", "requested": "best"},
            "provider": "p", "video_url": "", "expected_size": 123456789012,
            "irc": {"host": "irc.example", "port": 6697, "tls": true, "channel": "#c", "bot": "B",
                    "package": 12, "filename": "f.mkv", "prerequisite_channels": ["#a", "#b"]},
            "dedupe_key": "k", "website_url": "https://w", "candidate_id": "cand",
            "output": {"dir": "sub", "filename_video": "v.mkv"}
          },
          "download_path": "",
          "filename_template": null
        },
        "effective_search": {"counter": {"value": "01", "numeric": 1, "pad": 2, "step": 1}},
        "candidates": [{"title": "T", "candidate_id": "c1"}, {}]
      },
      "lease": {"attempt_id": "att-1", "expires_at": "2024-05-01T12:00:00.5+02:00"}
    },
    "retry_after_seconds": 0
  } trailing text is ignored)";
  LeaseResponse r;
  base::Status st = json::DecodeFirst(body, r);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(r.Job);
  const LeasedJob& j = *r.Job;
  EXPECT_EQ(j.JobID, "job-7");
  EXPECT_EQ(j.Type, "download");
  ASSERT_TRUE(j.Payload.Query);
  EXPECT_EQ(j.Payload.Query->QueryID, "q1");
  ASSERT_TRUE(j.Payload.Dedupe);
  EXPECT_EQ(j.Payload.Dedupe->DedupeKey, " dk ");
  ASSERT_TRUE(j.Payload.Download);
  const DownloadPayload& d = *j.Payload.Download;
  ASSERT_TRUE(d.DownloadPath);
  // An empty string still sets the optional, while null (filename_template) leaves it unset.
  EXPECT_EQ(*d.DownloadPath, "");  // present although empty
  EXPECT_FALSE(d.FilenameTemplate);
  const DownloadInstruction& in = d.Instruction;
  EXPECT_EQ(in.Mode, "xdcc");
  EXPECT_EQ(in.Quality.Selected, " 1080p ");
  // The value does not fit in 32 bits, so ExpectedSize must be a 64-bit integer.
  EXPECT_EQ(in.ExpectedSize, 123456789012);
  ASSERT_TRUE(in.IRC);
  EXPECT_EQ(in.IRC->Port, 6697);
  EXPECT_TRUE(in.IRC->TLS);
  // `Package` holds either a number or a string. A JSON number is stored as a double, and a JSON
  // string stays a string, as r2 shows below.
  ASSERT_NE(in.IRC->Package.AsDouble(), nullptr);  // a number arrives as a double
  EXPECT_EQ(*in.IRC->Package.AsDouble(), 12.0);
  EXPECT_EQ(in.IRC->PrerequisiteChannels, (std::vector<std::string>{"#a", "#b"}));
  ASSERT_TRUE(in.Output);
  EXPECT_EQ(in.Output->FilenameVideo, "v.mkv");
  ASSERT_TRUE(j.Payload.EffectiveSearch);
  ASSERT_TRUE(j.Payload.EffectiveSearch->Counter);
  EXPECT_EQ(j.Payload.EffectiveSearch->Counter->Pad, 2);
  ASSERT_EQ(j.Payload.Candidates.size(), 2u);
  EXPECT_EQ(j.Payload.Candidates[0].CandidateID, "c1");
  EXPECT_EQ(j.Lease.AttemptID, "att-1");
  // The offset is applied and the fraction kept: 12:00:00.5+02:00 becomes 10:00:00.5Z.
  EXPECT_EQ(base::FormatRFC3339Nano(j.Lease.ExpiresAt.UTC()), "2024-05-01T10:00:00.5Z");

  // A job without a download payload, and a package given as text.
  LeaseResponse r2;
  // There is no lease and no download_path, and the package is a string. Absent nested objects are
  // not an error.
  ASSERT_TRUE(json::DecodeFirst(R"({"job":{"job_id":"j","payload":{"download":{"instruction":{"irc":{"package":"12"}}}}}})",
                                r2)
                  .has_value());
  const IRCXDCCInfo& irc = *r2.Job->Payload.Download->Instruction.IRC;
  ASSERT_NE(irc.Package.AsString(), nullptr);
  EXPECT_EQ(*irc.Package.AsString(), "12");
  EXPECT_FALSE(r2.Job->Payload.Download->DownloadPath);
  LeaseResponse r3;
  ASSERT_TRUE(json::DecodeFirst(R"({"job":{"job_id":"j","payload":{}}})", r3).has_value());
  EXPECT_FALSE(r3.Job->Payload.Download);
  // Without a lease, ExpiresAt keeps its zero time.
  EXPECT_TRUE(r3.Job->Lease.ExpiresAt.IsZero());
}

TEST(RecordsTest, DedupeClaimDataPassesThroughUnchanged) {
  DedupeClaimResponse r;
  // A null lease_expires_at is accepted. The data map holds an integer, a large double, text with
  // &, and a nested mixed array.
  ASSERT_TRUE(json::DecodeFirst(R"({"status":"ALREADY_SUCCEEDED","lease_expires_at":null,)"
                                R"("result":{"status":"SUCCESS","data":{"size":1234,"big":1e21,"path":"/a&b",)"
                                R"("nested":{"z":[1.5,null,true],"a":"x"}}}})",
                                r)
                  .has_value());
  EXPECT_EQ(r.Status, "ALREADY_SUCCEEDED");
  ASSERT_TRUE(r.Result);
  // Copied entry by entry into a report, the numbers keep their shortest form.
  CompleteResult report{"SUCCESS", "", {}};
  // Entries are copied one by one. The re-encoded form must match what the server sent, apart from
  // the sorted keys and the escaped &.
  for (const auto& [k, v] : r.Result->Data) report.Data[k] = v;
  EXPECT_EQ(Body(report),
            R"({"status":"SUCCESS","data":{"big":1e+21,"nested":{"a":"x","z":[1.5,null,true]},"path":"/a\u0026b",)"
            R"("size":1234}})"
            "\n");
  DedupeClaimResponse bad;
  // A non-time lease_expires_at makes the whole decode fail.
  EXPECT_FALSE(json::DecodeFirst(R"({"status":"CLAIMED","lease_expires_at":"later"})", bad).has_value());
}

TEST(RecordsTest, ErrorBodyReadLeniently) {
  struct Case {
    const char* body;
    const char* error;
    bool canceled;
  };
  // The error text is taken only when it is a string, and the key matches regardless of case. Any
  // non-null canceled_at counts as present, even a number, an object or an unreadable text. Empty,
  // cut, HTML or non-object bodies leave both fields at their defaults.
  const Case cases[] = {
      {R"({"error":"job_canceled","canceled_at":"2024-05-01T12:00:00Z"})", "job_canceled", true},
      {R"({"error":"job_canceled","canceled_at":"not a time"})", "job_canceled", true},
      {R"({"error":"job_canceled","canceled_at":5})", "job_canceled", true},
      {R"({"error":"job_canceled","canceled_at":{}})", "job_canceled", true},
      {R"({"error":"job_canceled","canceled_at":null})", "job_canceled", false},
      {R"({"error":"job_canceled"})", "job_canceled", false},
      {R"({"error":7,"canceled_at":"2024-05-01T12:00:00Z"})", "", true},
      {R"({"ERROR":"caps"})", "caps", false},
      {"", "", false},
      {"<html>502</html>", "", false},
      {R"({"error":"cut)", "", false},
      {"[1,2]", "", false},
      {"null", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    APIErrorResponse e;
    // The status is not checked: a lenient decode is judged only by what it filled in.
    json::DecodeLenient(c.body, e);
    EXPECT_EQ(e.Error, c.error);
    EXPECT_EQ(e.CanceledAt.has_value(), c.canceled);
  }
  APIErrorResponse e;
  json::DecodeLenient(R"({"canceled_at":"garbage"})", e);
  ASSERT_TRUE(e.CanceledAt);
  // An unreadable canceled_at is present but holds the zero time.
  EXPECT_TRUE(e.CanceledAt->IsZero());
}

TEST(RecordsTest, OtherAnswers) {
  RuntimeConfigResponse cfg;
  // The upper-case key still matches its field. HeartbeatIntervalSec is absent, so it stays 0.
  ASSERT_TRUE(json::DecodeFirst(R"({"poll_interval_sec":30,"BANDWIDTH_LIMIT_KIB_PER_SEC":512,"client_name":"n"})", cfg)
                  .has_value());
  EXPECT_EQ(cfg.PollIntervalSec, 30);
  EXPECT_EQ(cfg.BandwidthLimitKiBPerSec, 512);
  EXPECT_EQ(cfg.HeartbeatIntervalSec, 0);
  EXPECT_EQ(cfg.ClientName, "n");

  HeartbeatResponse hb;
  ASSERT_TRUE(json::DecodeFirst(R"({"ok":true,"lease_expires_at":"2024-05-01T12:00:00Z"})", hb).has_value());
  EXPECT_TRUE(hb.OK);
  EXPECT_FALSE(hb.LeaseExpiresAt.IsZero());

  RegisterStartResponse rs;
  ASSERT_TRUE(json::DecodeFirst(R"({"pairing_id":"p","pairing_code":"ABC-123","expires_at":"2024-05-01T12:10:00Z",)"
                                R"("poll_after_seconds":3})",
                                rs)
                  .has_value());
  EXPECT_EQ(rs.PairingCode, "ABC-123");
  EXPECT_EQ(rs.PollAfterSeconds, 3);
  RegisterStartResponse rs_bad;
  // An unparsable expires_at fails a registration answer.
  EXPECT_FALSE(json::DecodeFirst(R"({"pairing_id":"p","expires_at":"in ten minutes"})", rs_bad).has_value());

  RegisterPollResponse rp;
  ASSERT_TRUE(json::DecodeFirst(R"({"status":"APPROVED","client_id":"id","client_token":"tok"})", rp).has_value());
  EXPECT_EQ(rp.Status, "APPROVED");
  EXPECT_EQ(rp.ClientToken, "tok");
}

}  // namespace
}  // namespace ferrovane::api
