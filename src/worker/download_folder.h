#pragma once
// The download folder a job runner works in: the path the settings name,
// and the hold on the folder that path named when it was taken. Every file
// of a job, and the start-up cleanup, are reached through the hold
// (base::HeldFolder::Files()), never by the path again; the path only tells
// whether the folder is still where the settings say.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace ferrovane::worker {

// The identity of a job's error when its download folder was removed or
// moved while the job ran: nothing it wrote can be reported as the file.
inline const base::Sentinel kFolderGone{"download folder removed or moved"};

class DownloadFolder {
 public:
  // Takes the folder at path: made when missing, then held
  // (base::HeldFolder::Take). When another agent holds it the error keeps
  // the identity base::kFolderHeld and says "another agent is using the
  // download folder "<path>"", or, when the held folder lies above it, "the
  // download folder "<path>" lies inside "<held>", which another agent is
  // using"; other errors as Take gives them.
  static base::Result<std::shared_ptr<DownloadFolder>> Take(std::string path);

  DownloadFolder(std::string path, std::shared_ptr<const base::HeldFolder> held);
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;

  // The folder as the settings name it.
  const std::string& Path() const { return path_; }

  // The hold as it is now, without a look at the path.
  std::shared_ptr<const base::HeldFolder> Held() const;
  // True when path names the held folder, by whatever path.
  bool Holds(std::string_view path) const;

  // The hold on the folder at Path now: the one held while Path still names
  // it. Otherwise the folder now at Path is taken (made when missing) in its
  // place, with a log line saying so; the old hold goes once nothing uses it
  // (a transfer still winding down in the old folder keeps it). Take's
  // errors, and then the old hold stays.
  base::Result<std::shared_ptr<const base::HeldFolder>> Current();

 private:
  const std::string path_;
  mutable std::mutex mu_;  // guards held_; Current holds it across its look and take
  std::shared_ptr<const base::HeldFolder> held_;
};

// The error of a job whose folder was removed or moved while it ran:
// "the download folder "<folder>" was removed or moved", with the identity
// kFolderGone and what the transfer itself ended with (if anything) as its
// cause, so that a stop is still seen as one.
base::Error FolderGone(std::string_view folder, std::optional<base::Error> cause);

// A folder on a job's way that another agent holds, as the job and the
// cleanup word it: "another agent is using the folder "<folder>"" (identity
// base::kFolderHeld). Any other error comes back unchanged.
base::Error InAnotherAgentsFolder(base::Error err);

}  // namespace ferrovane::worker
