// The same records through the daemon's SQLite recorder and the server
// database's PostgreSQL recorder, side by side: what the SQLite file keeps,
// the server database keeps too, saying the same; only an identifier its
// uuid columns cannot hold is refused, by name.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/events/pg_recorder.h"
#include "internal/events/sqlite_recorder.h"
#include "internal/events/test_util.h"
#include "internal/storage/postgres/test_util.h"
#include "internal/storage/postgres/values.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::events {
namespace {

using testing::kServer;
using testing::kSession;
using testing::kTenant;
using testing::Timeout;

// The agent that owns every seeded session and acts in the localhost audit case; both databases'
// agents tables take it as it stands.
constexpr const char* kAgent = "6f1c2a3b-0000-4000-8000-000000000003";
// A session the daemon's file holds under an identifier that is not a UUID.
constexpr const char* kTextSession = "sess-ext-1";

// One column of the record's row: how each database gives it, and whether
// it is compared as text or as JSON.
struct Column {
  // kText compares the server's text with the SQLite text as the server can hold it; kJson
  // compares the same JSON value; kTextList compares a JSON list in the file with a text[] the
  // server turns into jsonb.
  enum Kind { kText, kJson, kTextList };
  std::string sqlite;  // an expression over the SQLite row
  std::string pg;      // the same over the PostgreSQL row (jsonb for kJson and kTextList)
  Kind kind = kText;
};

// One record written through both recorders, the table its row lands in, and the columns compared
// between the two rows.
struct Case {
  std::string name;
  // Writes the record through whichever recorder it is given, so the same call runs once against
  // each database.
  std::function<base::Status(Recorder&)> record;
  std::string table;
  std::vector<Column> columns;
  // Non-empty: the server database refuses the record with this error,
  // which names the identifier; the SQLite file keeps it.
  std::string refused = {};
  // Non-empty: an address the inet column does not take, kept in the
  // server database's payload under this member instead.
  std::string address_in_payload = {};
};

// A column as the server database gives it: its text, and for a JSON
// column its jsonb type and, when a string, the string's value.
struct PGColumn {
  // text is the column cast to text; type is jsonb_typeof, NULL for a kText column; string is the
  // #>> '{}' extraction, which is the unquoted value for a JSON string and NULL for kText.
  std::optional<std::string> text, type, string;
};

// Each test gets a fresh migrated SQLite file in a temporary directory and a fresh PostgreSQL
// schema, both seeded with one tenant, agent, session and server, plus one recorder over each
// database, and both recorders share one manual clock.
class BothPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lite_ = sqlite::testing::OpenMigratedDB(dir_);
    ASSERT_NE(lite_, nullptr);
    // Only the SQLite file is seeded with the session kTextSession; the server database gets
    // kSession alone.
    auto st = lite_->Pool().ExecScript(
        base::Context(),
        std::string("INSERT INTO tenants (id, name, slug) VALUES ('") + kTenant + "', 't', 't');" +
            "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('" + kAgent + "', '" + kTenant +
            "', 'a', 'agent');" + "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('" + kSession +
            "', '" + kTenant + "', '" + kAgent + "', 'e1'), ('" + kTextSession + "', '" + kTenant + "', '" + kAgent +
            "', 'e2');" + "INSERT INTO mcp_servers (id, tenant_id) VALUES ('" + kServer + "', '" + kTenant + "');");
    ASSERT_TRUE(st.ok()) << st.error().message();

    auto db = postgres::testing::NewSchemaDB();
    ASSERT_TRUE(db.ok()) << db.error().message();
    pg_ = *db;
    PG("INSERT INTO tenants (id, name, slug) VALUES ($1, 't', 't')", {kTenant});
    PG("INSERT INTO agents (id, tenant_id, name, kind) VALUES ($1, $2, 'a', 'agent')", {kAgent, kTenant});
    PG("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ($1, $2, $3, 'e1')",
       {kSession, kTenant, kAgent});
    // The server's mcp_servers insert gives a name, which the SQLite insert leaves out.
    PG("INSERT INTO mcp_servers (id, tenant_id, name) VALUES ($1, $2, 's')", {kServer, kTenant});

