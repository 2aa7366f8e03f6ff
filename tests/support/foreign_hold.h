#pragma once
// Another process's hold on a folder, as a test makes it within its own
// process: an exclusive flock on an open of the folder that no HeldFolder of
// this process owns, so the agent's code takes it for another agent's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>

#include "base/file.h"

namespace ferrovane::testing {

class ForeignHold {
 public:
  explicit ForeignHold(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_.get(), 0) << folder;
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0) << folder;
  }

 private:
  base::Fd fd_;
};

}  // namespace ferrovane::testing
