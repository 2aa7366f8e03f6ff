#include "worker/job_plan.h"

#include "base/path.h"

namespace ferrovane::worker {

download::Destination DestinationOf(const JobPlan& plan) {
  // The label is the job's path below the download folder, cleaned; a
  // leading "/" adds nothing there.
  std::string rel = base::CleanPath(plan.Output.Label);
  if (rel.starts_with('/')) rel.erase(0, rel.find_first_not_of('/'));
  return download::Destination{
      .root = plan.Folder ? std::shared_ptr<const base::Dir>(plan.Folder, &plan.Folder->Files()) : nullptr,
      .rel = std::move(rel),
      .final_path = plan.Output.Final};
}

}  // namespace ferrovane::worker
