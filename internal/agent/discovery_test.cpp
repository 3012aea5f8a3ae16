#include "internal/agent/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/storage/sqlite/test_support.h"

namespace orvel::agent {
namespace {

using sqlite::testing::TempDir;
using Entries = std::vector<ServerEntry>;

ServerEntry Stdio(std::string name, std::vector<std::string> command, std::string source,
                  std::map<std::string, std::string> env = {}) {
  return {.name = std::move(name),
          .command = std::move(command),
          .transport = "stdio",
          .env = std::move(env),
          .source_file = std::move(source)};
}
ServerEntry Http(std::string name, std::string url, std::string source) {
  return {.name = std::move(name), .url = std::move(url), .transport = "http", .source_file = std::move(source)};
}
ServerEntry Bare(std::string name, std::string source) {
  return {.name = std::move(name), .source_file = std::move(source)};
}

TEST(ParseConfigFileTest, ShapesAndEntries) {
  struct Case {
    const char* name;
    const char* base_name;
    const char* text;
    Entries want;
  };
  const Case cases[] = {
      {"url wins over command",
       "mcp.json",
       R"({"mcpServers":{"a":{"url":"http://h/mcp","command":"x","args":["y"]}}})",
       {Http("a", "http://h/mcp", "S")}},
      {"command then args in order",
       "mcp.json",
       R"({"mcpServers":{"a":{"command":"npx","args":["-y","srv"]}}})",
       {Stdio("a", {"npx", "-y", "srv"}, "S")}},
      {"command alone", "mcp.json", R"({"mcpServers":{"a":{"command":"srv"}}})", {Stdio("a", {"srv"}, "S")}},
      {"neither url nor command",
       "mcp.json",
       R"({"mcpServers":{"a":{"args":["x"],"env":{"K":"v"}}}})",
       {{.name = "a", .env = {{"K", "v"}}, .source_file = "S"}}},
      {"env kept with every transport",
       "mcp.json",
       R"({"mcpServers":{"a":{"command":"c","env":{"TOKEN":"t0p"}}}})",
       {Stdio("a", {"c"}, "S", {{"TOKEN", "t0p"}})}},
      {"member names without regard to case",
       "mcp.json",
       R"({"MCPSERVERS":{"a":{"Command":"c","ARGS":["1"],"Env":{"K":"v"}},"b":{"URL":"u"}}})",
       {Stdio("a", {"c", "1"}, "S", {{"K", "v"}}), Http("b", "u", "S")}},
      {"exact name wins over a folded one",
       "mcp.json",
       R"({"MCPServers":{"x":{"command":"c"}},"mcpServers":{"a":{"command":"c"}}})",
       {Stdio("a", {"c"}, "S")}},
      {"nulls read as empty",
       "mcp.json",
       R"({"mcpServers":{"a":null,"b":{"command":null,"args":null,"env":null,"url":null},"c":{"command":"c","args":[null,"x"],"env":{"K":null}}}})",
       {Bare("a", "S"), Bare("b", "S"), Stdio("c", {"c", "", "x"}, "S", {{"K", ""}})}},
      {"unnamed members and other content ignored",
       "mcp.json",
       R"({"other":[1,{"deep":[[[[[[[[]]]]]]]]}],"mcpServers":{"a":{"command":"c","extra":{"x":[[[[1]]]]}}}})",
       {Stdio("a", {"c"}, "S")}},
      {"null document", "mcp.json", "null", {}},
      {"no servers", "mcp.json", "{}", {}},
      {"flat shape ignores projects", "mcp.json", R"({"projects":{"/p":{"mcpServers":{"a":{"command":"c"}}}}})", {}},
      {"desktop config is flat",
       "claude_desktop_config.json",
       R"({"mcpServers":{"a":{"command":"c"}},"projects":{"/p":{"mcpServers":{"b":{"command":"c"}}}}})",
       {Stdio("a", {"c"}, "S")}},
      {"settings.json is flat",
       "settings.json",
       R"({"editor.fontSize":12,"mcpServers":{"a":{"url":"u"}}})",
       {Http("a", "u", "S")}},
      {"project shape: top level first, then each project",
       ".claude.json",
       R"({"projects":{"/p1":{"mcpServers":{"b":{"command":"b"}},"history":[{"display":"x"}]},"/p2":null,"/p3":{}},
           "mcpServers":{"a":{"url":"u"}}})",
       {Http("a", "u", "S"), Stdio("b", {"b"}, "S")}},
      {"claude.json has the project shape too",
       "claude.json",
       R"({"Projects":{"/p":{"MCPServers":{"b":{"command":"b"}}}}})",
       {Stdio("b", {"b"}, "S")}},
      {"a base name differing in case is flat",
       "Claude.json",
       R"({"mcpServers":{"a":{"url":"u"}},"projects":{"/p":{"mcpServers":{"b":{"command":"b"}}}}})",
       {Http("a", "u", "S")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfigFile(c.base_name, c.text, "S");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseConfigFileTest, MalformedFilesFailWithoutShowingValues) {
  struct Case {
    const char* base_name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"mcp.json", "", "parse cursor mcp: unexpected end of JSON input"},
      {"mcp.json", "// comment\n{}", "parse cursor mcp: invalid character '/' in JSON input"},
      {"mcp.json", "[]", "parse cursor mcp: json: cannot unmarshal array into field (top level) of type object"},
      {"mcp.json", R"({"mcpServers":[]})",
       "parse cursor mcp: json: cannot unmarshal array into field mcpServers of type object"},
      {"mcp.json", R"({"mcpServers":{"a":"secret-cmd"}})",
       "parse cursor mcp: json: cannot unmarshal string into field mcpServers of type object"},
      {"mcp.json", R"({"mcpServers":{"a":{"command":["secret"]}}})",
       "parse cursor mcp: json: cannot unmarshal array into field command of type string"},
      {"mcp.json", R"({"mcpServers":{"a":{"args":"secret"}}})",
       "parse cursor mcp: json: cannot unmarshal string into field args of type []string"},
      {"mcp.json", R"({"mcpServers":{"a":{"args":[1]}}})",
       "parse cursor mcp: json: cannot unmarshal number into field args of type string"},
      {"mcp.json", R"({"mcpServers":{"a":{"env":{"API_KEY":12345}}}})",
       "parse cursor mcp: json: cannot unmarshal number into field env of type string"},
      {"mcp.json", R"({"mcpServers":{"a":{"env":["sk-live-123"]}}})",
       "parse cursor mcp: json: cannot unmarshal array into field env of type map[string]string"},
      {"mcp.json", R"({"mcpServers":{"a":{"env":{"API_KEY":{"v":"sk-live-123"}}}}})",
       "parse cursor mcp: json: cannot unmarshal object into field env of type string"},
      {".claude.json", R"({"projects":[]})",
       "parse claude.json: json: cannot unmarshal array into field projects of type object"},
      {".claude.json", R"({"projects":{"/p":"x"}})",
       "parse claude.json: json: cannot unmarshal string into field projects of type object"},
      {".claude.json", R"({"projects":{"/p":{"mcpServers":{"a":{"args":[["sk-live-123"]]}}}}})",
       "parse claude.json: json: cannot unmarshal array into field args of type string"},
      {".claude.json", R"({"projects":{"/p":{"mcpServers":{"a":{"env":{"K":[["sk-live-123"]]}}}}}})",
       "parse claude.json: json: cannot unmarshal array into field env of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseConfigFile(c.base_name, c.text, "S");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ParseConfigFileTest, DeepNestingOutsideTheShapeIsCheap) {
  // A million nested arrays under an ignored member: read, checked, dropped.
  std::string text = R"({"history":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') +
                     R"(,"mcpServers":{"a":{"command":"c"}}})";
  auto got = ParseConfigFile("mcp.json", text, "S");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Entries{Stdio("a", {"c"}, "S")});
}

TEST(ExpandHomeTest, Table) {
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  };
  const Case cases[] = {
      {"~/.cursor/mcp.json", "/home/u", "/home/u/.cursor/mcp.json"},
      {"~/.cursor//x/../mcp.json", "/home/u/", "/home/u/.cursor/mcp.json"},
      {"~/", "/home/u", "/home/u"},
      {"~", "/home/u", "~"},
      {"~\\mcp.json", "/home/u", "~\\mcp.json"},
      {"~user/mcp.json", "/home/u", "~user/mcp.json"},
      {"/etc/mcp.json", "/home/u", "/etc/mcp.json"},
      {"rel/mcp.json", "/home/u", "rel/mcp.json"},
      {"~/.claude.json", "", "~/.claude.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExpandHome(c.path, c.home), c.want);
  }
}

class DiscovererTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(home_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  base::EnvLookup Env() const { return base::MapEnv({{"HOME", home_.path()}}); }
  std::vector<ServerEntry> Discover(const std::vector<std::string>& paths, SkippedFiles* skipped = nullptr,
                                    size_t max_file_bytes = kMaxConfigFileBytes) {
    return NewDiscoverer(paths, base::Logger(sink_, base::LogLevel::kDebug), Env(), max_file_bytes).Discover(skipped);
  }

  TempDir home_;
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
};

TEST_F(DiscovererTest, ReadsEveryFileInOrderAndSkipsTheBadOnes) {
  const std::string h = home_.path();
  Write(".cursor/mcp.json",
        R"({"mcpServers":{"github":{"command":"npx","args":["gh"],"env":{"GITHUB_TOKEN":"ghp_SECRET"}}}})");
  Write(
      ".claude.json",
      R"({"mcpServers":{"github":{"url":"https://gh/mcp"}},"projects":{"/w":{"mcpServers":{"fs":{"command":"fs"}}}}})");
  Write(".config/Code/User/settings.json", "{ // comments are not JSON\n \"mcpServers\": {} }");
  Write("broken.json", R"({"mcpServers":{"a":{"env":{"API_KEY":["sk-live-SECRET"]}}}})");
  constexpr size_t kMax = 1 << 20;  // the bound, made small
  Write("huge.json", std::string(kMax + 1, ' '));
  std::filesystem::create_directories(h + "/dir.json");
  ASSERT_EQ(::mkfifo((h + "/fifo.json").c_str(), 0600), 0);

  auto got = Discover({"~/.cursor/mcp.json", "~/missing.json", "~/broken.json", "~/.claude.json", "~/huge.json",
                       "~/dir.json", "~/fifo.json", "~/.config/Code/User/settings.json"},
                      nullptr, kMax);
  EXPECT_EQ(got,
            (Entries{Stdio("github", {"npx", "gh"}, h + "/.cursor/mcp.json", {{"GITHUB_TOKEN", "ghp_SECRET"}}),
                     Http("github", "https://gh/mcp", h + "/.claude.json"), Stdio("fs", {"fs"}, h + "/.claude.json")}));

  // A missing file is the usual case: a debug line. Every other skip warns.
  std::map<std::string, base::LogLevel> levels;
  for (const auto& r : sink_->records()) {
    EXPECT_EQ(r.message, "agent: discovery: skipping file");
    const std::string line = base::FormatLogLine(r);
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    levels[r.Find("path")->Text()] = r.level;
  }
  EXPECT_EQ(levels, (std::map<std::string, base::LogLevel>{
                        {h + "/missing.json", base::LogLevel::kDebug},
                        {h + "/broken.json", base::LogLevel::kWarn},
                        {h + "/huge.json", base::LogLevel::kWarn},
                        {h + "/dir.json", base::LogLevel::kWarn},
                        {h + "/fifo.json", base::LogLevel::kWarn},
                        {h + "/.config/Code/User/settings.json", base::LogLevel::kWarn},
                    }));
}

// A file that stays bad is warned of once: later passes log its skip at
// debug level until the file changes or is read well.
TEST_F(DiscovererTest, AFileSkippedAgainUnchangedIsWarnedOfOnce) {
  const std::string settings = home_.path() + "/.config/Code/User/settings.json";
  Write(".config/Code/User/settings.json", "{ // comments are not JSON\n \"mcpServers\": {} }");
  SkippedFiles skipped;
  const auto skips = [&](base::LogLevel level) {
    size_t n = 0;
    for (const auto& r : sink_->records()) n += r.message == "agent: discovery: skipping file" && r.level == level;
    return n;
  };
  const auto warnings = [&] { return skips(base::LogLevel::kWarn); };
  const std::vector<std::string> paths = {"~/.config/Code/User/settings.json", "~/missing.json"};
  struct Step {
    const char* name;
    std::function<void()> change;
    size_t want_warnings;
  };
  const Step steps[] = {
      {"first pass", [] {}, 1},
      {"unchanged", [] {}, 1},
      {"unchanged again", [] {}, 1},
      {"edited, still bad", [&] { Write(".config/Code/User/settings.json", "{ // other comments\n }"); }, 2},
      {"unchanged after the edit", [] {}, 2},
      {"mended", [&] { Write(".config/Code/User/settings.json", R"({"mcpServers":{}})"); }, 2},
      {"bad again as before", [&] { Write(".config/Code/User/settings.json", "{ // other comments\n }"); }, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    Discover(paths, &skipped);
    EXPECT_EQ(warnings(), step.want_warnings);
  }
  // Every skip is still logged, at debug level when it is a repeat (3 of
  // them), as the missing file always is (7 passes).
  EXPECT_EQ(skips(base::LogLevel::kDebug), 10u);
}

// A file over the earlier 16 MiB bound (the history ~/.claude.json gathers)
// is read, its servers found after the history.
TEST_F(DiscovererTest, ALargeFileIsRead) {
  std::string history = R"({"numStartups":3,"history":[)";
  const std::string entry = R"({"display":")" + std::string(1000, 'h') + R"(","pastedContents":{}},)";
  while (history.size() <= (size_t{16} << 20)) history += entry;
  history += R"({}],"projects":{"/w":{"mcpServers":{"fs":{"command":"fs"}}}},"mcpServers":{"gh":{"url":"u"}}})";
  Write(".claude.json", history);
  const std::string h = home_.path();
  EXPECT_EQ(Discover({"~/.claude.json"}),
            (Entries{Http("gh", "u", h + "/.claude.json"), Stdio("fs", {"fs"}, h + "/.claude.json")}));
  EXPECT_FALSE(sink_->Find("agent: discovery: skipping file").has_value());
}

TEST_F(DiscovererTest, UnreadableFileIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Write("locked.json", R"({"mcpServers":{"a":{"command":"c"}}})");
  ASSERT_EQ(::chmod((home_.path() + "/locked.json").c_str(), 0), 0);
  EXPECT_TRUE(Discover({"~/locked.json"}).empty());
  EXPECT_EQ(sink_->Find("agent: discovery: skipping file")->level, base::LogLevel::kWarn);
}

}  // namespace
}  // namespace orvel::agent
