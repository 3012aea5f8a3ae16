/*
 * Parses numbered migration files into sorted up and down scripts and runs them against a SQLite
 * handle, recording each applied version as a row in orvel_db_version. ParseFiles turns the files
 * into Migration records, which hold views into the file text, so the files must outlive them.
 * Runner applies or reverts one migration per transaction together with its version row. Every
 * write path first calls EnsureVersionTable, which also records the sentinel version 0.
 * ReadMigrationStatus reads the same table without creating it.
 */
#include "internal/storage/sqlite/migrate.h"

#include <algorithm>
#include <map>

#include "internal/base/text.h"

namespace orvel::sqlite {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kUpMarker = "-- +orvel Up";
constexpr std::string_view kDownMarker = "-- +orvel Down";

// IF NOT EXISTS lets this run inside every write operation; an existing table and its rows are
// left untouched.
constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS orvel_db_version ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " version_id INTEGER NOT NULL,"
    " is_applied INTEGER NOT NULL,"
    " tstamp TIMESTAMP DEFAULT (datetime('now')))";

// Reads the schema catalogue so that Pending and ReadMigrationStatus can tell a fresh database
// from an empty table without creating anything.
constexpr std::string_view kVersionTableExists =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'orvel_db_version')";

struct Migration {
  int64_t version = 0;
  std::string_view name;
  std::string_view up;
  std::string_view down;
};

// The leading decimal digits of "NNN_name.sql" as the version.
Result<int64_t> VersionOf(std::string_view name) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  const bool shaped =
      digits > 0 && digits < name.size() && name[digits] == '_' && name.size() > digits + 5 && name.ends_with(".sql");
  auto version = shaped ? base::ParseInt(name.substr(0, digits)) : Result<int64_t>(Error::New("malformed"));
  if (!version.ok() || *version <= 0) {
    return Error::New("migration file " + base::Quote(name) + ": name is not <version>_<name>.sql");
  }
  return *version;
}

// Splits a file into its up and down sections at the annotation lines.
Result<Migration> ParseFile(const MigrationFile& file) {
  auto version = VersionOf(file.name);
  if (!version.ok()) return version.error();
  Migration m;
  m.version = *version;
  m.name = file.name;
  const std::string_view text = file.text;
  // up_end is the start of the down marker line, so the up text stops before it; the down text
  // runs to the end of the file.
  size_t up_start = std::string_view::npos, up_end = 0, down_start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Lines are trimmed before comparing, so an indented marker or one ending in "\r" still
    // counts, but a marker with trailing words is ordinary SQL.
    const std::string_view line = base::TrimSpace(text.substr(pos, end - pos));
    // A last line without a newline ends at text.size(), so the loop stops instead of stepping
    // past the end.
    const size_t next = end < text.size() ? end + 1 : end;
    auto duplicate = [&](std::string_view marker) {
      return Error::New(std::string(file.name) + ": more than one " + base::Quote(marker) + " line");
    };
    if (line == kUpMarker) {
      if (up_start != std::string_view::npos) return duplicate(kUpMarker);
      // Only an up marker after a down marker is caught here; a file with just a down marker fails
      // below as having no up line.
      if (down_start != std::string_view::npos) {
        return Error::New(std::string(file.name) + ": the up section must come before the down section");
      }
      up_start = next;
    } else if (line == kDownMarker) {
      if (down_start != std::string_view::npos) return duplicate(kDownMarker);
      up_end = pos;
      down_start = next;
    }
    pos = next;
  }
  if (up_start == std::string_view::npos) {
    return Error::New(std::string(file.name) + ": no " + base::Quote(kUpMarker) + " line");
  }
  if (down_start == std::string_view::npos) {
    return Error::New(std::string(file.name) + ": no " + base::Quote(kDownMarker) + " line");
  }
  m.up = text.substr(up_start, up_end - up_start);
  m.down = text.substr(down_start);
  return m;
}

Result<std::vector<Migration>> ParseFiles(std::span<const MigrationFile> files) {
  std::vector<Migration> out;
  out.reserve(files.size());
  for (const MigrationFile& f : files) {
    auto m = ParseFile(f);
    if (!m.ok()) return m.error();
    out.push_back(*m);
  }
  // Sorting makes the input order irrelevant and brings equal versions next to each other for the
  // adjacent check below; it also gives Runner the ascending order that Up and Reset rely on.
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version) {
      return Error::New("duplicate migration version " + std::to_string(out[i].version) + " (" +
                        std::string(out[i - 1].name) + ", " + std::string(out[i].name) + ")");
    }
  }
  return out;
}

