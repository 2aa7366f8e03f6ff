#pragma once
// A small command-line option parser. Options take one or two leading dashes;
// a text or integer option takes its value after "=" or as the next argument;
// a boolean option alone switches on and takes "=true" or "=false". Parsing
// stops at the first argument that is not an option, or after "--".
// "-h" and "-help" (either dash form) ask for the usage listing.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferrovane::config {

enum class OptionKind { kText, kInteger, kBool };

using OptionValue = std::variant<std::string, std::int64_t, bool>;

// One row of the option table.
struct Option {
  std::string name;
  OptionKind kind = OptionKind::kText;
  std::string usage;
  // The default as the usage listing shows it.
  std::string default_text;
  // Receives the parsed value, of the option's kind.
  std::function<void(const OptionValue&)> set;
};

// Rows bound to a variable whose current value is the default.
Option TextOption(std::string name, std::string usage, std::string& target);
// As TextOption, but the listing shows only whether a value is set: for secrets.
Option SecretOption(std::string name, std::string usage, std::string& target);
Option IntegerOption(std::string name, std::string usage, std::int64_t& target);
Option BoolOption(std::string name, std::string usage, bool& target);

struct ParseResult {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  std::string message;  // what was wrong, for kError
};

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  void Add(Option option) { options_.push_back(std::move(option)); }

  // Parses the arguments (program name excluded), setting every option given.
  ParseResult Parse(const std::vector<std::string>& args);

  // Whether the command line set this option, whatever its value.
  bool flagPassed(std::string_view name) const { return passed_.contains(std::string(name)); }

  // Every option with its kind, usage text and default, in table order.
  std::string Usage() const;

 private:
  const Option* find(std::string_view name) const;

  std::string program_;
  std::vector<Option> options_;
  std::set<std::string> passed_;
};

}  // namespace ferrovane::config
