#pragma once
// The status store: status, pairing progress, the job and download in hand
// and the newest log lines, under one lock, handed out whole as a Snapshot.
//
// Every text that may come from outside (a job id, a file name, a server's
// error body or pairing answer) is kept as base::OneLine leaves it, on one
// line and at most base::kMaxShownTextBytes; each log line at most
// base::kMaxLogLineBytes, so the ring holds at most its capacity times that
// many bytes. The server URL and the client id given at construction or by
// SetIdentity come from the agent's own settings and are kept as passed.
//
// Nothing here logs or calls another component while holding the lock: the
// logger calls AppendLog under its own lock, and the application service calls
// in while holding its service lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "observe/observer.h"

namespace ferrovane::observe {

// The transfer in progress.
struct DownloadSnapshot {
  std::string Target;
  std::int64_t Downloaded = 0;
  std::int64_t Total = 0;
  double SpeedBps = 0;  // as reported; a NaN or infinite speed is stored as 0
  std::int64_t ETASeconds = 0;

  friend bool operator==(const DownloadSnapshot&, const DownloadSnapshot&) = default;
};

constexpr auto JsonFields(const DownloadSnapshot*) {
  return std::tuple{
      json::Field("target", &DownloadSnapshot::Target),
      json::Field("downloaded", &DownloadSnapshot::Downloaded),
      json::Field("total", &DownloadSnapshot::Total),
      json::Field("speed_bps", &DownloadSnapshot::SpeedBps),
      json::Field("eta_seconds", &DownloadSnapshot::ETASeconds),
  };
}

// The status record: a plain value sharing nothing with the store.
struct Snapshot {
  bool Running = false;
  bool Connected = false;
  std::string ServerURL;
  std::string ClientName;
  std::string ClientID;
  std::string LastPoll;  // local time, whole seconds; empty until the first poll
  std::string CurrentJob;
  std::string LastDownload;
  std::string LastDownloadStatus;
  std::string LastError;
  bool Paired = false;
  bool PairingActive = false;
  std::string PairingStatus;
  std::string PairingCode;
  std::string PairingURL;
  std::string PairingExpiry;  // local time, whole seconds; empty when unset
  std::vector<std::string> Logs;  // oldest first; written as null when empty
  std::optional<DownloadSnapshot> ActiveDownload;  // key left out when absent

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

constexpr auto JsonFields(const Snapshot*) {
  return std::tuple{
      json::Field("running", &Snapshot::Running),
      json::Field("connected", &Snapshot::Connected),
      json::Field("server_url", &Snapshot::ServerURL),
      json::Field("client_name", &Snapshot::ClientName),
      json::Field("client_id", &Snapshot::ClientID),
      json::Field("last_poll", &Snapshot::LastPoll),
      json::Field("current_job", &Snapshot::CurrentJob),
      json::Field("last_download", &Snapshot::LastDownload),
      json::Field("last_download_status", &Snapshot::LastDownloadStatus),
      json::Field("last_error", &Snapshot::LastError),
      json::Field("paired", &Snapshot::Paired),
      json::Field("pairing_active", &Snapshot::PairingActive),
      json::Field("pairing_status", &Snapshot::PairingStatus),
      json::Field("pairing_code", &Snapshot::PairingCode),
      json::Field("pairing_url", &Snapshot::PairingURL),
      json::Field("pairing_expiry", &Snapshot::PairingExpiry),
      json::Field("logs", &Snapshot::Logs),
      json::Optional("active_download", &Snapshot::ActiveDownload),
  };
}

// The status record's time text: empty for the zero time, otherwise the
// instant in the local zone as "YYYY-MM-DDTHH:MM:SS" plus Z or ±hh:mm,
// fractions of a second dropped.
std::string FormatStatusTime(const base::Time& t);

// Whole seconds of a remaining time, a half second rounding up; 0 when there
// is no estimate (0 or negative).
std::int64_t EtaSeconds(std::chrono::nanoseconds remaining);

// The status word of a download's end: "fertig" when finished, "pausiert"
// after a local pause, "abgebrochen" for every other end.
std::string_view StatusWord(DownloadEnd end);

class State final : public Observer {
 public:
  // serverURL and clientID are kept as passed, clientName trimmed; a capacity
  // of 0 or less keeps 100 lines; paired when the trimmed id is not empty.
  State(std::string_view server_url, std::string_view client_id, std::string_view client_name,
        std::int64_t max_logs);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Operations the application drives directly.
  void SetClientName(std::string_view name);
  void SetIdentity(std::string_view server_url, std::string_view client_id);
  void SetRunning(bool running);
  void SetConnected(bool connected);
  void SetPaired(bool paired);
  void StartPairing(std::string_view code, std::string_view pairing_url, const base::Time& expiry);
  void PairingPending(std::string_view status);
  void PairingApproved(std::string_view client_id);
  void PairingFailed(const std::optional<base::Error>& err);

  // The observer's operations.
  void Poll(bool connected, const base::Time& at, const std::optional<base::Error>& err) override;
  void JobLeased(std::string_view job_id, std::string_view job_type) override;
  void JobCleared() override;
  void DownloadStarted(std::string_view target) override;
  void DownloadProgress(std::string_view target, std::int64_t downloaded, std::int64_t total, double speed_bps,
                        std::chrono::nanoseconds remaining) override;
  void DownloadFinished(std::string_view target, DownloadEnd end) override;
  void Error(const std::optional<base::Error>& err) override;

  // The log tee's entry: one line, trimmed, escaped and cut to
  // base::kMaxLogLineBytes as base::OneLine does; blank lines are dropped.
  void AppendLog(std::string_view line);

  // Everything at one instant, copied.
  observe::Snapshot Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::string server_url_;
  std::string client_name_;
  std::string client_id_;
  bool running_ = false;
  bool connected_ = false;
  base::Time last_poll_;
  std::string current_job_;
  std::string last_download_;
  std::string last_download_status_;
  std::string last_error_;
  std::deque<std::string> logs_;
  std::size_t max_logs_;
  bool paired_ = false;
  bool pairing_active_ = false;
  std::string pairing_status_;
  std::string pairing_code_;
  std::string pairing_url_;
  base::Time pairing_expiry_;
  std::optional<DownloadSnapshot> active_download_;
};

std::shared_ptr<State> NewState(std::string_view server_url, std::string_view client_id,
                                std::string_view client_name, std::int64_t max_logs);

}  // namespace ferrovane::observe
