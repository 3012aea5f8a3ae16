/*
 * Tests FlagSet through a helper that registers "config" (empty default) and "addr" (non-empty
 * default) on a new set for each call. The tests cover the accepted forms, where parsing stops,
 * the error texts, the help spellings and the usage text.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

struct Parsed {
  std::string config;
  std::string addr = "127.0.0.1:9090";
  std::vector<std::string> rest;
};

// A new Parsed and FlagSet on each call, so every case starts from the registration defaults.
Result<Parsed> Parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("prog");
  flags.String("config", &p.config, "path to the config file");
  flags.String("addr", &p.addr, "listen address");
  // A failed Status becomes the Result's error, so error cases can read its message directly.
  if (auto st = flags.Parse(args); !st.ok()) return st.error();
  p.rest = flags.Args();
  return p;
}

TEST(FlagSetTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, addr;
    std::vector<std::string> rest = {};
  };
  // rest defaults to empty. It is non-empty only where parsing stops before the end. A trailing
  // "--" leaves nothing, and a repeated flag keeps its last value.
  const Case cases[] = {
      {{}, "", "127.0.0.1:9090"},
      {{"-config", "a.yaml"}, "a.yaml", "127.0.0.1:9090"},
      {{"--config", "a.yaml", "-addr=:1"}, "a.yaml", ":1"},
      {{"--config=a=b.yaml"}, "a=b.yaml", "127.0.0.1:9090"},
      {{"-config="}, "", "127.0.0.1:9090"},
      {{"-config", "-addr"}, "-addr", "127.0.0.1:9090"},
      // Parsing stops at the first argument that is not a flag.
      {{"-config", "x", "rest", "-addr", "y"}, "x", "127.0.0.1:9090", {"rest", "-addr", "y"}},
      {{"--", "-config", "x"}, "", "127.0.0.1:9090", {"-config", "x"}},
      {{"-config", "x", "--"}, "x", "127.0.0.1:9090"},
      {{"-", "-config", "x"}, "", "127.0.0.1:9090", {"-", "-config", "x"}},
      {{"-config", "a", "-config", "b"}, "b", "127.0.0.1:9090"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = Parse(c.args);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->config, c.config);
    EXPECT_EQ(got->addr, c.addr);
    EXPECT_EQ(got->rest, c.rest);
  }
}

TEST(FlagSetTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.args).error().message(), c.want);
  // "--h" is a help request too, since one or two dashes are read alike.
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    EXPECT_TRUE(Parse({help}).error().Is(ErrHelp())) << help;
  }
}

TEST(FlagSetTest, UsageShowsTheDefaultsNotTheParsedValues) {
  std::string config;
  std::string addr = "127.0.0.1:9090";
  FlagSet flags("orvel-x");
  flags.String("config", &config, "path to the config file");
  flags.String("addr", &addr, "listen address");
  ASSERT_TRUE(flags.Parse(std::vector<std::string>{"-addr", "x"}).ok());
  EXPECT_EQ(flags.Usage(),
            "Usage of orvel-x:\n"
            "  -addr string\n    \tlisten address (default \"127.0.0.1:9090\")\n"
            "  -config string\n    \tpath to the config file\n");
}

}  // namespace
}  // namespace orvel::base
