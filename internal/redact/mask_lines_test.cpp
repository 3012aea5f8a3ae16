// Masking over lines of everyday tools kept as test data: every line that
// carries a secret stays hidden, and the text of every ordinary line named
// beside it stays whole, through the entries the daemon and the agent use.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/redact/cut.h"
#include "internal/redact/mask.h"

namespace orvel::redact {
namespace {

// The tab-separated fields of each line of a file in testdata/, lines
// starting with "#" and blank ones left out.
std::vector<std::vector<std::string>> Rows(const std::string& name) {
  std::ifstream in(std::string(ORVEL_REDACT_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', from)) {
      fields.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    fields.push_back(line.substr(from));
    rows.push_back(std::move(fields));
  }
  return rows;
}

// The line's words, each an argument: a process started with them (typed
// in a shell, when the line holds no quote or backslash) is reported as
// the line.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  size_t from = 0;
  while (from <= line.size()) {
    const size_t blank = std::min(line.find(' ', from), line.size());
    words.emplace_back(line.substr(from, blank - from));
    from = blank + 1;
  }
  return words;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += (i > 0 ? " " : "") + words[i];
  return out;
}

// What the daemon stores of a line reported as it stands, and of the same
// words read apart by the agent, masked there and again by the daemon.
struct Masked {
  std::string line;
  std::string words;
};

Masked MaskBothWays(const std::string& line) {
  return {KeptCommandLine(line), KeptCommandLine(Joined(MaskArgumentsPrefix(Words(line), kMaxKeptTextBytes)))};
}

TEST(MaskLinesTest, LinesThatCarryASecretAreHidden) {
  const auto rows = Rows("hidden-lines.txt");
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    ASSERT_GE(row.size(), 3u) << row[0];
    SCOPED_TRACE(row[0] + ": " + row[1]);
    const Masked masked = MaskBothWays(row[1]);
    // A line that holds quotes was not typed as its words: its arguments
    // are not known.
    const bool words = row[1].find_first_of("\"'\\") == std::string::npos;
    for (size_t i = 2; i < row.size(); ++i) {
      EXPECT_EQ(masked.line.find(row[i]), std::string::npos) << masked.line;
      if (words) {
        EXPECT_EQ(masked.words.find(row[i]), std::string::npos) << masked.words;
      }
    }
    EXPECT_EQ(MaskCommandLine(masked.line), masked.line) << "masking a masked line changes nothing";
  }
}

TEST(MaskLinesTest, OrdinaryLinesKeepTheirText) {
  const auto rows = Rows("kept-lines.txt");
  ASSERT_GT(rows.size(), 10u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u) << row[0];
    SCOPED_TRACE(row[0]);
    const Masked masked = MaskBothWays(row[0]);
    EXPECT_NE(masked.line.find(row[1]), std::string::npos) << masked.line;
    EXPECT_NE(masked.words.find(row[1]), std::string::npos) << masked.words;
  }
}

}  // namespace
}  // namespace orvel::redact
