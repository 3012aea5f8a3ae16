/*
 * Tests the reader of agent configuration files and the discoverer built on it. ParseConfigFile is
 * given text, a base name and a source string; the base name picks the shape, either flat or with
 * projects. The tests compare the whole list of entries it returns, or its error message byte for
 * byte, including bounds on kept bytes reported through an optional list of oversized names.
 * ReadConfigShape is driven by a reader callback under a context, and ExpandHome by a table. The
 * Discoverer tests write files under a temporary home, read them through NewDiscoverer with a
 * capturing debug-level sink, and carry a SkippedFiles across passes to check which skips warn and
 * which only log at debug level.
 */
#include "internal/agent/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/config_json.h"
#include "internal/base/json.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::agent {
namespace {

using sqlite::testing::TempDir;
using Entries = std::vector<ServerEntry>;

// Expected entry for a command-launched server; the designated initializers must follow the member
// order of ServerEntry, and env defaults to empty.
ServerEntry Stdio(std::string name, std::vector<std::string> command, std::string source,
                  std::map<std::string, std::string> env = {}) {
  return {.name = std::move(name),
          .command = std::move(command),
          .transport = "stdio",
          .env = std::move(env),
          .source_file = std::move(source)};
}
// Expected entry for a server reached by url: no command and no env.
ServerEntry Http(std::string name, std::string url, std::string source) {
  return {.name = std::move(name), .url = std::move(url), .transport = "http", .source_file = std::move(source)};
}
// Expected entry with only a name and source, as a null or all-null server declaration reads.
ServerEntry Bare(std::string name, std::string source) {
  return {.name = std::move(name), .source_file = std::move(source)};
}

TEST(ParseConfigFileTest, ShapesAndEntries) {
  // The base name alone selects the shape; every expected entry carries "S" because the third
  // argument comes back as source_file.
  struct Case {
    const char* name;
    const char* base_name;
    const char* text;
    Entries want;
  };
  // The cases show these rules: url drops command and args; member names fold case, but an exact
  // name beats a folded one; nulls become empty values; only the exact base names ".claude.json"
  // and "claude.json" read projects, with top-level servers before each project's servers in file
  // order.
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
    // Names the failing case in the assertion output.
    SCOPED_TRACE(c.name);
    auto got = ParseConfigFile(c.base_name, c.text, "S");
    // ASSERT rather than EXPECT, so *got is never read from an error result.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compares the whole vector, so order, transport, env and source all count.
    EXPECT_EQ(*got, c.want);
  }
}

// Each message names the innermost field and the JSON type found, never a value such as the secret
// strings in these texts; the prefix follows the base name.
TEST(ParseConfigFileTest, MalformedFilesFailWithoutShowingValues) {
  struct Case {
    const char* base_name;
    const char* text;
    const char* want;
  };
  // A string where a server object belongs is reported against mcpServers. A bad element of args
  // or env is reported with the element type (string), while a wrong container is reported with
  // []string or map[string]string.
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
  // The text is the trace here because these cases carry no names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseConfigFile(c.base_name, c.text, "S");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A million levels of nesting under an ignored member are accepted, and the server after them is
// still found.
TEST(ParseConfigFileTest, DeepNestingOutsideTheShapeIsCheap) {
  // A million nested arrays under an ignored member: read, checked, dropped.
  std::string text = R"({"history":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') +
                     R"(,"mcpServers":{"a":{"command":"c"}}})";
  auto got = ParseConfigFile("mcp.json", text, "S");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Entries{Stdio("a", {"c"}, "S")});
}