    // Both recorders read clock_, which nothing in these tests advances, so any time either one
    // takes from it is the same.
    lite_recorder_ = NewSQLiteRecorder(lite_->Pool(), clock_);
    pg_recorder_ = NewPGRecorder(pg_->Pool(), clock_);
  }

  // Runs one statement on the server database; a failure is a non-fatal test failure that yields
  // no rows, so the test goes on and later comparisons report what differs.
  std::vector<postgres::Row> PG(const std::string& sql, const std::vector<postgres::Value>& params = {}) {
    auto res = postgres::testing::Query(*pg_, sql, params);
    EXPECT_TRUE(res.ok()) << sql << ": " << res.error().message();
    return res.ok() ? res->rows : std::vector<postgres::Row>{};
  }

  // Empties the three record tables in both databases before each case, so each case's row is the
  // only one there; the seeded tenants, agents, sessions and servers stay.
  void Clear() {
    for (const char* table : {"detections", "calls", "audit_events"}) {
      ASSERT_TRUE(lite_->Pool().Exec(base::Context(), std::string("DELETE FROM ") + table).ok());
      PG(std::string("DELETE FROM ") + table);
    }
  }

  // The one row of `table` in the SQLite file: each column's text, or none
  // for NULL.
  std::vector<std::optional<std::string>> LiteRow(const std::string& table, const std::vector<Column>& columns) {
    // Builds the select from each column's SQLite expression; Text("method") and Json("verdict")
    // give SELECT method, verdict FROM calls.
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i].sqlite;
    auto rows = lite_->Pool().Query(base::Context(), sql + " FROM " + table);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::optional<std::string>> out;
    // No row is a failure and returns an empty vector, which the callers' size checks then stop
    // on.
    if (!rows.ok() || !rows->Next()) {
      ADD_FAILURE() << "no row in the SQLite " << table;
      return out;
    }
    // OptText gives nullopt for NULL, so a NULL column is told apart from an empty string.
    for (size_t i = 0; i < columns.size(); ++i) out.push_back(rows->OptText(static_cast<int>(i)));
    // A second row would mean Clear or the recorder left more than this case's record.
    EXPECT_FALSE(rows->Next()) << "more than one row in the SQLite " << table;
    return out;
  }

  // The one row of `table` in the server database.
  std::vector<PGColumn> PGRow(const std::string& table, const std::vector<Column>& columns) {
    // Each column becomes three selected values; Json("verdict") gives verdict::text,
    // jsonb_typeof(verdict), (verdict) #>> '{}', and Text("method") gives method::text,
    // jsonb_typeof(NULL::jsonb), NULL.
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string& e = columns[i].pg;
      sql += (i ? ", " : "") + e + "::text, jsonb_typeof(" + (columns[i].kind == Column::kText ? "NULL::jsonb" : e) +
             "), " + (columns[i].kind == Column::kText ? "NULL" : "(" + e + ") #>> '{}'");
    }
    auto rows = PG(sql + " FROM " + table);
    std::vector<PGColumn> out;
    // Zero rows or more than one both fail here; a failed query has already been reported by PG.
    if (rows.size() != 1) {
      ADD_FAILURE() << rows.size() << " rows in the PostgreSQL " << table;
      return out;
    }
    // Column i's three values sit at 3i, 3i+1 and 3i+2, so the second column reads positions 3, 4
    // and 5.
    for (size_t i = 0; i < columns.size(); ++i) out.push_back({rows[0][3 * i], rows[0][3 * i + 1], rows[0][3 * i + 2]});
    return out;
  }

  // Declared before lite_, so the directory is destroyed after the database file opened in it.
  base::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> lite_;
  std::shared_ptr<postgres::DB> pg_;
  base::ManualClock clock_{base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 0)};
  std::unique_ptr<SQLiteRecorder> lite_recorder_;
  std::unique_ptr<PGRecorder> pg_recorder_;
};

