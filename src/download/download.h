#pragma once
// The resumable HTTP(S) transfer: a GET into a partial file beside the final
// path, resumed by a byte range from where an earlier attempt for the same URL
// stopped, and moved into place only when the body arrived complete. A small
// JSON partial record beside the partial file names the URL it belongs to and
// the validators (ETag, Last-Modified) of the bytes in it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/liveness.h"
#include "base/rate_limit.h"
#include "download/progress.h"
#include "download/ratelimit.h"
#include "download/transfer.h"

namespace ferrovane::download {

// Error texts of the transfer; the job runner matches "http_404" by text.
inline constexpr std::string_view kErrEmptyURL = "empty_url";
inline constexpr std::string_view kErrEmptyDestPath = "empty_dest_path";
inline constexpr std::string_view kErrHTTP404 = "http_404";
// A body that ended before the length its answer announced. The partial file
// keeps what arrived, for the next attempt to resume.
inline const base::Sentinel kErrIncomplete{"http_incomplete"};
// No byte arrived for the stall limit while the transfer was ready to read.
// The partial file keeps what arrived, for the next attempt to resume.
inline const base::Sentinel kErrStalled{"http_stalled"};

// The side files of a final path P: P.part and P.part.meta.json. Of a
// file's name alone, likewise their names beside it.
std::string PartialPath(std::string_view final_path);
std::string PartialRecordPath(std::string_view final_path);
// The ending of what a record write cut short leaves beside the record
// (base::Dir::ReplaceOwnFile's temporary file): never a file of a job's.
inline constexpr std::string_view kPartialRecordLeftover = ".part.meta.json.tmp";
static_assert(kPartialRecordLeftover.ends_with(base::kReplacementSuffix));

// The partial record. Keys in this order; empty ones are left out.
struct partMeta {
  std::string URL;                // "url": the source URL, trimmed
  std::int64_t ExpectedSize = 0;  // "expected_size": as the latest call was given it
  std::string ETag;               // "etag": validator of the bytes in the partial file
  std::string LastModified;       // "last_modified": likewise, verbatim
  std::string CreatedAt;          // "created_at": first call for this partial file, UTC seconds, Z

  friend bool operator==(const partMeta&, const partMeta&) = default;
};

// Compact JSON with the wire encoder's escapes, no line feed at the end.
std::string EncodePartMeta(const partMeta& meta);
// The whole text must be one JSON value; keys match without regard to letter
// case and unknown ones are ignored.
base::Result<partMeta> DecodePartMeta(std::string_view text);

// Removes the file at name in dir (a link itself, never its target); a
// failure is ignored.
void RemoveSideFile(const base::Dir& dir, const std::string& name);

// Seams for tests; the defaults are the real ones.
struct TransferOptions {
  LimiterClock limiter_clock = LimiterClock::Real();
  // Removes a side file (by its name in the final file's folder) before a
  // start from zero; tests make it fail, which no permission does for root.
  std::function<void(const base::Dir& dir, const std::string& name)> remove_side_file = RemoveSideFile;
  // How long a transfer may receive nothing before it ends with kErrStalled;
  // the bandwidth limiter's own waits do not count.
  std::chrono::milliseconds stall_limit = base::kStallLimit;
};

// Fetches url into dest_path (both trimmed) through the partial file,
// resuming it when its record names the same URL. The path's folder is
// reached as Destination::At reaches it. expected_size is 0 when
// unknown; the body is read at limit's rate. client may be null (a default
// client: no overall time-out, redirects followed). A stop of ctx ends the
// transfer at once with the cancellation in the error's chain; the partial
// file and its record then stay for the next attempt. The outcome's result
// holds the final path and the resume offset plus the bytes copied; its
// progress record is null when the transfer failed before any body byte was
// due, and a new one when a complete partial file was taken as the final file.
Outcome DownloadToFile(const base::Ctx& ctx, base::HttpClient* client, std::string_view url, std::string_view dest_path,
                       std::int64_t expected_size, base::RateLimit limit, std::shared_ptr<Progress> progress,
                       const TransferOptions& options = {});

// The HTTP transfer of one job, as DownloadToFile does it, for a URL and a
// destination that are trusted as they are (a parsed instruction's URL, a
// job plan's path): neither is trimmed again.
class HTTPTransfer final : public Transfer {
 public:
  // client may be null: the default client.
  HTTPTransfer(std::shared_ptr<base::HttpClient> client, std::string url, std::int64_t expected_size,
               TransferOptions options = {});

  std::int64_t ExpectedSize() const override { return expected_size_; }
  Outcome Fetch(const base::Ctx& ctx, const Destination& dest, std::shared_ptr<Progress> progress,
                base::RateLimit limit) const override;

  const std::shared_ptr<base::HttpClient>& Client() const { return client_; }
  const std::string& URL() const { return url_; }

 private:
  std::shared_ptr<base::HttpClient> client_;
  std::string url_;
  std::int64_t expected_size_;
  TransferOptions options_;
};

}  // namespace ferrovane::download
