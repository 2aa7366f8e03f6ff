#pragma once
// The common preamble of the DCC and XDCC receive tests: the scripted DCC
// sender and the hanging listener, fresh folders and whole-file reads, and the
// names both use, brought into the namespace under test. Only those tests
// include it.

#include <chrono>
#include <filesystem>

#include "support/dcc_sender.h"
#include "support/temp_dir.h"

namespace ferrovane::download {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DccSender;
using testing::DccSenderOptions;

}  // namespace ferrovane::download
