#pragma once
// A leased job as the job runner plans it, once, when it takes the job on:
// everything below it (the dedupe claim, the existing-file check, the
// supervised download and its reports) trusts these values and checks none
// of them again.

#include <functional>
#include <memory>
#include <string>

#include "api/records.h"
#include "base/error.h"
#include "base/file.h"
#include "download/instruction.h"
#include "download/transfer.h"

namespace ferrovane::worker {

struct JobPlan {
  api::LeasedJob Job;
  download::ParsedInstruction Instruction;  // validated and trimmed
  download::OutputPath Output;              // the final path and the label, checked
  // The download folder the job works in, held: every file of the job is
  // reached through it, and it stays held while the job's transfer runs.
  std::shared_ptr<const base::HeldFolder> Folder;
  std::string DedupeKey;                    // trimmed; may be empty
  // What fetches the file into Output.Final. It runs on the transfer task
  // and may outlive the job: it shares nothing with the runner.
  std::shared_ptr<const download::Transfer> Transfer;
};

// Where the job's transfer puts the file: Output below the held Folder.
download::Destination DestinationOf(const JobPlan& plan);

// Picks the transfer of a parsed instruction (download::TransferFor in
// production); an error refuses the job with its text.
using TransferFactory =
    std::function<base::Result<std::shared_ptr<const download::Transfer>>(const download::ParsedInstruction&)>;

}  // namespace ferrovane::worker
