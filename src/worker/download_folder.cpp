/*
 * Takes and keeps the hold on the download folder, and swaps in a new hold when the folder at the
 * path is no longer the held one. It also words the errors for a folder that vanished or that
 * another agent holds. Take wraps base::HeldFolder::Take and rewords only a FolderHeldBy error.
 * Current, under mu_, reuses held_ while StillAt reports that the path still names it; otherwise
 * it calls Take again. Held reads held_ under the same mutex, so a reader gets either the old hold
 * or the new one.
 */
#include "worker/download_folder.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace ferrovane::worker {

base::Result<std::shared_ptr<DownloadFolder>> DownloadFolder::Take(std::string path) {
  base::Result<base::HeldFolder> held = base::HeldFolder::Take(path);
  if (!held) {
    // Only an error that carries base::FolderHeldBy is reworded; any other failure of the hold
    // passes through as it is.
    const base::FolderHeldBy* by = base::Find<base::FolderHeldBy>(held.error());
    if (!by) return base::Fail(held.error());
    std::string message =
        by->above ? fmt::format("the download folder {} lies inside {}, which another agent is using",
                                base::Quote(path), base::Quote(by->folder))
                  : fmt::format("another agent is using the download folder {}", base::Quote(path));
    return base::Fail(base::Error::WithIdentity(base::kFolderHeld, std::move(message), held.error()));
  }
  // The hold moves into a shared_ptr so that a plan or transfer holding a copy keeps it alive
  // after Current replaces held_.
  auto shared = std::make_shared<const base::HeldFolder>(std::move(*held));
  return std::make_shared<DownloadFolder>(std::move(path), std::move(shared));
}

DownloadFolder::DownloadFolder(std::string path, std::shared_ptr<const base::HeldFolder> held)
    : path_(std::move(path)), held_(std::move(held)) {}

std::shared_ptr<const base::HeldFolder> DownloadFolder::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool DownloadFolder::Holds(std::string_view path) const {
  std::shared_ptr<const base::HeldFolder> held = Held();
  return held && held->Holds(path);
}

base::Result<std::shared_ptr<const base::HeldFolder>> DownloadFolder::Current() {
  std::lock_guard lock(mu_);
  if (held_ && held_->StillAt()) return held_;
  // Take builds a whole new DownloadFolder only so its hold can be borrowed; on failure held_ is
  // left untouched.
  base::Result<std::shared_ptr<DownloadFolder>> taken = Take(path_);
  if (!taken) return base::Fail(taken.error());
  held_ = (*taken)->Held();
  base::Logf("download folder {} was removed or moved: going on in the folder now at that path", base::Quote(path_));
  return held_;
}

base::Error FolderGone(std::string_view folder, std::optional<base::Error> cause) {
  return base::Error::WithIdentity(kFolderGone,
                                   fmt::format("the download folder {} was removed or moved", base::Quote(folder)),
                                   std::move(cause));
}

base::Error InAnotherAgentsFolder(base::Error err) {
  const base::FolderHeldBy* by = base::Find<base::FolderHeldBy>(err);
  if (!by) return err;
  std::string message = fmt::format("another agent is using the folder {}", base::Quote(by->folder));
  return base::Error::WithIdentity(base::kFolderHeld, std::move(message), std::move(err));
}

}  // namespace ferrovane::worker
