/*
 * Keeps a behavioural baseline per agent and judges each event against it. The states sit in a
 * list ordered by last use, with a map from key to list position. Evaluate takes the exclusive
 * lock, fetches or creates the state, then branches on the event kind. TLS reads and writes feed
 * payload-size statistics and a z-score test. Connects and process starts feed per-minute rate
 * windows and capped sets of known values. Stats and IsLearning only read, under the shared lock.
 */
#include "internal/sensor/baseline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

namespace orvel::sensor {

namespace {

using std::chrono::seconds;

// Used both as the span of the rate windows and as the look-back for counting recent destinations.
constexpr base::Duration kRateWindow = seconds(60);
// Once the list holds more than this many sizes, it is cut to the newest kKeptPayloadSizes.
constexpr size_t kMaxPayloadSizes = 1000;
constexpr size_t kKeptPayloadSizes = 500;
constexpr std::string_view kGlobalKey = "global";

// Matched by exact name only, so "bash.exe" or "bashful" is not a shell.
constexpr std::array<std::string_view, 9> kShells = {"sh", "bash", "zsh", "dash", "fish", "csh", "tcsh", "ksh", "ash"};

bool IsShellLike(std::string_view comm) { return std::find(kShells.begin(), kShells.end(), comm) != kShells.end(); }

template <typename... Args>
std::string Format(const char* format, Args... args) {
  // With a null buffer, snprintf returns the length it needs, not counting the terminator.
  int n = std::snprintf(nullptr, 0, format, args...);
  std::string out(static_cast<size_t>(n), '\0');
  // The size()+1 bound lets snprintf write its terminating null into the string's own terminator
  // slot, so the result holds exactly n characters.
  std::snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

// Drops the entries strictly earlier than `t` minus the window from the
// front (stopping at the first that is not), appends `t`, and keeps at most
// `cap` entries. Out-of-order times stay where they arrived.
void AppendWithWindow(std::deque<base::Time>& list, base::Time t, size_t cap) {
  // With t at 100 s the cutoff is 40 s; an entry at exactly 40 s stays and counts toward the rate.
  const base::Time cutoff = t.Add(-kRateWindow);
  while (!list.empty() && list.front() < cutoff) list.pop_front();
  list.push_back(t);
  while (list.size() > cap) list.pop_front();
}

}  // namespace

struct Baseline::AgentState {
  // Values with the time they were recorded, at most `cap` of them: when
  // full, the value recorded first leaves. The times sit in one ring in the
  // order the values arrived, so counting the recent ones is a pass over
  // contiguous memory; each slot points at its key inside the map's node
  // (nodes never move).
  template <typename K>
  class KnownValues {
   public:
    explicit KnownValues(size_t cap) : cap_(cap) {}

    const base::Time* Find(const K& key) const {
      auto it = index_.find(key);
      return it == index_.end() ? nullptr : &ring_[it->second].time;
    }
    // Records `key` at `t`; a known key keeps its place and, unless
    // `overwrite`, its time.
    void Put(const K& key, base::Time t, bool overwrite) {
      if (auto it = index_.find(key); it != index_.end()) {
        if (overwrite) ring_[it->second].time = t;
        return;
      }
      // The ring grows by appending until it reaches cap_. After that, next_ walks the slots from
      // 0 in order, so slots are reused in first-insertion order. With cap 3, a, b and c take
      // slots 0 to 2; d then replaces a, and e replaces b.
      size_t slot = ring_.size();
      if (ring_.size() == cap_) {  // full: the oldest slot is the next to reuse
        slot = next_;
        next_ = (next_ + 1) % cap_;
        // The evicted key is found through the slot's pointer and erased before the new key goes
        // in. After that, the pointer refers to freed memory.
        index_.erase(index_.find(*ring_[slot].key));
      } else {
        ring_.emplace_back();
      }
      // The key is known to be absent, so this always inserts. Node-based storage keeps &it->first
      // valid across rehashes.
      auto [it, inserted] = index_.emplace(key, slot);
      ring_[slot] = Slot{.key = &it->first, .time = t};
    }
    size_t CountAfter(base::Time since) const {
      size_t n = 0;
      // Counts every remembered value recorded strictly after `since`, known or new, in one pass
      // over at most cap_ slots.
      for (const Slot& s : ring_) n += s.time > since ? 1 : 0;
      return n;
    }
    size_t size() const { return ring_.size(); }

   private:
    struct Slot {
      const K* key = nullptr;
      base::Time time;
    };
    size_t cap_;
    std::unordered_map<K, uint32_t> index_;
    std::vector<Slot> ring_;
    size_t next_ = 0;
  };

  // All three sets share one cap, max_remembered, which is always positive after the constructor's
  // defaults.
  AgentState(std::string k, base::Time start, size_t cap)
      : key(std::move(k)), started(start), destinations(cap), executables(cap), ports(cap) {}

