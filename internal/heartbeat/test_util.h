// Test helpers: a collector on loopback, and a fixture with a database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/desktopsettings/settings.h"
#include "internal/heartbeat/heartbeat.h"
#include "internal/httpserver/test_util.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::heartbeat::testing {

// A collector on loopback that keeps every request it is sent.
class Collector {
 public:
  explicit Collector(int status = 200)
      : server_([this, status](httpserver::Request& req, httpserver::Response& res) {
          std::lock_guard lock(mu_);
          requests_.push_back({req.method, req.path, std::string(req.headers.Get("Content-Type")), req.body});
          res.status = status;
        }) {}

  struct Seen {
    std::string method, path, content_type, body;
  };
  std::vector<Seen> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string url() const { return server_.url("/v1/heartbeat"); }

 private:
  std::mutex mu_;
  std::vector<Seen> requests_;
  httpserver::testing::TestServer server_;
};

// A migrated database, a manual clock at 2026-05-06T23:59:59Z and a log
// capture at info level.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = sqlite::testing::OpenMigratedDB(dir_); }
  sqlite::Handle* db() { return &db_->Pool(); }
  void Put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(desktopsettings::Set(base::Context(), db(), key, value).ok());
  }
  std::optional<std::string> Stored(std::string_view key) {
    auto v = desktopsettings::Get(base::Context(), db(), key);
    if (!v.ok()) return std::nullopt;
    return *v;
  }
  Config Cfg(std::string endpoint) {
    return {.endpoint = std::move(endpoint),
            .version = "0.1.9-desktop",
            .clock = &clock_,
            .logger = base::Logger(log_, base::LogLevel::kInfo)};
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  base::ManualClock clock_{base::Time::FromCivil(2026, 5, 6, 23, 59, 59)};
  std::shared_ptr<base::CapturingSink> log_ = std::make_shared<base::CapturingSink>();
};

}  // namespace orvel::heartbeat::testing
