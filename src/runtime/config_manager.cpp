/*
 * Keeps one Config behind a shared mutex. The constructor stores the local settings with defaults
 * filled in, and Current copies them under a shared lock so that readers do not block each other.
 * Refresh calls the fetch function, fills defaults into the answer, swaps it in under the
 * exclusive lock and only then calls the update callback. NewConfigManager routes the fetch
 * through the job-server client's GetRuntimeConfig.
 */
#include "runtime/config_manager.h"

#include <mutex>
#include <utility>

namespace ferrovane::runtime {

ConfigManager::ConfigManager(FetchFunc fetch, const Config& initial, UpdateFunc on_update)
    : fetch_(std::move(fetch)), on_update_(std::move(on_update)), cfg_(initial.WithDefaults()) {}

Config ConfigManager::Current() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

base::Status ConfigManager::Refresh(const base::Ctx& ctx) {
  base::Result<std::optional<api::RuntimeConfigResponse>> got = fetch_(ctx);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!got->has_value()) return {};  // the server has no settings for us

  const api::RuntimeConfigResponse& r = **got;
  Config next = Config{
      .ClientName = r.ClientName,
      .PollIntervalSec = r.PollIntervalSec,
      .MaxParallelDownloads = r.MaxParallelDownloads,
      .BandwidthLimitKiBPerSec = r.BandwidthLimitKiBPerSec,
      .HeartbeatIntervalSec = r.HeartbeatIntervalSec,
      .HeartbeatExtendSec = r.HeartbeatExtendSec,
      .DedupeClaimTTLSec = r.DedupeClaimTTLSec,
  }.WithDefaults();
  {
    std::unique_lock lock(mu_);
    // WithDefaults leaves the name empty when the server sent none, because the default name is
    // empty; reading cfg_ under the lock keeps the name held at the moment of the swap.
    if (next.ClientName.empty()) next.ClientName = cfg_.ClientName;
    cfg_ = next;
  }
  // After the lock: the callback may read Current or take other locks.
  if (on_update_) on_update_(std::move(next));
  return {};
}

std::shared_ptr<ConfigManager> NewConfigManager(std::shared_ptr<api::Client> api, const Config& initial,
                                                UpdateFunc on_update) {
  // The lambda owns the client pointer, so the client lives as long as the holder does.
  FetchFunc fetch = [api = std::move(api)](const base::Ctx& ctx) { return api->GetRuntimeConfig(ctx); };
  return std::make_shared<ConfigManager>(std::move(fetch), initial, std::move(on_update));
}

}  // namespace ferrovane::runtime
