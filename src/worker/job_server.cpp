/*
 * Adapts the shared api::Client to the JobServer interface the job runner uses. Each of the four
 * calls forwards to the client and moves the request along, so errors, status codes and
 * revocations come back exactly as the client gives them.
 */
#include "worker/job_server.h"

#include <utility>

namespace ferrovane::worker {
namespace {

class ClientJobServer final : public JobServer {
 public:
  explicit ClientJobServer(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}

  base::Result<api::LeaseResponse> LeaseJob(const base::Ctx& ctx) override { return client_->LeaseJob(ctx); }
  base::Result<api::DedupeClaimResponse> DedupeClaim(const base::Ctx& ctx, api::DedupeClaimRequest req) override {
    return client_->DedupeClaim(ctx, std::move(req));
  }
  api::HeartbeatResult Heartbeat(const base::Ctx& ctx, std::string_view job_id, api::HeartbeatRequest req) override {
    return client_->Heartbeat(ctx, job_id, std::move(req));
  }
  api::CallResult Complete(const base::Ctx& ctx, std::string_view job_id, api::CompleteRequest req) override {
    return client_->Complete(ctx, job_id, std::move(req));
  }

 private:
  std::shared_ptr<api::Client> client_;
};

}  // namespace

// Each call builds a new adapter around the same shared client.
std::shared_ptr<JobServer> JobServerFor(std::shared_ptr<api::Client> client) {
  return std::make_shared<ClientJobServer>(std::move(client));
}

}  // namespace ferrovane::worker
