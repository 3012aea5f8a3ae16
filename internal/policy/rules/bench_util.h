// Benchmark inputs shared by the rule engine's benchmarks and those of the
// engines built on it: benign tool traffic of a given size.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace orvel::rules::testing {

// Benign text of `size` bytes: JSON-escaped prose and log lines with paths,
// numbers and host names, as tool traffic carries.
inline std::string Filler(size_t size) {
  static constexpr std::string_view kLines[] = {
      "2026-01-02T03:04:05Z INFO request served path=/api/v1/items/42 status=200 duration=12ms\\n",
      "The quarterly report summarises revenue by region; see section 4 for the methodology.\\n",
      "function render(items) { return items.map((x) => x.name).join(', '); }\\n",
      "Connected to https://docs.internal.corp/guide?page=3 and fetched 17 records.\\n",
      "| id | name | owner | updated |\\n| 7 | build cache | platform | yesterday |\\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) out += kLines[i % std::size(kLines)];
  out.resize(size);
  return out;
}

// The arguments of a tools/call request, `size` bytes of JSON: a file path
// and a content string of Filler text, ended by `tail` (which closes the
// string and the object, and may add members before).
inline std::string ToolArguments(size_t size, std::string_view tail = R"("})") {
  std::string args = R"({"path":"/srv/project/README.md","content":")" + Filler(size);
  args.resize(size - tail.size());
  args += tail;
  return args;
}

}  // namespace orvel::rules::testing
