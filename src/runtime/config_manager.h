#pragma once
// The holder of the runtime settings: seeded from the local settings,
// refreshed from the job server when asked, read often and cheaply.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "runtime/config.h"

namespace ferrovane::runtime {

// Called after every successful refresh with the record just stored, on the
// refreshing thread and after the holder's lock is released.
using UpdateFunc = std::function<void(Config)>;

// The one call the holder makes: the server's settings, nullopt when it has
// none for this client (404), or the call's error.
using FetchFunc = std::function<base::Result<std::optional<api::RuntimeConfigResponse>>(const base::Ctx&)>;

class ConfigManager {
 public:
  // Holds initial.WithDefaults(); fetches nothing. on_update may be empty.
  ConfigManager(FetchFunc fetch, const Config& initial, UpdateFunc on_update);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // A copy of the settings in force; later refreshes do not change it.
  Config Current() const;

  // Fetches the settings (without holding the lock) and swaps them in. An
  // error is returned unchanged (a revocation included, for api::IsRevoked)
  // and keeps the settings; a 404 changes nothing and calls nothing. An
  // answer without a name keeps the name held.
  base::Status Refresh(const base::Ctx& ctx);

 private:
  FetchFunc fetch_;
  UpdateFunc on_update_;
  mutable std::shared_mutex mu_;  // guards cfg_ only
  Config cfg_;
};

// A holder that refreshes through the shared job-server client.
std::shared_ptr<ConfigManager> NewConfigManager(std::shared_ptr<api::Client> api, const Config& initial,
                                                UpdateFunc on_update);

}  // namespace ferrovane::runtime