// Applies and rolls back migrations over one handle.
class Runner {
 public:
  Runner(const base::Context& ctx, Handle& db, std::vector<Migration> migrations)
      : ctx_(ctx), db_(db), migrations_(std::move(migrations)) {}

  Status Up() {
    // A file that has every migration writes nothing, and so needs no
    // write lock: it is looked at first, as a read.
    if (auto pending = Pending(); !pending.ok()) {
      return pending.error();
    } else if (!*pending) {
      return {};
    }
    if (Status st = EnsureVersionTable(); !st.ok()) return st;
    auto applied = AppliedVersions();
    if (!applied.ok()) return applied.error();
    for (const Migration& m : migrations_) {
      // applied is ascending, as binary_search requires. A missing version below the highest
      // applied one is still applied, so gaps are filled in version order.
      if (std::binary_search(applied->begin(), applied->end(), m.version)) continue;
      if (Status st = Apply(m); !st.ok()) return st;
    }
    return {};
  }

  // Rolls back the highest applied migration and returns it.
  Result<const Migration*> Down() {
    if (Status st = EnsureVersionTable(); !st.ok()) return st.error();
    auto applied = AppliedVersions();
    if (!applied.ok()) return applied.error();
    // After EnsureVersionTable, at least the sentinel 0 is recorded, so current is 0 exactly when
    // no real migration is applied.
    const int64_t current = applied->empty() ? 0 : applied->back();
    if (current == 0) return Error::New("no migration to roll back");
    // A recorded version with no matching file fails here, before anything is reverted.
    auto m = Find(current);
    if (!m.ok()) return m.error();
    if (Status st = Revert(**m); !st.ok()) return st.error();
    // The pointer is into migrations_, so it stays valid for redo's Apply while this Runner is
    // alive.
    return *m;
  }

  Status Reset() {
    if (Status st = EnsureVersionTable(); !st.ok()) return st;
    auto applied = AppliedVersions();
    if (!applied.ok()) return applied.error();
    // Walks from the highest version down and stops at the sentinel 0, which is never reverted. A
    // failure stops the walk, and the migrations already reverted stay reverted.
    for (auto it = applied->rbegin(); it != applied->rend() && *it > 0; ++it) {
      auto m = Find(*it);
      if (!m.ok()) return m.error();
      if (Status st = Revert(**m); !st.ok()) return st;
    }
    return {};
  }

  // Public because redo calls it with the migration Down returned. The script and the version row
  // share one transaction, so a failing script leaves no row and the error is tagged with the file
  // name.
  Status Apply(const Migration& m) {
    Status st = db_.WithTx(ctx_, [&](Tx& tx) -> Status {
      if (Status run = tx.ExecScript(m.up); !run.ok()) return run;
      auto rec = tx.Exec("INSERT INTO orvel_db_version (version_id, is_applied) VALUES (?, 1)", m.version);
      if (!rec.ok()) return rec.error();
      return {};
    });
    if (!st.ok()) return Error::Wrap(st.error(), m.name);
    return {};
  }

 private:
  Status Revert(const Migration& m) {
    Status st = db_.WithTx(ctx_, [&](Tx& tx) -> Status {
      if (Status run = tx.ExecScript(m.down); !run.ok()) return run;
      // Deletes every row of this version, so a version recorded more than once is cleared in one
      // step.
      auto rec = tx.Exec("DELETE FROM orvel_db_version WHERE version_id = ?", m.version);
      if (!rec.ok()) return rec.error();
      return {};
    });
    if (!st.ok()) return Error::Wrap(st.error(), m.name);
    return {};
  }

  // Creates the version table on first use, recording version 0 at once.
  Status EnsureVersionTable() {
    return db_.WithTx(ctx_, [&](Tx& tx) -> Status {
      if (Status st = tx.ExecScript(kCreateVersionTable); !st.ok()) return st;
      auto any = tx.QueryRow("SELECT EXISTS (SELECT 1 FROM orvel_db_version)");
      if (!any.ok()) return any.error();
      // A table that already has any row, sentinel or not, gets no new sentinel.
      if (any->Bool(0)) return {};
      auto rec = tx.Exec("INSERT INTO orvel_db_version (version_id, is_applied) VALUES (0, 1)");
      if (!rec.ok()) return rec.error();
      return {};
    });
  }

  // Whether a migration is not applied yet, or the version table is
  // missing; changes nothing.
  Result<bool> Pending() {
    auto exists = db_.QueryRow(ctx_, kVersionTableExists);
    if (!exists.ok()) return exists.error();
    if (!exists->Bool(0)) return true;
    auto applied = AppliedVersions();
    if (!applied.ok()) return applied.error();
    // A table without the sentinel row still counts as pending, so Up runs EnsureVersionTable and
    // writes it even when every file is recorded.
    if (!std::binary_search(applied->begin(), applied->end(), int64_t{0})) return true;
    return std::any_of(migrations_.begin(), migrations_.end(), [&](const Migration& m) {
      return !std::binary_search(applied->begin(), applied->end(), m.version);
    });
  }