// Malformed text is refused with the words of the common JSON reader, byte
// for byte, whatever the reader of configuration files keeps of it.
TEST(ParseConfigFileTest, MalformedTextFailsAsTheJSONReaderSaysIt) {
  // Every text is malformed to base::ParseJson, some only inside members the config reader
  // otherwise skips, such as "history", so skipped content is still checked.
  const char* const texts[] = {
      "{",
      "{\"mcpServers\":",
      "[1,]",
      "{\"a\":}",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{\"a\":1 \"b\":2}",
      "{} x",
      "{}}",
      "tru",
      "nul",
      "truex",
      "01",
      "1.",
      "1.e5",
      "-",
      "-x",
      "1e",
      "1e+",
      "[\"\\q\"]",
      "[\"\\u12G4\"]",
      "\"\\",
      "\"abc",
      "[\"a\x01b\"]",
      "{\"history\":[\"a\nb\"],\"mcpServers\":{}}",
      "{\"mcpServers\":{\"a\":{\"command\":\"c\t\"}}}",
      "{\"history\":[[[{}]]}",
      "{\"history\":{\"a\":[}],\"mcpServers\":{}}",
      "{\"mcpServers\":{\"a\":{\"args\":[\"x\" \"y\"]}}}",
      "{'a':1}",
      "   ",
      "{\"a\":1}\x80",
  };
  for (const char* text : texts) {
    // Quoted so control bytes and non-UTF-8 bytes print readably.
    SCOPED_TRACE(base::Quote(text));
    // The expected wording comes from the common reader at run time, so the test tracks its
    // messages instead of copying them.
    auto want = base::ParseJson(text);
    // Guards the premise that the text is really malformed.
    ASSERT_FALSE(want.ok());
    auto got = ParseConfigFile("mcp.json", text, "S");
    ASSERT_FALSE(got.ok());
    // The only difference allowed is the "parse cursor mcp: " prefix.
    EXPECT_EQ(got.error().message(), "parse cursor mcp: " + want.error().message());
  }
}

// What the reader reads beyond the common JSON reader: a byte-order mark
// before the text; a number too large for a double where no number is
// read; an escaped half of a surrogate pair, as U+FFFD. Text in UTF-16 is
// named as such.
TEST(ParseConfigFileTest, ByteOrderMarksEncodingsAndOddValues) {
  using namespace std::string_literals;
  const std::string servers = R"({"mcpServers":{"a":{"command":"c"}}})";
  // UTF-16LE with its mark: FF FE, then each ASCII byte followed by a zero byte.
  std::string utf16le = "\xFF\xFE";
  for (char c : servers) utf16le += std::string{c, '\0'};
  // UTF-16BE with no mark: a zero byte before each ASCII byte, so detection cannot rest on the
  // mark alone.
  std::string utf16be;
  for (char c : servers) utf16be += std::string{'\0', c};
  // An empty want_error means the case must succeed with want.
  struct Case {
    const char* name;
    std::string text;
    std::string want_error;
    Entries want;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + servers, "", {Stdio("a", {"c"}, "S")}},
      {"byte-order mark and no value", "\xEF\xBB\xBF", "parse cursor mcp: unexpected end of JSON input", {}},
      {"UTF-16 with its mark", utf16le, "parse cursor mcp: UTF-16 text (JSON files are read as UTF-8)", {}},
      {"UTF-16 without", utf16be, "parse cursor mcp: UTF-16 text (JSON files are read as UTF-8)", {}},
      {"a number beyond a double, unread",
       R"({"numStartups":1e999,"mcpServers":{"a":{"command":"c"}}})",
       "",
       {Stdio("a", {"c"}, "S")}},
      {"halves of surrogate pairs",
       R"({"mcpServers":{"a":{"command":"\ud83d\ude00\ud83dx\ude00","args":["\ud83d\u0041"]}}})",
       "",
       {Stdio("a", {"\U0001F600\uFFFDx\uFFFD", "\uFFFDA"}, "S")}},
      {"bytes that are not UTF-8",
       "{\"mcpServers\":{\"r\xe9\":{\"command\":\"caf\xe9\"}}}",
       "",
       {Stdio("r\uFFFD", {"caf\uFFFD"}, "S")}},
      {"escapes",
       R"({"mcpServers":{"a\"b":{"command":"\\\/\b\f\n\r\t\u00e9\u0000"}}})",
       "",
       {Stdio("a\"b", {"\\/\b\f\n\r\t\u00e9\0"s}, "S")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfigFile("mcp.json", c.text, "S");
    // Error cases stop here, leaving *got untouched.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A long string costs nothing where it is not kept; a server whose
// declaration is over the bound is left out by name, the others kept; a
// file keeping more than its bound is refused.
TEST(ParseConfigFileTest, LongValuesAreBounded) {
  // A single value of the full server bound, so any server holding it is over the bound once its
  // name and member names are counted.
  const std::string long_text(kMaxServerBytes, 'x');
  // A small server that every case still expects, so one oversized neighbour leaves the rest of
  // the file kept.
  const std::string ok = R"("ok":{"command":"c"})";
  // A project path as long as a kept one may be, and what shows of it.
  const std::string path = "/" + std::string(kMaxServerBytes - 1, 'p');
  // Oversized names are reported cut to kMaxShownNameBytes.
  const std::string shown_path = path.substr(0, kMaxShownNameBytes);
  // Builds `"at":{"mcpServers":{servers}}` for one project.
  const auto project = [](const std::string& at, const std::string& servers) {
    return R"(")" + at + R"(":{"mcpServers":{)" + servers + "}}";
  };
  // Within the bound: the name "a" and the member name "command", each with
  // its cost, and the text.
  const std::string longest(kMaxServerBytes - 2 * kKeptValueCost - 1 - 7, 'y');
  // 2000 empty strings make only 6000 bytes of text, yet "big" is expected oversized, so each kept
  // value is charged more than its bytes.
  std::string short_args;
  for (int i = 0; i < 2000; ++i) short_args += R"("",)";
  // want_oversized is what the fourth argument of ParseConfigFile collects.
  struct Case {
    const char* name;
    std::string text;
    Entries want;
    std::vector<std::string> want_oversized;
  };
  // Long content in ignored members reports nothing. A path exactly the bound long is kept as a
  // project ("one" survives). Longer paths drop their servers and are reported as shown_path, once
  // in each case. A long path with no servers reports nothing.
  const Case cases[] = {
      {"a long string in another member",
       R"({"history":[")" + std::string(size_t{8} << 20, 'h') + R"("],"mcpServers":{)" + ok + "}}",
       {Stdio("ok", {"c"}, "S")},
       {}},
      {"a long member name elsewhere",
       R"({")" + std::string(size_t{8} << 20, 'k') + R"(":1,"mcpServers":{)" + ok + "}}",
       {Stdio("ok", {"c"}, "S")},
       {}},
      {"a long command",
       R"({"mcpServers":{"big":{"command":")" + long_text + R"("},)" + ok + "}}",
       {Stdio("ok", {"c"}, "S")},
       {"big"}},
      {"a long argument in a project",
       R"({"projects":{"/w":{"mcpServers":{"big":{"command":"c","args":["a",")" + long_text + R"("]},)" + ok + "}}}}",
       {Stdio("ok", {"c"}, "S")},
       {"big"}},
      {"many short arguments",
       R"({"mcpServers":{"big":{"command":"c","args":[)" + short_args + R"("x"]},)" + ok + "}}",
       {Stdio("ok", {"c"}, "S")},
       {"big"}},
      {"a long environment value",
       R"({"mcpServers":{"big":{"command":"c","env":{"KEY":")" + long_text + R"("}},)" + ok + "}}",
       {Stdio("ok", {"c"}, "S")},
       {"big"}},
      {"a long name, shown cut",
       R"({"mcpServers":{")" + long_text + R"(":{"url":"u"},)" + ok + "}}",
       {Stdio("ok", {"c"}, "S")},
       {std::string(kMaxShownNameBytes, 'x')}},
      {"a server just within its bound",
       R"({"mcpServers":{"a":{"command":")" + longest + R"("}}})",
       {Stdio("a", {longest}, "S")},
       {}},
      {"one byte more", R"({"mcpServers":{"a":{"command":")" + longest + R"(y"}}})", {}, {"a"}},
      // Paths longer than that are left out: they neither stand for each
      // other nor for a project of the path they begin with.
      {"two long project paths alike in their first 64 KiB",
       R"({"mcpServers":{)" + ok + R"(},"projects":{)" + project(path + "/a", R"("one":{"command":"1"})") + "," +
           project(path + "/b", R"("two":{"command":"2"})") + "}}",
       {Stdio("ok", {"c"}, "S")},
       {shown_path}},
      {"a project of the path a long one begins with",
       R"({"projects":{)" + project(path, R"("one":{"command":"1"})") + "," +
           project(path + "/b", R"("two":{"command":"2"})") + "}}",
       {Stdio("one", {"1"}, "S")},
       {shown_path}},
      {"a long project path, then the path it begins with as a project with no server",
       R"({"projects":{)" + project(path + "/b", R"("two":{"command":"2"})") + "," + project(path, "") + "}}",
       {},
       {shown_path}},
      {"a long project path with no server", R"({"projects":{)" + project(path + "/b", "") + "}}", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> oversized;
    // Every case uses the project shape, so the project-path cases apply; the flat cases read the
    // same way for top-level servers.
    auto got = ParseConfigFile(".claude.json", c.text, "S", &oversized);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(oversized, c.want_oversized);
  }

  // Each command is half the server bound, so every server fits alone. The loop runs while i *
  // command.size() <= kMaxKeptBytes, so it writes kMaxKeptBytes / command.size() + 1 servers and
  // their commands alone pass kMaxKeptBytes.
  std::string many = R"({"mcpServers":{)";
  const std::string command(kMaxServerBytes / 2, 'c');
  for (size_t i = 0; i * command.size() <= kMaxKeptBytes; ++i) {
    many += R"("s)" + std::to_string(i) + R"(":{"command":")" + command + R"("},)";
  }
  many += ok + "}}";
  // Going past the total bound refuses the whole file, rather than listing names as oversized.
  auto refused = ParseConfigFile("mcp.json", many, "S");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "parse cursor mcp: declares more than 4 MiB of servers");
}

// The reader asks the context before each piece of the text, so a stop
// ends a long read within one piece; the context's error comes back as it
// is.
TEST(ReadConfigShapeTest, StopsWithinAPieceOnceTheContextEnds) {
  // A cancellable child of the background context, so the callback can end it mid-read.
  const base::Context ctx = base::Context::WithCancel(base::Context());
  // A short array, 100,000 spaces, then a closing value and a comma.
  const std::string piece = R"(["x",)" + std::string(100'000, ' ') + "\"y\"],";
  size_t reads = 0;
  // Each call copies from the start of piece again rather than continuing, and always reports
  // bytes, so the source never ends of itself.
  const base::JsonReader endless = [&](std::span<char> buf) -> base::Result<size_t> {
    // Cancels during the third call, after that piece has been handed over.
    if (++reads == 3) ctx.Cancel();
    const size_t n = std::min(buf.size(), piece.size());
    std::copy_n(piece.data(), n, buf.data());
    return n;
  };
  auto got = ReadConfigShape(false, endless, ctx);
  ASSERT_FALSE(got.ok());
  // The context's own error comes back unwrapped, with no parse prefix.
  EXPECT_EQ(got.error().message(), ctx.Err().message());
  // Exactly three calls: the context is checked before each further read, so no fourth piece is
  // asked for.
  EXPECT_EQ(reads, 3u);
}

// Only a leading "~/" expands. The result is normalized, so "//", ".." and a trailing slash on
// home go away, and "~/" alone gives home itself. Bare "~", "~\\", "~user", absolute and relative
// paths, and any path when home is empty, come back unchanged.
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

// A temporary directory stands as HOME, and every log record goes to a capturing sink at debug
// level.
class DiscovererTest : public ::testing::Test {
 protected:
  // Paths are relative to the home, with parent directories made first.
  void Write(const std::string& rel, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(home_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  base::EnvLookup Env() const { return base::MapEnv({{"HOME", home_.path()}}); }
  // A new discoverer on each call, so anything remembered between passes lives only in the
  // SkippedFiles passed in.
  std::vector<ServerEntry> Discover(const std::vector<std::string>& paths, SkippedFiles* skipped = nullptr,
                                    size_t max_file_bytes = kMaxConfigFileBytes) {
    return NewDiscoverer(paths, base::Logger(sink_, base::LogLevel::kDebug), Env(), max_file_bytes)
        .Discover(base::Context(), skipped);
  }

  TempDir home_;
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
};

TEST_F(DiscovererTest, ReadsEveryFileInOrderAndSkipsTheBadOnes) {
  const std::string h = home_.path();
  // The token must reach the entry yet never the log, which is checked below.
  Write(".cursor/mcp.json",
        R"({"mcpServers":{"github":{"command":"npx","args":["gh"],"env":{"GITHUB_TOKEN":"ghp_SECRET"}}}})");
  // The same server name in a second file is kept as a separate entry.
  Write(
      ".claude.json",
      R"({"mcpServers":{"github":{"url":"https://gh/mcp"}},"projects":{"/w":{"mcpServers":{"fs":{"command":"fs"}}}}})");
  // The comment makes this text invalid JSON, so the file is skipped.
  Write(".config/Code/User/settings.json", "{ // comments are not JSON\n \"mcpServers\": {} }");
  // The wrong env shape makes this file fail, and its secret value must not show in the warning.
  Write("broken.json", R"({"mcpServers":{"a":{"env":{"API_KEY":["sk-live-SECRET"]}}}})");
  constexpr size_t kMax = 1 << 20;  // the bound, made small
  // One byte over the small bound, all spaces, so only its size can refuse it.
  Write("huge.json", std::string(kMax + 1, ' '));
  // A directory and a FIFO are not regular files; opening the FIFO for reading would block with no
  // writer, so the pass ending at all shows it is refused without that.
  std::filesystem::create_directories(h + "/dir.json");
  ASSERT_EQ(::mkfifo((h + "/fifo.json").c_str(), 0600), 0);

  // Results follow this list's order; missing and bad files in between leave no gap.
  auto got = Discover({"~/.cursor/mcp.json", "~/missing.json", "~/broken.json", "~/.claude.json", "~/huge.json",
                       "~/dir.json", "~/fifo.json", "~/.config/Code/User/settings.json"},
                      nullptr, kMax);
  EXPECT_EQ(got,
            (Entries{Stdio("github", {"npx", "gh"}, h + "/.cursor/mcp.json", {{"GITHUB_TOKEN", "ghp_SECRET"}}),
                     Http("github", "https://gh/mcp", h + "/.claude.json"), Stdio("fs", {"fs"}, h + "/.claude.json")}));

  // A missing file is the usual case: a debug line. Every other skip warns.
  std::map<std::string, base::LogLevel> levels;
  // Every record is a skip; readable files log nothing.
  for (const auto& r : sink_->records()) {
    EXPECT_EQ(r.message, "agent: discovery: skipping file");
    const std::string line = base::FormatLogLine(r);
    // Checks the formatted line, fields included, for the secret.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    // Keyed by the expanded path the record names.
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
  // Shared by every pass; it is what lets a repeat skip drop to debug level.
  SkippedFiles skipped;
  const auto skips = [&](base::LogLevel level) {
    size_t n = 0;
    for (const auto& r : sink_->records()) n += r.message == "agent: discovery: skipping file" && r.level == level;
    return n;
  };
  const auto warnings = [&] { return skips(base::LogLevel::kWarn); };
  // The missing file adds a debug skip on every pass.
  const std::vector<std::string> paths = {"~/.config/Code/User/settings.json", "~/missing.json"};
  struct Step {
    const char* name;
    std::function<void()> change;
    size_t want_warnings;
  };
  // Warnings are cumulative. The last step writes the same bad text as the edit before it, yet
  // warns again, so a good read in between clears the memory of the earlier skip.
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
    // The change happens before the pass it is meant to affect.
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
  // Small entries are appended until the text passes 16 MiB.
  std::string history = R"({"numStartups":3,"history":[)";
  const std::string entry = R"({"display":")" + std::string(1000, 'h') + R"(","pastedContents":{}},)";
  while (history.size() <= (size_t{16} << 20)) history += entry;
  // Projects come before the top-level servers in the text, yet the expected order puts "gh"
  // first: top level first whatever the order in the text.
  history += R"({}],"projects":{"/w":{"mcpServers":{"fs":{"command":"fs"}}}},"mcpServers":{"gh":{"url":"u"}}})";
  Write(".claude.json", history);
  const std::string h = home_.path();
  EXPECT_EQ(Discover({"~/.claude.json"}),
            (Entries{Http("gh", "u", h + "/.claude.json"), Stdio("fs", {"fs"}, h + "/.claude.json")}));
  // No skip record at all, neither for size nor otherwise.
  EXPECT_FALSE(sink_->Find("agent: discovery: skipping file").has_value());
}

// A server left out for its size is warned of once, like a file skipped
// whole; a pass whose context has ended reads nothing more and logs nothing.
TEST_F(DiscovererTest, AServerTooLongIsWarnedOfOnceAndAStoppedPassEnds) {
  const std::string h = home_.path();
  // A command exactly the server bound; with its name it is over.
  Write("mcp.json",
        R"({"mcpServers":{"big":{"command":")" + std::string(kMaxServerBytes, 'x') + R"("},"ok":{"command":"c"}}})");
  // Kept across both passes, so the second warning drops to debug level.
  SkippedFiles skipped;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Clearing makes Find see only this pass's records.
    sink_->Clear();
    EXPECT_EQ(Discover({"~/mcp.json"}, &skipped), (Entries{Stdio("ok", {"c"}, h + "/mcp.json")}));
    auto line = sink_->Find("agent: discovery: skipping servers");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, pass == 0 ? base::LogLevel::kWarn : base::LogLevel::kDebug);
    // The oversized value never shows in the line.
    EXPECT_EQ(base::FormatLogLine(*line).find("xxxx"), std::string::npos);
    EXPECT_EQ(line->Find("servers")->Text(), "1");
    EXPECT_EQ(line->Find("names")->Text(), "\"big\"");
    EXPECT_EQ(line->Find("error")->Text(), "declaration longer than 64 KiB");
  }

  sink_->Clear();
  const base::Context stopped = base::Context::WithCancel(base::Context());
  // Cancelled before the pass begins.
  stopped.Cancel();
  // Even the missing file logs nothing, so the context is checked before any file is touched.
  EXPECT_TRUE(NewDiscoverer({"~/mcp.json", "~/missing.json"}, base::Logger(sink_, base::LogLevel::kDebug), Env())
                  .Discover(stopped, &skipped)
                  .empty());
  EXPECT_TRUE(sink_->records().empty());
}

TEST_F(DiscovererTest, UnreadableFileIsSkipped) {
  // Root ignores permission bits, so mode 0 would not make the file unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Write("locked.json", R"({"mcpServers":{"a":{"command":"c"}}})");
  // Mode 0 makes opening the file fail for anyone but root.
  ASSERT_EQ(::chmod((home_.path() + "/locked.json").c_str(), 0), 0);
  EXPECT_TRUE(Discover({"~/locked.json"}).empty());
  // An unreadable file warns, unlike a missing one.
  EXPECT_EQ(sink_->Find("agent: discovery: skipping file")->level, base::LogLevel::kWarn);
}

}  // namespace
}  // namespace orvel::agent
