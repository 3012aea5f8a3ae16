#include "internal/storage/postgres/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "internal/storage/postgres/schema.h"
#include "internal/testservers/servers.h"

namespace orvel::postgres::testing {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kTemplate = "orvel_schema_template";

base::Context Timeout() { return base::Context::WithTimeout(base::Context(), std::chrono::seconds(60)); }

// The program's server and a pool on its maintenance database; the pool is
// declared last so that it closes before the server stops.
struct Shared {
  std::mutex mu;
  std::unique_ptr<testservers::PostgresServer> server;
  std::unique_ptr<DB> admin;
  bool template_ready = false;
  int64_t next = 0;
};

Shared& State() {
  static Shared shared;
  return shared;
}

// Closes the pool and stops the server once the tests have run (at exit
// would be too late: the pool's cancellation uses the library's statics).
class StopServer : public ::testing::Environment {
 public:
  void TearDown() override {
    Shared& s = State();
    std::lock_guard lock(s.mu);
    s.admin.reset();
    s.server.reset();
  }
};
[[maybe_unused]] ::testing::Environment* const kStopServer = ::testing::AddGlobalTestEnvironment(new StopServer);

std::string URLFor(const testservers::PostgresServer& server, std::string_view database) {
  const auto& o = server.options();
  return "postgres://" + o.user + ":" + o.password + "@127.0.0.1:" + std::to_string(server.port()) + "/" +
         std::string(database);
}

Result<std::unique_ptr<DB>> Open(const std::string& url) {
  return NewDB(Timeout(), {.url = url, .max_conns = 8, .min_conns = 0});
}

// Starts the server and opens the maintenance pool on first use.
base::Status EnsureServer(Shared& s) {
  if (s.admin) return {};
  if (!s.server) {
    auto server = testservers::PostgresServer::Start();
    if (!server.ok()) return server.error();
    s.server = std::move(*server);
  }
  auto admin = Open(URLFor(*s.server, "postgres"));
  if (!admin.ok()) return admin.error();
  s.admin = std::move(*admin);
  return {};
}

Result<std::string> CreateDatabase(Shared& s, std::string_view from_template) {
  const std::string name = "orvel_t" + std::to_string(::getpid()) + "_" + std::to_string(++s.next);
  // Names are ours (letters, digits, underscores): nothing from outside.
  std::string sql = "CREATE DATABASE " + name;
  if (!from_template.empty()) sql += " TEMPLATE " + std::string(from_template);
  if (auto r = s.admin->Pool().Exec(Timeout(), sql); !r.ok()) return Error::Wrap(r.error(), "create database");
  return name;
}

// Migrates the template database once; its pool is closed again, since a
// template must have no open connection while it is copied.
base::Status EnsureTemplate(Shared& s) {
  if (s.template_ready) return {};
  const std::string sql = "CREATE DATABASE " + std::string(kTemplate);
  if (auto r = s.admin->Pool().Exec(Timeout(), sql); !r.ok()) return Error::Wrap(r.error(), "create template");
  auto db = Open(URLFor(*s.server, kTemplate));
  if (!db.ok()) return db.error();
  if (auto st = ApplySchema(Timeout(), (*db)->Pool()); !st.ok()) return st;
  (*db)->Close();
  s.template_ready = true;
  return {};
}

Result<std::shared_ptr<DB>> NewDatabase(bool schema) {
  Shared& s = State();
  std::lock_guard lock(s.mu);
  if (auto st = EnsureServer(s); !st.ok()) return st.error();
  if (schema) {
    if (auto st = EnsureTemplate(s); !st.ok()) return st.error();
  }
  auto name = CreateDatabase(s, schema ? kTemplate : "");
  if (!name.ok()) return name.error();
  auto db = Open(URLFor(*s.server, *name));
  if (!db.ok()) return db.error();
  return std::shared_ptr<DB>(std::move(*db));
}

}  // namespace

Result<std::shared_ptr<DB>> NewSchemaDB() { return NewDatabase(true); }
Result<std::shared_ptr<DB>> NewEmptyDB() { return NewDatabase(false); }

Result<std::string> ServerURL(std::string_view database) {
  Shared& s = State();
  std::lock_guard lock(s.mu);
  if (auto st = EnsureServer(s); !st.ok()) return st.error();
  return URLFor(*s.server, database);
}

Result<QueryResult> Query(DB& db, std::string_view sql, const std::vector<Value>& params) {
  auto lease = db.Pool().Acquire(Timeout());
  if (!lease.ok()) return lease.error();
  return (*lease)->Exec(Timeout(), sql, params);
}

}  // namespace orvel::postgres::testing
