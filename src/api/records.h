/*
 * Declares the JSON shape of every body the client sends or reads. Each record is a plain
 * aggregate with no behaviour. The JsonFields overload after it, chosen by the type of its unused
 * pointer argument, returns a tuple of field descriptors that the json encoder and decoder walk
 * key by key, descending into a nested record through that record's own overload. The key strings,
 * not the member names, fix the wire format. Client sets ClientID in the lease, dedupe, heartbeat
 * and completion requests from its own credentials. Answers are read with DecodeFirst and the
 * error body with DecodeLenient.
 */
#pragma once
// The job server's wire records: every request and answer body, the error
// body, and the nested records of a leased job. Each record's field table
// (key, member, always written or left out when empty) sits right after it;
// json::Encode and json::DecodeFirst walk those tables.
//
// Kinds: a text is std::string; an integer std::int64_t; a time base::Time
// (the zero time when unset); "or absent" is std::optional; a nested record
// held by value is always there (and always written, {} when empty); a map
// is json::Object; an untyped value json::Value (numbers from the wire are
// doubles).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace ferrovane::api {

namespace json = ::ferrovane::json;

// ----- nested records of a leased job -----

struct QueryInfo {
  std::string Name;
  std::string QueryID;
};
// Both keys are always written, even when empty.
constexpr auto JsonFields(const QueryInfo*) {
  return std::tuple{json::Field("name", &QueryInfo::Name), json::Field("query_id", &QueryInfo::QueryID)};
}

struct DedupeInfo {
  std::string DedupeKey;
};
constexpr auto JsonFields(const DedupeInfo*) { return std::tuple{json::Field("dedupe_key", &DedupeInfo::DedupeKey)}; }

struct CounterInfo {
  std::string Value;
  std::int64_t Numeric = 0;
  std::int64_t Pad = 0;
  std::int64_t Step = 0;
};
// All four keys are always written, zeros included; only the enclosing counter can be left out.
constexpr auto JsonFields(const CounterInfo*) {
  return std::tuple{json::Field("value", &CounterInfo::Value), json::Field("numeric", &CounterInfo::Numeric),
                    json::Field("pad", &CounterInfo::Pad), json::Field("step", &CounterInfo::Step)};
}

struct EffectiveSearch {
  // Absent when the server sends no counter; the table then leaves the key out when writing.
  std::optional<CounterInfo> Counter;
};
constexpr auto JsonFields(const EffectiveSearch*) {
  return std::tuple{json::Optional("counter", &EffectiveSearch::Counter)};
}

struct Candidate {
  std::string Title;
  std::string CandidateID;
};
constexpr auto JsonFields(const Candidate*) {
  return std::tuple{json::Field("title", &Candidate::Title), json::Field("candidate_id", &Candidate::CandidateID)};
}

// In the instruction and in the dedupe claim; carried unchanged.
struct QualityInfo {
  std::string Selected;
  std::string Requested;
};
constexpr auto JsonFields(const QualityInfo*) {
  // Both keys may be left out, so a quality with nothing set writes as {}. DownloadInstruction
  // always writes that object, while a dedupe claim marks it optional.
  return std::tuple{json::Optional("selected", &QualityInfo::Selected),
                    json::Optional("requested", &QualityInfo::Requested)};
}

