#include "internal/pellaris/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/storage/sqlite/test_support.h"

namespace orvel::pellaris {
namespace {

using sqlite::testing::TempDir;

class InventoryTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& text) {
    const auto p = std::filesystem::path(home_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // id -> transport, for comparing whole passes.
  std::map<std::string, std::string> Ids() const {
    std::map<std::string, std::string> out;
    for (const auto& a : inv_.List()) out[a->id] = a->transport;
    return out;
  }

  TempDir home_;
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
  Inventory inv_{base::Logger(sink_, base::LogLevel::kDebug), base::MapEnv({{"HOME", home_.path()}})};
};

TEST_F(InventoryTest, EntriesFromDiscovery) {
  Write(
      ".claude.json",
      R"({"mcpServers":{"fs":{"command":"fs","env":{"API_KEY":"sk-SECRET"}}},"projects":{"/p":{"mcpServers":{"fs":{"url":"http://x"}}}}})");
  Write(".cursor/mcp.json", R"({"mcpServers":{"fs":{"command":"fs2","args":["a"]}}})");
  ASSERT_TRUE(inv_.Discover(base::Context(), {"~/.cursor/mcp.json", "~/.claude.json"}).ok());

  const std::string claude = home_.path() + "/.claude.json";
  const std::string cursor = home_.path() + "/.cursor/mcp.json";
  // The same name in two files gives two entries; a project's server named
  // like a top-level one in the same file replaces it (added after it).
  EXPECT_EQ(Ids(), (std::map<std::string, std::string>{{"fs:" + claude, "http"}, {"fs:" + cursor, "stdio"}}));
  EXPECT_EQ(inv_.Count(), 2u);
  for (const auto& a : inv_.List()) {
    EXPECT_EQ(a->protocol, "mcp");
    EXPECT_EQ(a->process_id, 0);
    EXPECT_EQ(a->classification, "");
    EXPECT_EQ(a->config_path, a->source_file);
    if (a->source_file == cursor) {
      EXPECT_EQ(a->name, "fs");
      EXPECT_EQ(a->command, (std::vector<std::string>{"fs2", "a"}));
    }
  }

  // The logs name each server and its source, never its environment.
  EXPECT_EQ(sink_->Find("inventory: scanning for local agent configurations")->Find("paths")->Text(),
            "[~/.cursor/mcp.json ~/.claude.json]");
  EXPECT_EQ(sink_->Count("inventory: discovered agent"), 3u);
  for (const auto& r : sink_->records()) {
    EXPECT_EQ(base::FormatLogLine(r).find("SECRET"), std::string::npos) << base::FormatLogLine(r);
  }
}

TEST_F(InventoryTest, GrowsOnlyAndFollowsTheFiles) {
  Write("mcp.json", R"({"mcpServers":{"a":{"command":"c"},"b":{"url":"u"}}})");
  ASSERT_TRUE(inv_.Discover(base::Context(), {"~/mcp.json"}).ok());
  auto before = inv_.List();

  // "b" is removed and "a" changes: "b" stays, "a" is replaced whole, and a
  // reference taken before is unchanged.
  Write("mcp.json", R"({"mcpServers":{"a":{"url":"http://new"}}})");
  ASSERT_TRUE(inv_.Discover(base::Context(), {"~/mcp.json"}).ok());
  EXPECT_EQ(inv_.Count(), 2u);
  const std::string path = home_.path() + "/mcp.json";
  EXPECT_EQ(Ids(), (std::map<std::string, std::string>{{"a:" + path, "http"}, {"b:" + path, "http"}}));
  auto old_a = std::find_if(before.begin(), before.end(), [](const auto& a) { return a->name == "a"; });
  ASSERT_NE(old_a, before.end());
  EXPECT_EQ((*old_a)->transport, "stdio");

  // A file deleted between passes changes nothing either.
  std::filesystem::remove(path);
  ASSERT_TRUE(inv_.Discover(base::Context(), {"~/mcp.json"}).ok());
  EXPECT_EQ(inv_.Count(), 2u);
}

// The rescan every 30 s does not warn again of a file that stays bad as it
// was (VS Code's settings.json with comments).
TEST_F(InventoryTest, ABadFileIsWarnedOfOnceAcrossPasses) {
  Write(".config/Code/User/settings.json", "{ // comments\n }");
  for (int pass = 0; pass < 3; ++pass)
    ASSERT_TRUE(inv_.Discover(base::Context(), {"~/.config/Code/User/settings.json"}).ok());
  size_t warnings = 0;
  size_t skips = 0;
  for (const auto& r : sink_->records()) {
    if (r.message != "agent: discovery: skipping file") continue;
    ++skips;
    warnings += r.level == base::LogLevel::kWarn;
  }
  EXPECT_EQ(skips, 3u);
  EXPECT_EQ(warnings, 1u);
}

TEST_F(InventoryTest, EmptyPathListFails) {
  auto st = inv_.Discover(base::Context(), {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "inventory: no config paths provided");
  EXPECT_EQ(inv_.Count(), 0u);
}

}  // namespace
}  // namespace orvel::pellaris
