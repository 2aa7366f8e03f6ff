// The command line and the environment as start-up reads them. The input is
// a list of NUL-separated texts: those starting with "ENV:" are environment
// entries NAME=value, the rest the arguments in order. Arguments that name
// the settings-file option are skipped (they would read files of the
// machine). Properties: no crash, leak or undefined behaviour; the outcome
// is a record, help (0) or a refusal (2) with the usage listing; every
// option ends with the value a reference reading of the grammar gives; the
// integer parser agrees with strtoll.

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/number.h"
#include "config/config.h"
#include "config/options.h"
#include "fuzz.h"

namespace base = ferrovane::base;
namespace config = ferrovane::config;

namespace {

std::optional<std::int64_t> ReferenceInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string z(s);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(z.c_str(), &end, 10);
  if (errno == ERANGE || end != z.c_str() + z.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<bool> ReferenceBool(std::string_view s) {
  std::string l(s);
  for (char& c : l) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (l == "true" || l == "1") return true;
  if (l == "false" || l == "0") return false;
  return std::nullopt;
}

// A small option table of each kind, read by the parser under test and by a
// reference reading of the grammar.
struct Values {
  std::string text = "t0";
  std::string secret = "s3cr3t-value";
  std::int64_t number = 7;
  bool flag = false;
  bool other = true;
  bool operator==(const Values&) const = default;
};

enum class Outcome { kOk, kHelp, kError };

Outcome Reference(const std::vector<std::string>& args, Values& v) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Outcome::kError;
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "flag" || name == "other") {
      bool b = true;
      if (value) {
        auto r = ReferenceBool(*value);
        if (!r) return Outcome::kError;
        b = *r;
      }
      (name == "flag" ? v.flag : v.other) = b;
      continue;
    }
    if (name == "text" || name == "secret" || name == "number") {
      std::string val;
      if (value) {
        val = std::string(*value);
      } else if (i + 1 < args.size()) {
        val = args[++i];
      } else {
        return Outcome::kError;
      }
      if (name == "number") {
        auto n = ReferenceInt(val);
        if (!n) return Outcome::kError;
        v.number = *n;
      } else {
        (name == "text" ? v.text : v.secret) = val;
      }
      continue;
    }
    if (name == "h" || name == "help") return Outcome::kHelp;
    return Outcome::kError;
  }
  return Outcome::kOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> env;
  for (std::string_view part : fuzz::Split(fuzz::Text(data, size), '\0')) {
    if (part.starts_with("ENV:")) {
      part.remove_prefix(4);
      auto eq = part.find('=');
      env.insert_or_assign(std::string(part.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : std::string(part.substr(eq + 1)));
      continue;
    }
    if (part.find("config") != std::string_view::npos) return -1;
    args.emplace_back(part);
  }

  // Integer texts: the options' number rule reads what strtoll reads.
  for (const std::string& a : args) {
    auto got = base::ParseDecimal(a, base::kSignedInt64);
    auto ref = ReferenceInt(a);
    FUZZ_CHECK(got.has_value() == ref.has_value() && (!got || *got == *ref), "ParseDecimal disagrees about " + a);
  }

  // The parser against the reference, on a table of every kind.
  Values got;
  config::OptionSet set("fuzz");
  set.Add(config::TextOption("text", "a text", got.text));
  set.Add(config::SecretOption("secret", "a secret", got.secret));
  set.Add(config::IntegerOption("number", "a number", got.number));
  set.Add(config::BoolOption("flag", "a switch", got.flag));
  set.Add(config::BoolOption("other", "another switch", got.other));
  config::ParseResult r = set.Parse(args);
  Values want;
  Outcome ref = Reference(args, want);
  FUZZ_CHECK(static_cast<int>(r.outcome) == static_cast<int>(ref), "parser and reference disagree on the outcome");
  if (ref == Outcome::kOk) FUZZ_CHECK(got == want, "parser and reference disagree on a value");
  if (ref == Outcome::kError) FUZZ_CHECK(!r.message.empty(), "a refusal without a message");
  FUZZ_CHECK(set.Usage().find("s3cr3t-value") == std::string::npos, "the usage listing shows a secret");

  // Start-up over the same arguments and environment.
  config::LoadSources sources;
  sources.args = args;
  sources.env = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  sources.default_config_path = "/nonexistent/ferrovane-fuzz/client.json";
  config::LoadOutcome out = config::LoadFrom(sources);
  if (out.exit_status) {
    FUZZ_CHECK(*out.exit_status == 0 || *out.exit_status == 2, "exit status " + std::to_string(*out.exit_status));
    FUZZ_CHECK(out.diagnostics.find("Usage: ") != std::string::npos, "a refusal without the usage listing");
    // The stored token never shows: another token gives the same text.
    auto it = env.find("CLIENT_TOKEN");
    if (it != env.end() && !it->second.empty()) {
      std::string token = it->second;
      it->second = token == "x" ? "y" : "x";
      config::LoadOutcome other = config::LoadFrom(sources);
      it->second = token;
      FUZZ_CHECK(other.diagnostics == out.diagnostics, "the usage listing shows the token");
    }
  } else {
    const config::Config& c = out.config;
    if (c.Headless) FUZZ_CHECK(!c.EnableWebUI && !c.OpenBrowser, "headless with the web UI");
    if (c.NoBrowser) FUZZ_CHECK(!c.OpenBrowser, "no-browser yet open-browser");
    FUZZ_CHECK(c.ConfigPath == sources.default_config_path, "settings path changed");
  }
  return 0;
}