// The server database's JSON says what the SQLite text says: the same JSON
// value, or, where jsonb could not hold it as it is, a string of its text.
// The text is compared as the server database can hold any text (a NUL or a
// byte that is not UTF-8 as U+FFFD).
void ExpectSameJson(const std::optional<std::string>& lite, const PGColumn& pg, const std::string& drop_member = "") {
  // Both NULL or both present; a NULL on both sides passes with nothing more to compare.
  ASSERT_EQ(lite.has_value(), pg.text.has_value());
  if (!lite) return;
  // The expected value is the SQLite text as the server database would hold it, so a NUL or a
  // non-UTF-8 byte is compared in its stored form.
  const std::string text = postgres::StorableText(*lite);
  auto want = base::ParseJson(text);
  // The server kept a JSON string while the mapped SQLite text is not a JSON string (not JSON at
  // all, or another JSON value): then that string must equal the whole text, as "{not json" is
  // expected back as the string "{not json".
  if (pg.type == "string" && !(want.ok() && want->is_string())) {
    EXPECT_EQ(pg.string, text);
    return;
  }
  ASSERT_TRUE(want.ok()) << text;
  auto got = base::ParseJson(*pg.text);
  ASSERT_TRUE(got.ok()) << *pg.text;
  // Removes the member the moved address was put under, so
  // {"event_kind":10,"ip_address":"localhost"} compares equal to the file's {"event_kind":10}.
  if (!drop_member.empty()) got->erase(drop_member);
  EXPECT_EQ(*got, *want) << "SQLite " << text << "\nPostgreSQL " << *pg.text;
}

// A column read by the same name in both databases.
Column Text(std::string name) { return {name, name, Column::kText}; }
Column Json(std::string name) { return {name, name, Column::kJson}; }

