#pragma once
// A leased job as the job runner plans it, once, when it takes the job on:
// everything below it (the dedupe claim, the existing-file check, the
// supervised download and its reports) trusts these values and checks none
// of them again.

#include <string>

#include "api/records.h"
#include "download/instruction.h"

namespace ferrovane::worker {

struct JobPlan {
  api::LeasedJob Job;
  download::ParsedInstruction Instruction;  // validated and trimmed
  download::OutputPath Output;              // the final path and the label, checked
  std::string DedupeKey;                    // trimmed; may be empty
};

}  // namespace ferrovane::worker
