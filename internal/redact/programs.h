// The program table: the programs that take a password in options or
// words of their own, as their manuals give them, and the programs that run
// another command (launchers) with how their own words are read before it.
// A program is named only by the word that starts a command (the scanner's
// CommandWord).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/redact/chars.h"

namespace orvel::redact {

// How an option is given its value: glued ("-pVALUE", "--user=VALUE"),
// apart ("-p VALUE"), or either.
enum class Takes : uint8_t { kGlued, kApart, kBoth };

// What of the value is secret.
enum class Part : uint8_t {
  kWhole,
  kAfterColon,    // "user:password"
  kAfterPercent,  // "user%password"
  kAfterComma,    // "user,password"
  kCookie,        // "name=value; …" (a file's name is not)
};

// Values a program takes without an option.
enum class Positional : uint8_t {
  kNone,
  kEvery,    // every word ("cargo login TOKEN")
  kNamed,    // the word after a secret's name ("config set npmAuthToken TOKEN")
  kPoetry,   // "pypi-token.NAME TOKEN", "http-basic.NAME USER PASSWORD"
  kConnect,  // the first word's password ("user/password@db")
  kKeyValue,    // "KEY VALUE": the value when the key is a secret's name or the rule's flag came
  kSecondWord,  // "USER PASSWORD": the second word
  kLastWord,    // the word that ends the command, not the first, once the rule's flag came ("-b")
};

struct ProgramOption {
  std::string_view spelling;
  Takes takes;
  Part part;
};

struct ProgramRule {
  std::vector<std::string_view> after;  // the subcommand's words, in order
  std::vector<ProgramOption> options;
  Positional positional = Positional::kNone;
  std::string_view flag = {};  // an option, taking no value, that marks the value secret ("--secret")
};

// Where the command that a program runs starts: at its first word after
// the program's own (options, their values, its positional words), at the
// word after "--", or only at the word after a script option ("sh -c").
enum class Then : uint8_t { kCommand, kAfterDashes, kAfterScript };

// How a program that runs another command ("sudo", "docker exec") reads
// its own words before that command's name.
struct Launch {
  std::vector<std::string_view> after;  // its subcommand's words, in order
  std::string_view value_letters;       // its short options that take a value
  std::vector<std::string_view> longs;  // its long options that take a value...
  bool longs_are_flags = false;         // ...or, when set, the ones that take none
  std::string_view script_letters;      // options whose next word is a command ("sh -c", "env -S")
  uint8_t positional = 0;               // words before the command: a host, a container, a duration
  Then then = Then::kCommand;
  bool assignments = false;  // NAME=VALUE words come before the command
  // The long options whose value is a command: a command line
  // ("--split-string", "--health-cmd") or a program's name whose words
  // follow ("--entrypoint", find's "-exec").
  std::vector<std::string_view> script_longs = {};
  // Options whose value stands for the positional words ("runuser -u USER").
  std::vector<std::string_view> positional_options = {};
};

struct Program {
  std::string_view name;
  enum class Match : uint8_t { kExact, kAndLetters, kMariaDB } match = Match::kExact;
  std::vector<ProgramRule> rules;
  // Options of its own before a subcommand that take a value ("docker
  // --config DIR login"): the value is no subcommand's word.
  std::string_view value_letters = {};
  std::vector<std::string_view> value_longs = {};
  std::vector<Launch> launches = {};
};

// The most rules and launches a program has.
inline constexpr size_t kMaxRules = 3;
inline constexpr size_t kMaxLaunches = 6;
// A subcommand's progress once a word that is not its own came.
inline constexpr size_t kDead = npos;

// The programs (see Programs() in programs.cpp for how a rule holds).
const std::vector<Program>& Programs();

// The program a word names ("mysqldump", "MySQL.exe", "mariadb-dump",
// "docker"), an index of Programs(), or -1.
int ProgramNamed(std::string_view word);

// Whether a program's option word ("-u", "-it", "--user", "--user=me")
// takes the next word for its value, with its short options that take one
// (`letters`) and its long ones (`longs`, or every long one but those when
// `longs_are_flags`); and whether it is a script option, a letter of
// `script_letters` or one of `script_longs`, whose script is the next word or, glued
// ("--split-string=VALUE"), starts `script_at` bytes into it.
struct OptionWord {
  char letter = 0;  // the short option that takes a value
  bool value_next = false;
  bool script = false;
  size_t script_at = 0;
};

// True when the option word names one of `spellings` ("-u", "--user"):
// its short option that takes a value is `letter`.
bool NamesPositional(std::string_view word, char letter, const std::vector<std::string_view>& spellings);

OptionWord ReadOption(std::string_view word, std::string_view letters, const std::vector<std::string_view>& longs,
                      bool longs_are_flags, std::string_view script_letters,
                      const std::vector<std::string_view>& script_longs);

}  // namespace orvel::redact