TEST_F(BothPathsTest, WhatTheFileKeepsTheServerDatabaseKeeps) {
  // Wraps a CallRecord as a Case::record that keeps only success or the error, dropping the
  // returned row identifier.
  const auto call = [](CallRecord r) {
    return [r](Recorder& rec) -> base::Status {
      auto id = rec.RecordCall(Timeout(), r);
      if (!id.ok()) return id.error();
      return {};
    };
  };
  const auto detection = [](DetectionRecord r) {
    return [r](Recorder& rec) -> base::Status {
      auto id = rec.RecordDetection(Timeout(), r);
      if (!id.ok()) return id.error();
      return {};
    };
  };
  // RecordAudit already returns a Status, so no conversion is needed.
  const auto audit = [](AuditRecord r) { return [r](Recorder& rec) { return rec.RecordAudit(Timeout(), r); }; };
  // Parses a JSON object literal into the map that detection evidence and audit payloads take; a
  // parse failure is flagged, with the literal shown.
  const auto payload = [](std::string_view json) {
    auto parsed = base::ParseJson(json);
    EXPECT_TRUE(parsed.ok()) << json;
    std::map<std::string, base::Json> m;
    for (auto& [k, v] : parsed->items()) m.emplace(k, v);
    return m;
  };
  // A deny verdict whose rule names hold a Latin-1 byte and an embedded NUL; the explicit length 8
  // keeps the bytes after the NUL.
  types::Verdict deny;
  deny.decision = "deny";
  deny.severity = "high";
  deny.matched_rules = {"rule-\xE9", std::string("rule\0two", 8)};
  deny.semantic_labels = {"exfil"};

  // Identifiers, times and durations are left out; only content the two paths could store
  // differently is compared.
  const std::vector<Column> call_columns = {Text("method"), Text("tool_name"), Json("request_payload"),
                                            Json("response_payload"), Json("verdict")};
  // rule_ids and semantic_labels are JSON text in the file and text[] on the server, turned into
  // jsonb with to_jsonb for the comparison.
  const std::vector<Column> detection_columns = {Text("severity"),
                                                 Text("decision"),
                                                 Json("evidence"),
                                                 {"rule_ids", "to_jsonb(rule_ids)", Column::kTextList},
                                                 {"semantic_labels", "to_jsonb(semantic_labels)", Column::kTextList}};
  // host(ip_address) gives the inet value's address without a prefix length, to match the SQLite
  // text.
  const std::vector<Column> audit_columns = {Text("action"),
                                             Text("actor_kind"),
                                             Text("resource_kind"),
                                             Json("payload"),
                                             {"ip_address", "host(ip_address)", Column::kText}};
  // For cases whose address the inet column does not take: the ip_address column is only checked
  // to be NULL on the server.
  const std::vector<Column> audit_moved_address = {
      Text("action"), Json("payload"), {"ip_address", "host(ip_address)", Column::kText}};

  // A case that fills the refused member expects the server to reject it with that message; one
  // that fills address_in_payload expects the address moved under that payload member; the rest
  // compare every listed column.
  const std::vector<Case> cases = {
      {"a tool call whose arguments hold \\u0000",
       call(
           {.session_id = kSession,
            .tenant_id = kTenant,
            .server_id = kServer,
            .method = "tools/call",
            .tool_name = "write_file",
            .request_payload =
                R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"write_file","arguments":{"data":"a\u0000b"}}})",
            .response_payload = R"({"result":{"content":[]}})",
            .verdict = deny}),
       "calls", call_columns},
      {"a tool call holding Latin-1 bytes",
       call({.session_id = kSession,
             .tenant_id = kTenant,
             .method = "tools/call",
             .tool_name = "read_file",
             .request_payload = "{\"params\":{\"name\":\"read_file\",\"arguments\":{\"path\":\"r\xE9sum\xE9.txt\"}}}",
             .response_payload = "caf\xE9 is not JSON"}),
       "calls", call_columns},
      {"payloads that are not JSON",
       call({.session_id = kSession,
             .tenant_id = kTenant,
             .method = "tools/list",
             .request_payload = "{not json",
             .response_payload = R"({"result":1} trailing)"}),
       "calls", call_columns},
      {"a number numeric cannot hold, and texts holding NUL",
       call({.session_id = kSession,
             .tenant_id = kTenant,
             .method = "tools/call",
             .tool_name = std::string("read\0file", 9),
             .request_payload = R"({"params":{"arguments":{"n":1e1001}}})"}),
       "calls", call_columns},
      {"a detection whose evidence and rules hold U+0000 and Latin-1",
       detection({.session_id = kSession,
                  .tenant_id = kTenant,
                  .server_id = kServer,
                  .verdict = deny,
                  .evidence = payload(R"({"payload":{"arguments":{"data":"a\u0000b"}}})")}),
       "detections", detection_columns},
      {"an audit entry from localhost",
       audit({.tenant_id = kTenant,
              .actor_id = kAgent,
              .actor_kind = "agent",
              .action = "event.publish",
              .resource_kind = "event",
              .payload = payload(R"({"event_kind":10})"),
              .ip_address = "localhost"}),
       "audit_events", audit_moved_address, "", "ip_address"},
      {"an audit entry from an address with a zone",
       audit({.tenant_id = kTenant,
              .action = "event.publish",
              .payload = payload(R"({"event_kind":0})"),
              .ip_address = "fe80::1%eth0"}),
       "audit_events", audit_moved_address, "", "ip_address"},
      {"an audit entry from an IP address, its texts and payload holding NUL and Latin-1",
       audit({.tenant_id = kTenant,
              .actor_kind = std::string("agent\0", 6),
              .action = "sensor.\xE9vent",
              .resource_kind = "process",
              .payload = payload(R"({"note":"a\u0000b","cmdline":"aider --file r\u00e9sum\u00e9.txt"})"),
              .ip_address = "10.1.2.3"}),
       "audit_events", audit_columns},
      {"a call in a session whose identifier is not a UUID",
       call({.session_id = kTextSession, .tenant_id = kTenant, .method = "tools/call"}),
       "calls",
       {Text("session_id")},
       R"(events: insert call: session_id "sess-ext-1" is not a UUID)"},
      {"a call whose own identifier is not a UUID",
       call({.id = "ev-1", .session_id = kSession, .tenant_id = kTenant, .method = "tools/call"}),
       "calls",
       {Text("id")},
       R"(events: insert call: id "ev-1" is not a UUID)"},
      {"a detection in a session whose identifier is not a UUID",
       detection({.session_id = kTextSession, .tenant_id = kTenant, .verdict = deny}),
       "detections",
       {Text("session_id")},
       R"(events: insert detection: session_id "sess-ext-1" is not a UUID)"},
  };

  // Each case starts from empty tables and writes to SQLite first, which must accept every case,
  // then to PostgreSQL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    base::Status lite = c.record(*lite_recorder_);
    ASSERT_TRUE(lite.ok()) << lite.error().message();
    base::Status pg = c.record(*pg_recorder_);
    if (!c.refused.empty()) {
      ASSERT_FALSE(pg.ok());
      EXPECT_EQ(pg.error().message(), c.refused);
      // The error reads as the given text and is also of the ErrNotUUID kind, so a caller can
      // match it without parsing the message.
      EXPECT_TRUE(pg.error().Is(postgres::ErrNotUUID()));
      // A refused record must leave no row behind in the server database.
      EXPECT_EQ(PG("SELECT count(*)::text FROM " + c.table)[0][0], "0");
      // The file must keep the refused record; LiteRow fails unless exactly one row is there.
      LiteRow(c.table, c.columns);  // the file kept it
      continue;
    }
    ASSERT_TRUE(pg.ok()) << pg.error().message();

    const auto lite_row = LiteRow(c.table, c.columns);
    const auto pg_row = PGRow(c.table, c.columns);
    ASSERT_EQ(lite_row.size(), c.columns.size());
    ASSERT_EQ(pg_row.size(), c.columns.size());
    for (size_t i = 0; i < c.columns.size(); ++i) {
      const Column& col = c.columns[i];
      SCOPED_TRACE(col.sqlite);
      // Only the ip_address column, and only in a case whose address moved, skips the comparison
      // by kind.
      if (col.sqlite == "ip_address" && !c.address_in_payload.empty()) {
        // NULL in the inet column, the text in the payload.
        EXPECT_EQ(pg_row[i].text, std::nullopt);
        continue;
      }
      switch (col.kind) {
        case Column::kText:
          ASSERT_EQ(lite_row[i].has_value(), pg_row[i].text.has_value());
          if (lite_row[i]) {
            // An embedded NUL, as in the nine bytes of "read\0file", is expected in the form
            // StorableText gives it.
            EXPECT_EQ(*pg_row[i].text, postgres::StorableText(*lite_row[i]));
          }
          break;
        case Column::kJson:
          // Only the payload column drops the moved member; every other JSON column is compared
          // whole.
          ExpectSameJson(lite_row[i], pg_row[i], col.sqlite == "payload" ? c.address_in_payload : "");
          break;
        case Column::kTextList: {
          // A JSON list in the file, a text[] in the server database.
          ASSERT_TRUE(lite_row[i] && pg_row[i].text);
          auto want = base::ParseJson(*lite_row[i]);
          ASSERT_TRUE(want.ok());
          // Each list item is mapped as the server would store it, so "rule-\xE9" is expected in
          // its StorableText form.
          for (auto& item : *want) item = postgres::StorableText(item.get<std::string>());
          EXPECT_EQ(*base::ParseJson(*pg_row[i].text), *want);
          break;
        }
      }
    }
    // The moved address must sit in the server's payload exactly as the file's ip_address text, as
    // "fe80::1%eth0" under "ip_address".
    if (!c.address_in_payload.empty()) {
      auto address = PG("SELECT payload ->> '" + c.address_in_payload + "' FROM audit_events");
      ASSERT_EQ(address.size(), 1u);
      const auto lite_address = LiteRow(c.table, {Text("ip_address")});
      ASSERT_EQ(lite_address.size(), 1u);
      EXPECT_EQ(address[0][0], lite_address[0]);
    }
  }
}

