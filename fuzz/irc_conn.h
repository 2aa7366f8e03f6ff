#pragma once
#include <memory>

#include "base/net.h"

namespace fuzz {
// A connection reading from and writing to fd (one end of a socket pair),
// which it takes over.
std::unique_ptr<ferrovane::base::Conn> ConnOverFd(int fd);
}  // namespace fuzz