  // The recorded versions, ascending.
  Result<std::vector<int64_t>> AppliedVersions() {
    // DISTINCT folds repeated rows of one version into one entry, so the result stays strictly
    // ascending for binary_search and for back().
    auto rows = db_.Query(ctx_, "SELECT DISTINCT version_id FROM orvel_db_version ORDER BY version_id");
    if (!rows.ok()) return rows.error();
    std::vector<int64_t> out;
    while (rows->Next()) out.push_back(rows->Int64(0));
    // Next() returning false can mean an error as well as the end, so Err() is checked after the
    // loop.
    if (!rows->Err().ok()) return rows->Err();
    return out;
  }

  Result<const Migration*> Find(int64_t version) const {
    for (const Migration& m : migrations_) {
      if (m.version == version) return &m;
    }
    return Error::New("no migration file for applied version " + std::to_string(version));
  }

  const base::Context& ctx_;
  Handle& db_;
  std::vector<Migration> migrations_;
};

Error Failed(Direction direction, const Error& cause) {
  // Gives the header's "sqlite migrations: %s failed" form, with the direction text filled in.
  return Error::Wrap(cause, "sqlite migrations: " + std::string(direction) + " failed");
}

}  // namespace

Status Run(const base::Context& ctx, Handle& db, Direction direction) {
  return RunMigrations(ctx, db, direction, EmbeddedMigrations());
}

Status RunMigrations(const base::Context& ctx, Handle& db, Direction direction, std::span<const MigrationFile> files) {
  auto migrations = ParseFiles(files);
  if (!migrations.ok()) return Error::Wrap(migrations.error(), "sqlite migrations: build provider");
  Runner runner(ctx, db, std::move(*migrations));

  // An empty direction is treated as up, as the header states.
  if (direction.empty() || direction == kDirectionUp) {
    if (Status st = runner.Up(); !st.ok()) return Failed(kDirectionUp, st.error());
    return {};
  }
  if (direction == kDirectionDown) {
    auto down = runner.Down();
    if (!down.ok()) return Failed(direction, down.error());
    return {};
  }
  if (direction == kDirectionRedo) {
    auto down = runner.Down();
    // A failing rollback step is reported with its own prefix, so callers can tell it from a
    // failure while reapplying.
    if (!down.ok()) return Error::Wrap(down.error(), "sqlite migrations: redo (down)");
    if (Status st = runner.Apply(**down); !st.ok()) return Failed(direction, st.error());
    return {};
  }
  if (direction == kDirectionReset) {
    if (Status st = runner.Reset(); !st.ok()) return Failed(direction, st.error());
    return {};
  }
  if (direction == kDirectionStatus) {
    auto status = ReadMigrationStatus(ctx, db, files);
    if (!status.ok()) return Failed(direction, status.error());
    return {};
  }
  return Error::New("sqlite migrations: unknown direction " + base::Quote(direction));
}

Result<std::vector<MigrationState>> ReadMigrationStatus(const base::Context& ctx, Handle& db,
                                                        std::span<const MigrationFile> files) {
  auto migrations = ParseFiles(files);
  if (!migrations.ok()) return migrations.error();
  auto exists = db.QueryRow(ctx, kVersionTableExists);
  if (!exists.ok()) return exists.error();
  std::map<int64_t, std::string> applied;
  if (exists->Bool(0)) {
    // Rows come in insertion order, so a version recorded more than once keeps the timestamp of
    // its latest row; the sentinel 0 is read but matches no file.
    auto rows = db.Query(ctx, "SELECT version_id, tstamp FROM orvel_db_version ORDER BY id");
    if (!rows.ok()) return rows.error();
    while (rows->Next()) applied[rows->Int64(0)] = rows->Text(1);
    // Iteration errors surface only through Err(), so a cut-short read fails instead of reporting
    // migrations as pending.
    if (!rows->Err().ok()) return rows->Err();
  }
  std::vector<MigrationState> out;
  out.reserve(migrations->size());
  for (const Migration& m : *migrations) {
    MigrationState s;
    s.version = m.version;
    s.name = std::string(m.name);
    // Versions with no recorded row keep applied false and an empty applied_at.
    if (auto it = applied.find(m.version); it != applied.end()) {
      s.applied = true;
      s.applied_at = it->second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace orvel::sqlite
