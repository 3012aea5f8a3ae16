/*
 * Parses command-line flags into strings the caller owns. FlagSet::String records each flag with a
 * pointer to its string and a copy of that string's current value as the default. Parse walks the
 * arguments, writes each value through the stored pointer and keeps whatever follows the flags for
 * Args. ParseOrExitCode wraps Parse for a program's main and prints Usage.
 */
#include "internal/base/flags.h"

#include <cstdio>

#include <algorithm>
#include <optional>

#include "internal/base/text.h"

namespace orvel::base {

// The error is built once, on first use, and every call returns that same object.
const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

void FlagSet::String(std::string_view name, std::string* value, std::string_view usage) {
  // The default is copied from *value now, so Usage still shows it after Parse has overwritten
  // *value.
  flags_.push_back({std::string(name), std::string(usage), *value, value});
  // The list is re-sorted after each addition, so Usage lists flags by name; Find still scans it
  // from the start.
  std::sort(flags_.begin(), flags_.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  // Cleared first, so a failed Parse leaves Args empty instead of holding an earlier call's
  // arguments.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and stays in Args; {"-",
    // "-config", "x"} is kept whole.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags
        // The index moves past "--", so "--" itself is not kept in Args.
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    // Only the first '=' splits: "--config=a=b.yaml" gives the value "a=b.yaml", and "-config="
    // sets an empty value instead of taking the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help is reported only when no flag named h or help is defined.
      if (name == "h" || name == "help") return ErrHelp();
      return Error::New("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      // The next argument is taken whatever it looks like, so "-config -addr" sets config to
      // "-addr".
      if (i + 1 >= args.size()) return Error::New("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    *flag->value = std::string(*value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::optional<int> FlagSet::ParseOrExitCode(std::span<const std::string> args) {
  const Status st = Parse(args);
  if (st.ok()) return std::nullopt;
  // A help request prints only the usage and exits 0. Any other error prints its message and then
  // the usage, and exits 2.
  if (st.error().Is(ErrHelp())) {
    std::fputs(Usage().c_str(), stderr);
    return 0;
  }
  std::fprintf(stderr, "%s\n%s", st.error().message().c_str(), Usage().c_str());
  return 2;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& f : flags_) {
    out += "  -" + f.name + " string\n    \t" + f.usage;
    // This is the default recorded at registration, quoted. An empty default adds nothing.
    if (!f.default_value.empty()) out += " (default " + Quote(f.default_value) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace orvel::base