  std::string key;
  base::Time started;
  KnownValues<std::string> destinations;
  KnownValues<std::string> executables;
  KnownValues<uint16_t> ports;
  std::deque<base::Time> conn_times;
  std::deque<base::Time> exec_times;
  // The sizes kept for the spread; the mean is updated step by step rather than recomputed.
  std::vector<int64_t> payload_sizes;
  double payload_mean = 0;
  double payload_std = 0;
};

void Anomaly::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("kind", kind);
  w.Field("severity", severity);
  w.Field("message", message);
  w.FieldOmitEmpty("agent_id", agent_id);
  w.FieldOmitEmpty("pid", pid);
  w.Field("risk_delta", risk_delta);
  w.Field("detected_at", detected_at.FormatRFC3339Nano());
  w.EndObject();
}

Baseline::Baseline(BaselineConfig config, const base::Clock& clock, base::Logger logger)
    : config_(config), clock_(clock), logger_(std::move(logger)) {
  // Each non-positive bound falls back to its default. A zero learning window is kept, since it
  // means no learning.
  const BaselineConfig defaults;
  if (config_.learning_window < base::Duration::zero()) config_.learning_window = defaults.learning_window;
  if (config_.conn_rate_threshold <= 0) config_.conn_rate_threshold = defaults.conn_rate_threshold;
  if (config_.exec_rate_threshold <= 0) config_.exec_rate_threshold = defaults.exec_rate_threshold;
  if (config_.max_new_destinations <= 0) config_.max_new_destinations = defaults.max_new_destinations;
  if (config_.max_agents <= 0) config_.max_agents = defaults.max_agents;
  if (config_.max_remembered <= 0) config_.max_remembered = defaults.max_remembered;
  if (config_.max_window <= 0) config_.max_window = defaults.max_window;
  // The window must hold threshold+1 entries, or the rate could never exceed its threshold. A
  // threshold of 60 with max_window 50 gives a window of 61.
  config_.max_window = std::max({config_.max_window, config_.conn_rate_threshold + 1, config_.exec_rate_threshold + 1});
}

Baseline::~Baseline() = default;

// A hit moves the state to the back of the list. Splice keeps the stored iterator valid.
Baseline::AgentState& Baseline::StateFor(std::string_view key, base::Time now) {
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    states_.splice(states_.end(), states_, it->second);
    return *it->second;
  }
  if (states_.size() >= static_cast<size_t>(config_.max_agents)) {
    // The map entry is erased before pop_front, because the key it is looked up by lives inside
    // the state being dropped.
    by_key_.erase(states_.front().key);
    states_.pop_front();
  }
  // The map is keyed by a copy of the state's key, so an erase cannot leave it referring to a
  // removed state.
  AgentState& state = states_.emplace_back(std::string(key), now, static_cast<size_t>(config_.max_remembered));
  by_key_.emplace(state.key, std::prev(states_.end()));
  return state;
}

bool Baseline::Learning(const AgentState& state, base::Time now) const {
  // Uses clock time, not event time. A zero window is false from the first evaluation on.
  return now.Sub(state.started) < config_.learning_window;
}