// The IRC/XDCC source of a job.
struct IRCXDCCInfo {
  std::string Host;
  std::int64_t Port = 0;
  // A missing key leaves the default in place: port 0, no TLS.
  bool TLS = false;
  std::string Network;  // legacy network name, used when no host is given
  std::string Channel;
  std::string Bot;
  json::Value Package;  // a number (double) or a text
  std::string Filename;
  // The table marks it optional, so an empty list is left out when writing.
  std::vector<std::string> PrerequisiteChannels;
};
constexpr auto JsonFields(const IRCXDCCInfo*) {
  // Every IRC key is optional, so an irc object may carry any subset of them.
  return std::tuple{json::Optional("host", &IRCXDCCInfo::Host),
                    json::Optional("port", &IRCXDCCInfo::Port),
                    json::Optional("tls", &IRCXDCCInfo::TLS),
                    json::Optional("network", &IRCXDCCInfo::Network),
                    json::Optional("channel", &IRCXDCCInfo::Channel),
                    json::Optional("bot", &IRCXDCCInfo::Bot),
                    json::Optional("package", &IRCXDCCInfo::Package),
                    json::Optional("filename", &IRCXDCCInfo::Filename),
                    json::Optional("prerequisite_channels", &IRCXDCCInfo::PrerequisiteChannels)};
}

struct InstructionOutput {
  std::string Dir;
  std::string FilenameVideo;
  std::string FilenameSubtitle;
};
constexpr auto JsonFields(const InstructionOutput*) {
  // Only filename_video is always written; dir and filename_subtitle are left out when empty.
  return std::tuple{json::Optional("dir", &InstructionOutput::Dir),
                    json::Field("filename_video", &InstructionOutput::FilenameVideo),
                    json::Optional("filename_subtitle", &InstructionOutput::FilenameSubtitle)};
}

struct DownloadInstruction {
  std::string Mode;  // "single" (also when blank) or "xdcc"
  QualityInfo Quality;
  std::string Provider;
  std::string GroupKey;
  std::string VideoURL;
  std::string SubtitleURL;
  std::int64_t ExpectedSize = 0;  // 0 when the server gives no size
  std::optional<IRCXDCCInfo> IRC;
  std::string DedupeKey;
  std::string WebsiteURL;
  std::string CandidateID;
  std::optional<InstructionOutput> Output;
};
constexpr auto JsonFields(const DownloadInstruction*) {
  // mode and quality are always written, mode even when blank. Every other key, expected_size
  // included, may be left out.
  return std::tuple{json::Field("mode", &DownloadInstruction::Mode),
                    json::Field("quality", &DownloadInstruction::Quality),
                    json::Optional("provider", &DownloadInstruction::Provider),
                    json::Optional("group_key", &DownloadInstruction::GroupKey),
                    json::Optional("video_url", &DownloadInstruction::VideoURL),
                    json::Optional("subtitle_url", &DownloadInstruction::SubtitleURL),
                    json::Optional("expected_size", &DownloadInstruction::ExpectedSize),
                    json::Optional("irc", &DownloadInstruction::IRC),
                    json::Optional("dedupe_key", &DownloadInstruction::DedupeKey),
                    json::Optional("website_url", &DownloadInstruction::WebsiteURL),
                    json::Optional("candidate_id", &DownloadInstruction::CandidateID),
                    json::Optional("output", &DownloadInstruction::Output)};
}

struct DownloadPayload {
  DownloadInstruction Instruction;
  std::optional<std::string> DownloadPath;  // absent differs from ""
  std::optional<std::string> FilenameTemplate;
};
constexpr auto JsonFields(const DownloadPayload*) {
  // All three keys are always written, even though two of the members are std::optional.
  return std::tuple{json::Field("instruction", &DownloadPayload::Instruction),
                    json::Field("download_path", &DownloadPayload::DownloadPath),
                    json::Field("filename_template", &DownloadPayload::FilenameTemplate)};
}

struct JobPayload {
  std::optional<QueryInfo> Query;
  std::optional<DedupeInfo> Dedupe;
  std::optional<DownloadPayload> Download;
  // Qualified with api:: because the member of the same name would otherwise clash with the type's
  // name inside the struct.
  std::optional<api::EffectiveSearch> EffectiveSearch;
  std::vector<Candidate> Candidates;
};
constexpr auto JsonFields(const JobPayload*) {
  // Every key is optional: a job may carry any mix of query, dedupe, download and search parts,
  // and an empty candidate list is left out.
  return std::tuple{json::Optional("query", &JobPayload::Query), json::Optional("dedupe", &JobPayload::Dedupe),
                    json::Optional("download", &JobPayload::Download),
                    json::Optional("effective_search", &JobPayload::EffectiveSearch),
                    json::Optional("candidates", &JobPayload::Candidates)};
}

