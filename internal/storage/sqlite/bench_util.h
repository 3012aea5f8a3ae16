// Benchmark helpers: the baseline that writes through the handle and the
// stores are measured against, the same INSERT of a calls row as a plain
// prepared statement of the SQLite C API, and the run that times both.
//
//   sqlite::testing::PlainCallInsert plain(path, values);
//   sqlite::testing::CompareWithPlainInsert(state, plain, "handle_rows_per_s",
//                                           [&](const std::string& id) { InsertThroughHandle(id); });
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace orvel::sqlite {
namespace internal {
class Conn;
}  // namespace internal

namespace testing {

// The INSERT of a calls row that both sides run.
inline constexpr const char* kInsertCall =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, "
    "response_payload, verdict, duration_ms, called_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A calls row's values other than its id, ready-made; an empty optional is
// NULL. The texts must outlive the PlainCallInsert that binds them.
struct CallValues {
  std::string_view session_id;
  std::string_view tenant_id;
  std::optional<std::string_view> server_id;
  std::string_view method;
  std::optional<std::string_view> tool_name;
  std::string_view request_payload;
  std::optional<std::string_view> response_payload;
  std::string_view verdict;
  int64_t duration_ms = 0;
  std::string_view called_at;
};

// kInsertCall as a plain prepared statement on a connection of its own to
// the database file at `path`, opened with the settings of the pool's
// connections. Each Insert binds every value and is one transaction. Stops
// the program on any failure.
class PlainCallInsert {
 public:
  PlainCallInsert(const std::string& path, const CallValues& values);
  ~PlainCallInsert();
  PlainCallInsert(const PlainCallInsert&) = delete;
  PlainCallInsert& operator=(const PlainCallInsert&) = delete;

  void Insert(std::string_view id);

 private:
  std::unique_ptr<internal::Conn> conn_;
  sqlite3_stmt* stmt_ = nullptr;
  CallValues values_;
};

// The n-th id of a benchmark's rows: "00000000-0000-4000-8000-<n in 12 digits>".
std::string CallID(int n);

// Inserts rows through `via` (called with each row's id) and through
// `plain`, in alternating batches of 64 so that the file's growth and the
// WAL's checkpoints fall on both alike. Counters: `via_counter`, the rows per
// second through `via`; c_api_rows_per_s, those through `plain`; ratio, the
// first over the second.
template <typename Via>
void CompareWithPlainInsert(benchmark::State& state, PlainCallInsert& plain, const std::string& via_counter,
                            Via&& via) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 64;
  Clock::duration via_time{}, c_time{};
  int64_t rows = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) via(CallID(n++));
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) plain.Insert(CallID(n++));
    const auto t2 = Clock::now();
    via_time += t1 - t0;
    c_time += t2 - t1;
    rows += kBatch;
  }
  const double via_rate = rows / std::chrono::duration<double>(via_time).count();
  const double c_rate = rows / std::chrono::duration<double>(c_time).count();
  state.counters[via_counter] = via_rate;
  state.counters["c_api_rows_per_s"] = c_rate;
  state.counters["ratio"] = via_rate / c_rate;
}

}  // namespace testing
}  // namespace orvel::sqlite
