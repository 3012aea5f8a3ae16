// Command-line flags of the programs, in the standard form: "-name value",
// "-name=value", "--name value" or "--name=value". Parsing stops at the
// first argument that is not a flag, or after "--"; the rest is left for
// the program (Args), which refuses it when it takes no arguments.
//
//   base::FlagSet flags("orvel-pellaris");
//   std::string config;
//   flags.String("config", &config, "path to agent YAML config file");
//   if (auto code = flags.ParseOrExitCode(args)) return *code;
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace orvel::base {

// The error of a help request ("-h", "-help", "--help" when not defined as
// flags): "flag: help requested". Compare with Is().
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text flag; its default is what `value` holds now. `value` must
  // outlive the set.
  void String(std::string_view name, std::string* value, std::string_view usage);

  // Sets the flags of `args` (the arguments after the program name).
  // Errors: ErrHelp(), "flag provided but not defined: -x", "flag needs an
  // argument: -x", "bad flag syntax: ---x".
  Status Parse(std::span<const std::string> args);

  // "Usage of <program>:" and each flag, ordered by name, with its usage and
  // its default when that is not empty:
  //   "  -config string\n    \tpath to agent YAML config file\n"
  std::string Usage() const;

  // Parse for a program's main: nothing when the program goes on; else the
  // exit status once the answer is on standard error: 0 after a help
  // request (the usage), 2 after a bad flag (the error, then the usage).
  std::optional<int> ParseOrExitCode(std::span<const std::string> args);

  // The arguments after the flags (after "--" when it ended them), as the
  // last Parse left them.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_value;
    std::string* value;
  };
  const Flag* Find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace orvel::base