struct Lease {
  std::string AttemptID;
  base::Time ExpiresAt;
};
constexpr auto JsonFields(const Lease*) {
  return std::tuple{json::Field("attempt_id", &Lease::AttemptID), json::Field("expires_at", &Lease::ExpiresAt)};
}

struct LeasedJob {
  std::string JobID;
  std::string Type;
  JobPayload Payload;
  // Qualified for the same reason as EffectiveSearch in JobPayload: the member shares the type's
  // name.
  api::Lease Lease;
};
constexpr auto JsonFields(const LeasedJob*) {
  // All four keys are always written. Payload and lease are records held by value, so they write
  // as {} when empty.
  return std::tuple{json::Field("job_id", &LeasedJob::JobID), json::Field("type", &LeasedJob::Type),
                    json::Field("payload", &LeasedJob::Payload), json::Field("lease", &LeasedJob::Lease)};
}

// ----- lease -----

struct LeaseRequest {
  std::string ClientID;
};
constexpr auto JsonFields(const LeaseRequest*) { return std::tuple{json::Field("client_id", &LeaseRequest::ClientID)}; }

struct LeaseResponse {
  std::optional<LeasedJob> Job;     // absent: no job
  std::int64_t RetryAfterSeconds = 0;
};
constexpr auto JsonFields(const LeaseResponse*) {
  // job is a Field although it is optional, so its key is written even when no job is held.
  return std::tuple{json::Field("job", &LeaseResponse::Job),
                    json::Field("retry_after_seconds", &LeaseResponse::RetryAfterSeconds)};
}

// ----- completion -----

// A job's outcome: in the completion request and inside a dedupe claim answer.
struct CompleteResult {
  std::string Status;  // "SUCCESS", "FAILED", "RETRYABLE_ERROR", "NOT_FOUND_YET", "CANCELED"
  std::string Error;
  // Free-form object; the table leaves it out when empty.
  json::Object Data;
};
constexpr auto JsonFields(const CompleteResult*) {
  // status is always written; error and data only when set.
  return std::tuple{json::Field("status", &CompleteResult::Status), json::Optional("error", &CompleteResult::Error),
                    json::Optional("data", &CompleteResult::Data)};
}

struct CompleteRequest {
  // Client::Complete sets this from its credentials, replacing any value the caller put here.
  std::string ClientID;
  std::string AttemptID;
  CompleteResult Result;
};
constexpr auto JsonFields(const CompleteRequest*) {
  return std::tuple{json::Field("client_id", &CompleteRequest::ClientID),
                    json::Field("attempt_id", &CompleteRequest::AttemptID),
                    json::Field("result", &CompleteRequest::Result)};
}

// ----- dedupe claim -----

struct DedupeClaimRequest {
  // Client::DedupeClaim sets this from its credentials, replacing any value the caller put here.
  std::string ClientID;
  std::string JobID;
  std::string AttemptID;
  std::string DedupeKey;
  // Always written, 0 included.
  std::int64_t TTLSeconds = 0;
  QualityInfo Quality;
  json::Object Meta;
};
constexpr auto JsonFields(const DedupeClaimRequest*) {
  return std::tuple{json::Field("client_id", &DedupeClaimRequest::ClientID),
                    json::Field("job_id", &DedupeClaimRequest::JobID),
                    json::Field("attempt_id", &DedupeClaimRequest::AttemptID),
                    json::Field("dedupe_key", &DedupeClaimRequest::DedupeKey),
                    json::Field("ttl_seconds", &DedupeClaimRequest::TTLSeconds),
                    json::Optional("quality", &DedupeClaimRequest::Quality),
                    json::Optional("meta", &DedupeClaimRequest::Meta)};
}

