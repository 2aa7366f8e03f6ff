#pragma once
// The command line of a benchmark program, read strictly: a mistyped option
// must not start a run that takes minutes. -h or --help prints the usage and
// exits 0; an unknown option, a missing value or a bad number prints what is
// wrong and the usage to standard error and exits 2.
//
//   bench::Args args(argc, argv, "prog [--runs N] FILE");
//   while (args.Next()) {
//     if (args.Is("--runs")) runs = args.Int(1);
//     else args.Positional();  // or args.Unknown() where nothing positional is taken
//   }

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bench {

class Args {
 public:
  // usage: the text after "usage: ", program name first.
  Args(int argc, char** argv, std::string usage) : argc_(argc), argv_(argv), usage_(std::move(usage)) {
    const std::string_view path = argc > 0 ? argv[0] : "";
    name_ = path.substr(path.rfind('/') + 1);
  }

  // Moves to the next argument; false after the last one.
  bool Next() {
    if (++i_ >= argc_) return false;
    current_ = argv_[i_];
    if (current_ == "-h" || current_ == "--help") {
      std::printf("usage: %s\n", usage_.c_str());
      std::exit(0);
    }
    return true;
  }

  bool Is(std::string_view option) const { return current_ == option; }

  // The value of the current option: the next argument.
  std::string Value() {
    if (i_ + 1 >= argc_) Reject(current_ + " needs a value");
    return argv_[++i_];
  }

  // The value of the current option as a whole number of at least min.
  std::int64_t Int(std::int64_t min) { return IntOf(Value(), min); }

  // The value of the current option as a number above zero.
  double Positive() {
    const std::string text = Value();
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !(v > 0)) Reject("not a number above 0: " + text);
    return v;
  }

  // Keeps the current argument as a positional one; an unknown option is
  // refused.
  void Positional() {
    if (current_.size() > 1 && current_[0] == '-') Unknown();
    positional_.push_back(current_);
  }

  const std::vector<std::string>& Positionals() const { return positional_; }

  // The text as a whole number of at least min.
  std::int64_t IntOf(const std::string& text, std::int64_t min) const {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min) {
      Reject("not a whole number of at least " + std::to_string(min) + ": " + text);
    }
    return v;
  }

  // The current argument is no option of this program.
  [[noreturn]] void Unknown() const { Reject("unknown option " + current_); }

  [[noreturn]] void Reject(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\nusage: %s\n", name_.c_str(), why.c_str(), usage_.c_str());
    std::exit(2);
  }

 private:
  int argc_;
  char** argv_;
  std::string usage_;
  std::string name_;
  int i_ = 0;
  std::string current_;
  std::vector<std::string> positional_;
};

}  // namespace bench
