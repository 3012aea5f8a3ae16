#include "cmd/orvel-desktop/flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cmd/orvel-desktop/entry.h"
#include "internal/storage/sqlite/test_support.h"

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
  EXPECT_EQ(program.on_return({}, log), 0u);
  EXPECT_TRUE(sink->records().empty());
  EXPECT_EQ(program.on_return(base::Error::New("http listener: listen 127.0.0.1:3000: Address already in use"), log),
            1u);
  auto exited = sink->Find("orvel-desktop: daemon exited under SCM");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->level, base::LogLevel::kError);
  EXPECT_EQ(exited->Find("error")->Text(), "http listener: listen 127.0.0.1:3000: Address already in use");
}

TEST(FlagsTest, DatabaseFolderIsMadeForTheDefaultAndGivenPaths) {
  sqlite::testing::TempDir dir;
  const auto env = base::MapEnv({{"ProgramData", dir.File("pd")}});
  EXPECT_EQ(DefaultDBPath(env), dir.File("pd/Orvel Pellaris/orvel.db"));

  DaemonOpts opts;
  ASSERT_TRUE(PrepareDBPath(opts, env).ok());
  EXPECT_EQ(opts.db_path, dir.File("pd/Orvel Pellaris/orvel.db"));
  struct stat st;
  ASSERT_EQ(::stat(dir.File("pd/Orvel Pellaris").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "the owner's alone";

  opts.db_path = dir.File("given/deep/d.db");
  ASSERT_TRUE(PrepareDBPath(opts, env).ok());
  EXPECT_EQ(opts.db_path, dir.File("given/deep/d.db")) << "a given path is kept";
  EXPECT_EQ(::stat(dir.File("given/deep").c_str(), &st), 0);

  opts.db_path = "orvel.db";  // the working folder, which exists
  EXPECT_TRUE(PrepareDBPath(opts, env).ok());

  std::ofstream(dir.File("file")) << "x";
  opts.db_path = dir.File("file/orvel.db");
  auto failed = PrepareDBPath(opts, env);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "create db dir: mkdir " + dir.File("file") + ": Not a directory");
}

}  // namespace
}  // namespace orvel::desktop
