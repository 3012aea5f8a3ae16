// Masking over real text, run by hand: how much ordinary text it changes
// and how much of a set of lines that carry a secret it hides. Each line of
// the files given is masked as a command line (MaskCommandLine), as the
// daemon masks what it stores.
//
//   redact_corpus FILE...              ordinary lines: prints each line masking
//                                      changes ("- " the line, "+ " masked),
//                                      then how many of how many changed
//   redact_corpus --held-out FILE...   lines carrying a secret: each "{S}" in
//                                      a line becomes a password (one of a few
//                                      kinds, by the line's number); prints the
//                                      lines that keep any of it, then how many
//                                      of how many were hidden
//
// Blank lines and lines of a held-out file without "{S}" are skipped.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/redact/mask.h"

namespace {

// Passwords as people write them: letters and digits, words run together,
// punctuation that a shell word takes unquoted.
constexpr std::string_view kPasswords[] = {"hunter2",  "Sup3rS3cret", "correcthorsebattery", "s3cr3t_Pw-9",
                                           "Qw8rTz4p", "pa55.word",   "Zx9vB7nm2",           "letmein42"};

std::string Replaced(std::string_view line, std::string_view password) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (line.substr(i, 3) == "{S}") {
      out += password;
      i += 3;
    } else {
      out += line[i++];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool held_out = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--held-out") {
      held_out = true;
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: redact_corpus [--held-out] FILE...\n");
    return 2;
  }
  size_t lines = 0;
  size_t counted = 0;  // changed, or hidden
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "redact_corpus: cannot read %s\n", file.c_str());
      return 1;
    }
    for (std::string line; std::getline(in, line);) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (!held_out) {
        ++lines;
        const std::string masked = orvel::redact::MaskCommandLine(line);
        if (masked == line) continue;
        ++counted;
        std::cout << "- " << line << "\n+ " << masked << "\n";
        continue;
      }
      if (line.find("{S}") == std::string::npos) continue;
      const std::string_view password = kPasswords[lines % std::size(kPasswords)];
      ++lines;
      const std::string text = Replaced(line, password);
      const std::string masked = orvel::redact::MaskCommandLine(text);
      if (masked.find(password) == std::string::npos) {
        ++counted;
      } else {
        std::cout << "  " << masked << "\n";
      }
    }
  }
  std::cout << counted << " of " << lines << (held_out ? " lines hidden\n" : " lines changed\n");
  return 0;
}