struct DedupeClaimResponse {
  std::string Status;  // "CLAIMED", "IN_PROGRESS", "ALREADY_SUCCEEDED"
  std::string ClaimID;
  // A base::Time rather than an optional, so a missing lease_expires_at reads as the zero time,
  // not as absent.
  base::Time LeaseExpiresAt;
  std::string ResultJobID;
  std::optional<CompleteResult> Result;
};
constexpr auto JsonFields(const DedupeClaimResponse*) {
  return std::tuple{json::Field("status", &DedupeClaimResponse::Status),
                    json::Optional("claim_id", &DedupeClaimResponse::ClaimID),
                    json::Optional("lease_expires_at", &DedupeClaimResponse::LeaseExpiresAt),
                    json::Optional("result_job_id", &DedupeClaimResponse::ResultJobID),
                    json::Optional("result", &DedupeClaimResponse::Result)};
}

// ----- heartbeat -----

struct ProgressInfo {
  std::string Phase;  // "starting" or "downloading"
  // Always written, 0 included. The byte counts and speed below are written only when present.
  std::int64_t Pct = 0;
  std::optional<std::int64_t> BytesDone;  // a present 0 is written
  std::optional<std::int64_t> BytesTotal;
  std::optional<std::int64_t> SpeedBps;
};
constexpr auto JsonFields(const ProgressInfo*) {
  return std::tuple{json::Field("phase", &ProgressInfo::Phase), json::Field("pct", &ProgressInfo::Pct),
                    json::Optional("bytes_done", &ProgressInfo::BytesDone),
                    json::Optional("bytes_total", &ProgressInfo::BytesTotal),
                    json::Optional("speed_bps", &ProgressInfo::SpeedBps)};
}

struct HeartbeatRequest {
  // Client::Heartbeat sets this from its credentials, replacing any value the caller put here.
  std::string ClientID;
  std::string AttemptID;
  // Always written, 0 included.
  std::int64_t ExtendSeconds = 0;
  std::optional<ProgressInfo> Progress;
  std::string DedupeKey;
};
constexpr auto JsonFields(const HeartbeatRequest*) {
  return std::tuple{json::Field("client_id", &HeartbeatRequest::ClientID),
                    json::Field("attempt_id", &HeartbeatRequest::AttemptID),
                    json::Field("extend_seconds", &HeartbeatRequest::ExtendSeconds),
                    json::Optional("progress", &HeartbeatRequest::Progress),
                    json::Optional("dedupe_key", &HeartbeatRequest::DedupeKey)};
}

struct HeartbeatResponse {
  bool OK = false;
  // Heartbeat decodes this only for status 200. When lease_expires_at is missing it stays the zero
  // time.
  base::Time LeaseExpiresAt;
};
constexpr auto JsonFields(const HeartbeatResponse*) {
  return std::tuple{json::Field("ok", &HeartbeatResponse::OK),
                    json::Optional("lease_expires_at", &HeartbeatResponse::LeaseExpiresAt)};
}

// ----- pairing -----

struct RegisterStartRequest {
  std::string ClientName;
  std::string Platform;  // "darwin"
  std::string Arch;      // "arm64"
  std::string Version;
};
constexpr auto JsonFields(const RegisterStartRequest*) {
  // All four keys are always written. RegisterStart sends this with no client-id check, and with
  // no Authorization header while the client holds no credentials.
  return std::tuple{json::Field("client_name", &RegisterStartRequest::ClientName),
                    json::Field("platform", &RegisterStartRequest::Platform),
                    json::Field("arch", &RegisterStartRequest::Arch),
                    json::Field("version", &RegisterStartRequest::Version)};
}

