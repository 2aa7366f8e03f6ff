#pragma once
// Pairing on the terminal: register with the job server, show the pairing
// code and the address of the pairing page on standard output, and poll until
// the server approves (the identity is then stored) or the pairing fails.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace ferrovane::app {

// The job server's name for a processor architecture: "amd64", "arm64",
// "386" or "arm" for the names it knows (compared trimmed, in lower case),
// anything else exactly as given.
std::string normalizeArch(std::string_view arch);

// True when the record holds no usable identity: a client id or token that is
// empty or only white space counts as missing.
bool needsPairing(const config::Config& cfg);

// What the terminal pairing takes from outside, replaceable in tests.
struct PairingIO {
  // Receives the two pairing lines; standard output when null.
  std::ostream* out = nullptr;
  // Waits between polls; a plain sleep when empty.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // The time stored as PairedAt; base::Time::Now (UTC) when empty.
  std::function<base::Time()> now;
};

// Pairs this client on the terminal. On success cfg holds the new client id
// and token (as received), PairedAt (now, UTC) and no RevokedAt, and the
// settings file has been written. Every failure is returned as it is:
// the start or a poll failing, "pairing expired", "pairing rejected",
// "pairing approved but credentials missing", "unknown pairing status: <s>",
// or the failure to write the settings file (cfg is updated all the same).
// Nothing cancels it; each request is bounded by the client's 60 s time-out.
base::Status runPairingFlow(config::Config& cfg, std::string_view version, const PairingIO& io = {});

}  // namespace ferrovane::app
