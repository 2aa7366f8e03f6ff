#pragma once
// The job runner's view of the job server: the four calls it makes while it
// works. api::Client serves it in production (JobServerFor); tests plug in a
// scripted fake.

#include <memory>
#include <string_view>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"

namespace ferrovane::worker {

// The run ends because the server revoked or deleted this client. Returned
// as this very value, never wrapped; recognise it with base::Is.
inline const base::Sentinel ErrClientRevoked{"client revoked or deleted by server"};

// ErrClientRevoked as a failed status, and the test for it.
inline base::Status ClientRevoked() { return std::unexpected(base::Error(ErrClientRevoked)); }
inline bool IsClientRevoked(const base::Status& st) { return !st && base::Is(st.error(), ErrClientRevoked); }

class JobServer {
 public:
  virtual ~JobServer() = default;

  virtual base::Result<api::LeaseResponse> LeaseJob(const base::Ctx& ctx) = 0;
  virtual base::Result<api::DedupeClaimResponse> DedupeClaim(const base::Ctx& ctx, api::DedupeClaimRequest req) = 0;
  virtual api::HeartbeatResult Heartbeat(const base::Ctx& ctx, std::string_view job_id, api::HeartbeatRequest req) = 0;
  virtual api::CallResult Complete(const base::Ctx& ctx, std::string_view job_id, api::CompleteRequest req) = 0;
};

// The job server behind the shared API client.
std::shared_ptr<JobServer> JobServerFor(std::shared_ptr<api::Client> client);

}  // namespace ferrovane::worker