struct RegisterStartResponse {
  std::string PairingID;
  std::string PairingCode;
  base::Time ExpiresAt;
  std::int64_t PollAfterSeconds = 0;
};
constexpr auto JsonFields(const RegisterStartResponse*) {
  return std::tuple{json::Field("pairing_id", &RegisterStartResponse::PairingID),
                    json::Field("pairing_code", &RegisterStartResponse::PairingCode),
                    json::Field("expires_at", &RegisterStartResponse::ExpiresAt),
                    json::Field("poll_after_seconds", &RegisterStartResponse::PollAfterSeconds)};
}

struct RegisterPollRequest {
  std::string PairingID;
};
constexpr auto JsonFields(const RegisterPollRequest*) {
  return std::tuple{json::Field("pairing_id", &RegisterPollRequest::PairingID)};
}

struct RegisterPollResponse {
  std::string Status;  // "PENDING", "APPROVED", "EXPIRED", "REJECTED"
  std::int64_t PollAfterSeconds = 0;
  // Optional in the table, so this and the token stay "" when the answer leaves them out.
  std::string ClientID;
  std::string ClientToken;
};
constexpr auto JsonFields(const RegisterPollResponse*) {
  return std::tuple{json::Field("status", &RegisterPollResponse::Status),
                    json::Field("poll_after_seconds", &RegisterPollResponse::PollAfterSeconds),
                    json::Optional("client_id", &RegisterPollResponse::ClientID),
                    json::Optional("client_token", &RegisterPollResponse::ClientToken)};
}

// ----- runtime settings -----

// A missing key reads as 0 (the name as ""); the runtime-settings holder
// replaces those by its defaults.
struct RuntimeConfigResponse {
  // Filled only from a 2xx answer; GetRuntimeConfig gives no record at all for a 404.
  std::string ClientName;
  std::int64_t PollIntervalSec = 0;
  std::int64_t MaxParallelDownloads = 0;
  std::int64_t BandwidthLimitKiBPerSec = 0;
  std::int64_t HeartbeatIntervalSec = 0;
  std::int64_t HeartbeatExtendSec = 0;
  std::int64_t DedupeClaimTTLSec = 0;
};
constexpr auto JsonFields(const RuntimeConfigResponse*) {
  // Only client_name may be left out when writing; the six numbers are always written, zeros
  // included.
  return std::tuple{json::Optional("client_name", &RuntimeConfigResponse::ClientName),
                    json::Field("poll_interval_sec", &RuntimeConfigResponse::PollIntervalSec),
                    json::Field("max_parallel_downloads", &RuntimeConfigResponse::MaxParallelDownloads),
                    json::Field("bandwidth_limit_kib_per_sec", &RuntimeConfigResponse::BandwidthLimitKiBPerSec),
                    json::Field("heartbeat_interval_sec", &RuntimeConfigResponse::HeartbeatIntervalSec),
                    json::Field("heartbeat_extend_sec", &RuntimeConfigResponse::HeartbeatExtendSec),
                    json::Field("dedupe_claim_ttl_sec", &RuntimeConfigResponse::DedupeClaimTTLSec)};
}

// ----- errors -----

// The body of any answer outside 2xx (and of a heartbeat answer other than
// 200), read leniently: whatever could not be read stays empty.
struct APIErrorResponse {
  std::string Error;  // e.g. "CLIENT_REVOKED_OR_MISSING", "job_canceled", "attempt_not_found"
  // Present for any value but null, even one that is no valid time (then the zero time).
  std::optional<base::Time> CanceledAt;
};
// The client's IsRevocation matches error against kRevokedCode through base::EqualFold, and only
// for a 403. FormatErrorBody prints canceled_at, or "<nil>" when it is absent.
constexpr auto JsonFields(const APIErrorResponse*) {
  return std::tuple{json::Field("error", &APIErrorResponse::Error),
                    json::Optional("canceled_at", &APIErrorResponse::CanceledAt)};
}

}  // namespace ferrovane::api