// An address kept in the payload never replaces a member there: beside a
// different "ip_address" of the payload's own it goes under
// "recorded_ip_address". An address the inet column takes stays there.
TEST_F(BothPathsTest, AnAddressKeptInThePayloadNeverReplacesOneThere) {
  // The payload already holds a different ip_address, so the recorder's address must go under
  // recorded_ip_address instead.
  ASSERT_TRUE(
      pg_recorder_
          ->RecordAudit(Timeout(), {.tenant_id = kTenant,
                                    .action = "a",
                                    .payload = std::map<std::string, base::Json>{{"ip_address", "from-payload"}},
                                    .ip_address = "localhost"})
          .ok());
  // The payload already holds the same text under ip_address, so nothing is added to it.
  ASSERT_TRUE(pg_recorder_
                  ->RecordAudit(Timeout(), {.tenant_id = kTenant,
                                            .action = "b",
                                            .payload = std::map<std::string, base::Json>{{"ip_address", "localhost"}},
                                            .ip_address = "localhost"})
                  .ok());
  // No payload and an address inet takes: the payload stays JSON null and the column holds ::1.
  ASSERT_TRUE(pg_recorder_->RecordAudit(Timeout(), {.tenant_id = kTenant, .action = "c", .ip_address = "::1"}).ok());
  // Ordered by action so the rows compare as a, b, c; payload::text is jsonb's own output form,
  // with a space after each colon and comma.
  EXPECT_EQ(PG("SELECT action, payload::text, host(ip_address) FROM audit_events ORDER BY action"),
            (std::vector<postgres::Row>{
                {"a", R"({"ip_address": "from-payload", "recorded_ip_address": "localhost"})", std::nullopt},
                {"b", R"({"ip_address": "localhost"})", std::nullopt},
                {"c", "null", "::1"}}));
}

}  // namespace
}  // namespace orvel::events