std::vector<Anomaly> Baseline::Evaluate(std::string_view agent_id, const Event& event) {
  std::unique_lock lock(mu_);
  const base::Time now = clock_.Now();
  // Events without an agent share the global state, yet their anomalies keep the empty agent_id.
  AgentState& state = StateFor(agent_id.empty() ? kGlobalKey : agent_id, now);
  const bool learning = Learning(state, now);
  // A zero event timestamp falls back to the clock. This time drives the windows, the recorded
  // times and detected_at.
  const base::Time t = event.timestamp.IsZero() ? now : event.timestamp;
  const size_t window = static_cast<size_t>(config_.max_window);

  std::vector<Anomaly> out;
  auto raise = [&](std::string_view kind, std::string_view severity, double risk, std::string message) {
    out.push_back(Anomaly{.kind = std::string(kind),
                          .severity = std::string(severity),
                          .message = std::move(message),
                          .agent_id = std::string(agent_id),
                          .pid = event.pid,
                          .risk_delta = risk,
                          .detected_at = t});
  };

  const std::string_view kind = event.kind;
  if (kind == kTLSRead || kind == kTLSWrite) {
    const auto x = static_cast<int64_t>(event.payload.size());
    state.payload_sizes.push_back(x);
    const size_t n = state.payload_sizes.size();
    // The count is the current vector length, so after a trim the mean moves by 1/500 steps again.
    state.payload_mean += (static_cast<double>(x) - state.payload_mean) / static_cast<double>(n);
    if (n > 1) {
      double sum = 0;
      for (int64_t size : state.payload_sizes) {
        const double d = static_cast<double>(size) - state.payload_mean;
        sum += d * d;
      }
      // The sample spread is recomputed over the kept sizes, around the updated mean, dividing by
      // n-1. Twenty sizes alternating 10 and 1010 give a mean of 510. A 100000-byte read then
      // moves the mean to 5248 and the spread to 21716, so z is about 4.4.
      state.payload_std = std::sqrt(sum / static_cast<double>(n - 1));
    }
    // The check below still uses n from before this trim.
    if (n > kMaxPayloadSizes) {
      state.payload_sizes.erase(state.payload_sizes.begin(), state.payload_sizes.end() - kKeptPayloadSizes);
    }
    // Needs at least eleven samples and a nonzero spread. The current size is already part of the
    // mean and spread it is judged against.
    if (!learning && state.payload_std > 0 && n > 10) {
      const double z = (static_cast<double>(x) - state.payload_mean) / state.payload_std;
      if (std::fabs(z) > 3) {
        raise(kUnusualTLSPayload, "medium", 0.1,
              Format("TLS payload size %lld bytes is %.1f std devs from mean (%.0f +/- %.0f)",
                     static_cast<long long>(x), z, state.payload_mean, state.payload_std));
      }
    }
  } else if (kind == kTCPAccept) {
    // Every accept raises for a named agent past learning; the global state never does.
    if (!learning && !agent_id.empty()) {
      raise(kLateralMovement, "high", 0.3,
            Format("agent process accepting inbound connection from %s:%d", event.src_addr.String().c_str(),
                   static_cast<int>(event.src_port)));
    }
  } else if (kind == kTCPConnect) {
    std::string dest = event.dst_addr.String();
    dest += ':';
    dest += std::to_string(event.dst_port);
    // Appended before the learning check, so connections made while learning count toward the
    // rate.
    AppendWithWindow(state.conn_times, t, window);
    if (learning) {
      // Overwriting refreshes the time of known destinations, so destinations contacted late in
      // learning still count as recent afterwards.
      state.destinations.Put(dest, t, true);
      state.ports.Put(event.dst_port, t, true);
      return out;
    }
    if (state.destinations.Find(dest) == nullptr) {
      // The current destination is not yet stored, so it is not counted. For a judgment at 121 s,
      // the cutoff is 61 s; a destination recorded at exactly 61 s is excluded.
      const size_t recent = state.destinations.CountAfter(t.Add(-kRateWindow));
      if (recent >= static_cast<size_t>(config_.max_new_destinations)) {
        raise(kNewDestination, "medium", 0.15,
              Format("agent connecting to %zu new destinations in last minute (threshold: %d), latest: %s", recent,
                     config_.max_new_destinations, dest.c_str()));
      }
      state.destinations.Put(dest, t, false);
    }
    // Any unseen port raises at once, with no count needed.
    if (state.ports.Find(event.dst_port) == nullptr) {
      raise(kUnusualPort, "low", 0.05,
            Format("connection to previously unseen port %d at %s", static_cast<int>(event.dst_port), dest.c_str()));
      state.ports.Put(event.dst_port, t, false);
    }
    // The window already includes this connection. Sixty-one connections spread over 60 s, the
    // first exactly at the cutoff, make 61, which exceeds 60.
    if (state.conn_times.size() > static_cast<size_t>(config_.conn_rate_threshold)) {
      raise(kHighConnectionRate, "high", 0.25,
            Format("connection rate %zu/min exceeds threshold %d/min", state.conn_times.size(),
                   config_.conn_rate_threshold));
    }
  } else if (kind == kProcessExec) {
    // The executable path is the key; the command name is used when no path is given.
    const std::string& key = event.exe_path.empty() ? event.comm : event.exe_path;
    AppendWithWindow(state.exec_times, t, window);
    if (learning) {
      state.executables.Put(key, t, true);
      return out;
    }
    if (state.executables.Find(key) == nullptr) {
      std::string_view severity = "low";
      double risk = 0.1;
      // High risk only needs a shell name and a named agent; the global state stays at low risk.
      if (IsShellLike(event.comm) && !agent_id.empty()) {
        logger_.Warn("baseline: agent spawning shell process",
                     {{"agent_id", agent_id}, {"pid", event.pid}, {"comm", event.comm}});
        severity = "high";
        risk = 0.3;
      }
      raise(kNewProcess, severity, risk,
            Format("previously unseen process: %s (comm: %s)", key.c_str(), event.comm.c_str()));
      state.executables.Put(key, t, false);
    }
    if (state.exec_times.size() > static_cast<size_t>(config_.exec_rate_threshold)) {
      raise(kHighExecRate, "medium", 0.15,
            Format("process exec rate %zu/min exceeds threshold %d/min", state.exec_times.size(),
                   config_.exec_rate_threshold));
    }
  }
  return out;
}

BaselineStats Baseline::Stats() const {
  std::shared_lock lock(mu_);
  const base::Time now = clock_.Now();
  // Each agent's learning state is judged against one clock reading taken for the whole pass.
  BaselineStats stats{.agents = states_.size()};
  for (const AgentState& s : states_) {
    stats.learning_agents += Learning(s, now) ? 1 : 0;
    stats.destinations += s.destinations.size();
    stats.ports += s.ports.size();
    stats.executables += s.executables.size();
    stats.window_entries += s.conn_times.size() + s.exec_times.size();
    stats.payload_sizes += s.payload_sizes.size();
  }
  return stats;
}

bool Baseline::IsLearning(std::string_view agent_id) const {
  std::shared_lock lock(mu_);
  // Only looks the key up, so it neither creates a state nor changes its place in the eviction
  // order.
  auto it = by_key_.find(agent_id.empty() ? kGlobalKey : agent_id);
  return it != by_key_.end() && Learning(*it->second, clock_.Now());
}

}  // namespace orvel::sensor
