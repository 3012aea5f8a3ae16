/*
 * Tests the daemon's command line and its service wiring: the usage text and parsing from
 * AddFlags, the name, service and exit codes of DesktopProgram, DefaultDBPath under ProgramData,
 * and what CheckFlags refuses. Each case builds a fresh DaemonOpts and FlagSet, parses, then
 * passes the flag set's leftover arguments to CheckFlags and matches its message exactly.
 */
#include "cmd/orvel-desktop/flags.h"

#include <gtest/gtest.h>

#include "cmd/orvel-desktop/entry.h"

namespace orvel::desktop {
namespace {

TEST(FlagsTest, TheThreeFlagsWithTheirDefaultsAndHelpTexts) {
  DaemonOpts opts;
  base::FlagSet flags("orvel-desktop");
  AddFlags(flags, opts);
  EXPECT_EQ(flags.Usage(),
            "Usage of orvel-desktop:\n"
            "  -db string\n"
            "    \tSQLite database file path (default: OS-appropriate user data dir)\n"
            "  -grpc string\n"
            "    \tgRPC listen address for the Pellaris daemon to connect to (default \"127.0.0.1:9090\")\n"
            "  -http string\n"
            "    \tHTTP listen address (Console + REST API) (default \"127.0.0.1:3000\")\n");
  // Single and double dashes, a separate value and an attached "=value" all reach the same fields.
  const std::vector<std::string> args = {"--db=x.db", "-http", ":1", "-grpc=h:2"};
  ASSERT_TRUE(flags.Parse(args).ok());
  EXPECT_EQ(opts.db_path, "x.db");
  EXPECT_EQ(opts.http_addr, ":1");
  EXPECT_EQ(opts.grpc_addr, "h:2");
}

TEST(FlagsTest, AServiceDaemonThatEndsByItselfStopsWithItsOwnCode) {
  const winservice::Program program = DesktopProgram();
  EXPECT_EQ(program.name, "orvel-desktop");
  EXPECT_EQ(program.service, "OrvelPellaris");
  auto sink = std::make_shared<base::CapturingSink>();
  const base::Logger log(sink);
  // A default-constructed status is ok, so it ends the service with 0 and logs nothing.
  EXPECT_EQ(program.on_return({}, log), 0u);
  EXPECT_TRUE(sink->records().empty());
  // A failed status gives 1, and its error text is logged unchanged under the field "error" at
  // error level.
  EXPECT_EQ(program.on_return(base::Error::New("http listener: listen 127.0.0.1:3000: Address already in use"), log),
            1u);
  auto exited = sink->Find("orvel-desktop: daemon exited under SCM");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->level, base::LogLevel::kError);
  EXPECT_EQ(exited->Find("error")->Text(), "http listener: listen 127.0.0.1:3000: Address already in use");
}

TEST(FlagsTest, TheDefaultDatabaseIsUnderProgramData) {
  // ProgramData comes from the given map rather than the real environment, and "Orvel Pellaris" is
  // put between it and orvel.db.
  EXPECT_EQ(DefaultDBPath(base::MapEnv({{"ProgramData", "/pd"}})), "/pd/Orvel Pellaris/orvel.db");
}

// What the command line may hold: flags alone, each address host:port with
// a port of 0 to 65535.
TEST(FlagsTest, StrayArgumentsAndMalformedAddressesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: accepted
  };
  // Everything after "--" is left over, so a trailing "--" passes but "-- -db" makes "-db" stray.
  // "/data/.orvel.db" passes because only a last part of "", "." or ".." is refused; for "/",
  // rfind gives 0 and the last part is empty.
  const Case cases[] = {
      {{}, ""},
      {{"-http", ":0", "-grpc", "[::1]:65535"}, ""},
      {{"-http", "localhost:3000", "--"}, ""},
      {{"other.db"}, R"(argument "other.db" is not a flag (the database is given with -db))"},
      {{"-db", "a.db", "b.db"}, R"(argument "b.db" is not a flag (the database is given with -db))"},
      {{"--", "-db"}, R"(argument "-db" is not a flag (the database is given with -db))"},
      {{"-db", "orvel.db"}, ""},
      {{"-db", "/data/.orvel.db"}, ""},
      {{"-db", "/data/"}, R"(-db "/data/": names a folder, not the database's file)"},
      {{"-db", "/data/."}, R"(-db "/data/.": names a folder, not the database's file)"},
      {{"-db", "data/.."}, R"(-db "data/..": names a folder, not the database's file)"},
      {{"-db", ".."}, R"(-db "..": names a folder, not the database's file)"},
      {{"-db", "/"}, R"(-db "/": names a folder, not the database's file)"},
      {{"-http", "127.0.0.1:84536"}, R"(-http "127.0.0.1:84536": port 84536 is out of range (0 to 65535))"},
      {{"-grpc", "127.0.0.1:99999"}, R"(-grpc "127.0.0.1:99999": port 99999 is out of range (0 to 65535))"},
      {{"-grpc", "127.0.0.1:grpc"}, R"(-grpc "127.0.0.1:grpc": port "grpc" is not a number)"},
      {{"-http", "127.0.0.1:"}, R"(-http "127.0.0.1:": missing port)"},
      {{"-http", ""}, R"(-http "": missing port)"},
      {{"-grpc", "::1:9090"}, R"(-grpc "::1:9090": too many colons (an IPv6 address goes in brackets: "[::1]:80"))"},
      {{"-http", "a b:1"}, R"(-http "a b:1": host "a b" is not an IP address or a host name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    DaemonOpts opts;
    base::FlagSet flags("orvel-desktop");
    AddFlags(flags, opts);
    // Parse must succeed in every case, so each message below comes from CheckFlags, not the flag
    // set.
    ASSERT_TRUE(flags.Parse(c.args).ok());
    // Args() holds what the flags left, the `rest` that CheckFlags refuses unless empty.
    auto st = CheckFlags(opts, flags.Args());
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace orvel::desktop
