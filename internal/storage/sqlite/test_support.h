// Helpers for tests and benchmarks, free of any test framework: a temporary
// folder removed afterwards, a database in it with every migration applied,
// a damaged page in a file, and the stock sqlite3 shell working on a file
// beside the program. test_util.h adds the GoogleTest forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/temp_dir.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/migrate.h"

namespace orvel::sqlite::testing {

// The temporary folder of every test (base/temp_dir.h).
using TempDir = base::testing::TempDir;

// The database file in `dir` that Open and OpenMigrated open.
inline std::string DBFile(const TempDir& dir) { return dir.File("test.db"); }

// Opens DBFile(dir) with `cfg` (its path replaced).
inline base::Result<std::unique_ptr<DB>> Open(const TempDir& dir, Config cfg = DefaultConfig()) {
  cfg.path = DBFile(dir);
  return NewDB(base::Context(), cfg);
}

// A database file with every migration applied, made once per program and
// copied by OpenMigrated: migrating takes far longer than copying a file.
inline const base::Result<std::string>& MigratedTemplate() {
  static const TempDir dir;
  static const base::Result<std::string> path = []() -> base::Result<std::string> {
    auto db = Open(dir);
    if (!db.ok()) return db.error();
    if (base::Status st = Run(base::Context(), (*db)->Pool(), kDirectionUp); !st.ok()) return st.error();
    // Everything into the main file, which is all that is copied.
    if (base::Status st = (*db)->Pool().ExecScript(base::Context(), "PRAGMA wal_checkpoint(TRUNCATE)"); !st.ok()) {
      return st.error();
    }
    if (base::Status st = (*db)->Close(); !st.ok()) return st.error();
    return DBFile(dir);
  }();
  return path;
}

// Opens DBFile(dir) with `cfg` (its path replaced) after copying a database
// with every migration applied there (an existing file is replaced).
inline base::Result<std::unique_ptr<DB>> OpenMigrated(const TempDir& dir, Config cfg = DefaultConfig()) {
  const auto& tmpl = MigratedTemplate();
  if (!tmpl.ok()) return tmpl.error();
  std::error_code ec;
  std::filesystem::copy_file(*tmpl, DBFile(dir), std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return base::Error::New("copy " + *tmpl + ": " + ec.message());
  return Open(dir, std::move(cfg));
}

// Overwrites one page of the database file at `path` with bytes no page
// holds, as a failing disk would: the middle one of `table`'s (or index's)
// leaf pages. The file must not be open elsewhere; its log is copied in
// first. Returns the page's number.
inline base::Result<int64_t> DamageLeafPage(const std::string& path, std::string_view table) {
  int64_t page = 0, page_size = 0;
  {
    Config cfg = DefaultConfig();
    cfg.path = path;
    auto db = NewDB(base::Context(), cfg);
    if (!db.ok()) return db.error();
    Handle& h = (*db)->Pool();
    if (base::Status st = h.ExecScript(base::Context(), "PRAGMA wal_checkpoint(TRUNCATE)"); !st.ok()) return st.error();
    auto size = h.QueryRow(base::Context(), "PRAGMA page_size");
    if (!size.ok()) return size.error();
    page_size = size->Int64(0);
    auto rows = h.Query(base::Context(),
                        "SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY pageno", table);
    if (!rows.ok()) return rows.error();
    std::vector<int64_t> pages;
    while (rows->Next()) pages.push_back(rows->Int64(0));
    if (!rows->Err().ok()) return rows->Err();
    if (pages.empty()) return base::Error::New("no leaf page of " + std::string(table));
    page = pages[pages.size() / 2];
    if (base::Status st = (*db)->Close(); !st.ok()) return st.error();
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return base::Error::New("open " + path);
  file.seekp((page - 1) * page_size);
  const std::string garbage(static_cast<size_t>(page_size), '\xff');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  if (!file.flush()) return base::Error::New("write " + path);
  return page;
}

// The stock sqlite3 shell on the file at `path`, as a user at it would
// be: it reads the statements given to Send, and prints into a file that
// Printed reads. Ended (its input closed) by End or with the object.
//
//   SQLiteShell shell(path, dir.File("shell.out"));
//   if (!shell.HoldWriteLock()) ...     // BEGIN IMMEDIATE, as a user would
//   ...
//   shell.Send("COMMIT;");
class SQLiteShell {
 public:
  SQLiteShell(const std::string& path, std::string printed) : printed_(std::move(printed)) {
    const std::string cmd = "sqlite3 -batch '" + path + "' > '" + printed_ + "' 2>&1";
    shell_ = ::popen(cmd.c_str(), "w");
  }
  ~SQLiteShell() { End(); }
  SQLiteShell(const SQLiteShell&) = delete;
  SQLiteShell& operator=(const SQLiteShell&) = delete;

  bool started() const { return shell_ != nullptr; }
  void Send(const std::string& sql) {
    if (shell_ == nullptr) return;
    std::fputs((sql + "\n").c_str(), shell_);
    std::fflush(shell_);
  }
  // What it printed so far.
  std::string Printed() const {
    std::ifstream in(printed_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Whether it has printed `text` (and nothing else) within `limit`.
  bool Prints(const std::string& text, std::chrono::steady_clock::duration limit) const {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (Printed() == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Printed() == text;
  }
  // Takes the database's write lock (BEGIN IMMEDIATE), waiting for a
  // writer that holds it now as a user's shell after ".timeout" would, and
  // keeps it until "COMMIT;" is sent; whether it holds it within `limit`.
  // Again after a COMMIT, it waits for the shell's new "held", not the one
  // before.
  bool HoldWriteLock(std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const std::string before = Printed();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    Send(".timeout " + std::to_string(millis) + "\nBEGIN IMMEDIATE; SELECT 'held';");
    return Prints(before + "held\n", limit);
  }
  // Closes its input and waits for it to end; its exit status (-1 when it
  // never started).
  int End() {
    if (shell_ == nullptr) return -1;
    const int status = ::pclose(shell_);
    shell_ = nullptr;
    return status;
  }

 private:
  const std::string printed_;
  FILE* shell_ = nullptr;
};

}  // namespace orvel::sqlite::testing
