/*
 * Builds option rows bound to caller variables and parses a command line against them. Each row's
 * setter writes through a reference captured when the row is made, so the bound variable must
 * outlive the OptionSet, and its default text is a snapshot taken then. Parse converts each value
 * by the row's kind, calls the setter and records the name in passed_; Usage renders the same
 * table.
 */
#include "config/options.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/number.h"
#include "base/text.h"

namespace ferrovane::config {
namespace {

std::string_view KindName(OptionKind kind) {
  switch (kind) {
    case OptionKind::kText:
      return "text";
    case OptionKind::kInteger:
      return "integer";
    case OptionKind::kBool:
      return "boolean";
  }
  return "";
}

// Matches case-insensitively, so "TRUE" and "0" are accepted; out changes only on success, and any
// other text returns false with out untouched.
bool ParseBool(std::string_view text, bool& out) {
  const std::string lower = base::ToLowerASCII(text);
  if (lower == "true" || lower == "1") {
    out = true;
    return true;
  }
  if (lower == "false" || lower == "0") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

// The setter captures target by reference, while the default text is quoted once here, so a later
// change to target does not alter the listing.
Option TextOption(std::string name, std::string usage, std::string& target) {
  return Option{std::move(name), OptionKind::kText, std::move(usage), base::Quote(target),
                [&target](const OptionValue& v) { target = std::get<std::string>(v); }};
}

Option SecretOption(std::string name, std::string usage, std::string& target) {
  Option o = TextOption(std::move(name), std::move(usage), target);
  // Replaces the quoted value so the listing never shows a secret: an empty target shows "",
  // anything else "(set)".
  o.default_text = target.empty() ? "\"\"" : "(set)";
  return o;
}

Option IntegerOption(std::string name, std::string usage, std::int64_t& target) {
  return Option{std::move(name), OptionKind::kInteger, std::move(usage), std::to_string(target),
                [&target](const OptionValue& v) { target = std::get<std::int64_t>(v); }};
}

Option BoolOption(std::string name, std::string usage, bool& target) {
  return Option{std::move(name), OptionKind::kBool, std::move(usage), target ? "true" : "false",
                [&target](const OptionValue& v) { target = std::get<bool>(v); }};
}

const Option* OptionSet::find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

ParseResult OptionSet::Parse(const std::vector<std::string>& args) {
  using Outcome = ParseResult::Outcome;
  auto error = [](std::string message) { return ParseResult{Outcome::kError, std::move(message)}; };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ("-" alone included)
    if (arg == "--") break;
    std::string_view body(arg);
    body.remove_prefix(body[1] == '-' ? 2 : 1);
    // Rejects a third dash or an empty name, for example "---dir" or "-=x".
    if (body.empty() || body.front() == '-' || body.front() == '=') {
      return error(fmt::format("bad option syntax: {}", arg));
    }
    std::string_view name = body;
    std::optional<std::string_view> inline_value;
    // Splits at the first "=" only: "-dir=a=b" gives name "dir" and value "a=b", and "-dir=" gives
    // an empty value that still counts as given.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inline_value = body.substr(eq + 1);
    }

    const Option* option = find(name);
    if (option == nullptr) {
      // Help is recognised only when no row is named h or help, so a table row of that name takes
      // precedence.
      if (name == "h" || name == "help") return ParseResult{Outcome::kHelp, {}};
      return error(fmt::format("unknown option: -{}", name));
    }

    switch (option->kind) {
      case OptionKind::kBool: {
        // A bare boolean switches on and never consumes the next argument, so "-x false" sets true
        // and parsing then stops at "false".
        bool value = true;
        if (inline_value && !ParseBool(*inline_value, value)) {
          return error(fmt::format("invalid value {} for boolean option -{}: want true or false",
                                   base::Quote(*inline_value), name));
        }
        option->set(value);
        break;
      }
      case OptionKind::kText:
      case OptionKind::kInteger: {
        std::string value;
        if (inline_value) {
          value = std::string(*inline_value);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return error(fmt::format("option needs a value: -{}", name));
        }
        if (option->kind == OptionKind::kText) {
          option->set(std::move(value));
        } else {
          // Only values in the signed 64-bit range are accepted; a failure ends parsing with an
          // error after earlier options were already set.
          auto number = base::ParseDecimal(value, base::kSignedInt64);
          if (!number) {
            return error(fmt::format("invalid value {} for integer option -{}: want a whole number",
                                     base::Quote(value), name));
          }
          option->set(*number);
        }
        break;
      }
    }
    // Recorded under the row's own name; a repeated option calls its setter again, so the last
    // value wins.
    passed_.insert(option->name);
  }
  return ParseResult{};
}

std::string OptionSet::Usage() const {
  std::string out = fmt::format("Usage: {} [options]\n", program_);
  out += "Options take one or two leading dashes; a value follows \"=\" or comes as the next argument.\n";
  for (const Option& o : options_) {
    std::string head = o.kind == OptionKind::kBool ? fmt::format("  -{}", o.name)
                                                   : fmt::format("  -{} <{}>", o.name, KindName(o.kind));
    out += fmt::format("{:<33} {} ({}, default {})\n", head, o.usage, KindName(o.kind), o.default_text);
  }
  return out;
}

}  // namespace ferrovane::config
