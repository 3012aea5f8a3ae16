#include "internal/httpserver/server.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/base/listen.h"
#include "internal/base/queue.h"
#include "internal/httpserver/acceptors.h"
#include "internal/httpserver/taken.h"

namespace orvel::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// What a client may still send after a final answer is read and dropped, up
// to this much and this long, so that closing does not reset the connection
// before the answer arrives.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Connections accepted in one turn of accepting at most.
constexpr int kAcceptBurst = 64;
// Out of descriptors, accepting tries again after this, twice as long each
// time it fails again, up to a second; or as soon as a connection closes.
constexpr auto kDescriptorPause = std::chrono::milliseconds(50);
constexpr auto kDescriptorPauseMost = std::chrono::seconds(1);
// At most one line a minute about accepts refused for want of descriptors.
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
// What a connection waiting for a place may send before it is given one:
// read and held, up to this much; the rest waits in its socket.
constexpr size_t kWaitingBytes = 8 * 1024;
// How often the connections waiting for a place are looked at for their
// time-outs.
constexpr auto kWaitingSweep = std::chrono::milliseconds(250);
// How long a stop waits for requests still coming, and answers not taken,
// before it closes them.
constexpr auto kUnreadAtStop = std::chrono::milliseconds(500);

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const auto address = ep.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Header values never carry a line break onto the wire.
std::string SafeFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The framing a request's Transfer-Encoding asks for: 0 when it has none or
// names "chunked" alone, the one coding this server reads. A last coding
// other than chunked leaves the body's length unknown (400); chunked over
// another coding names one the server cannot decode (501). Either answer
// closes the connection, so no byte of such a body is read as a request.
int TransferEncodingStatus(const http::request<http::string_body>& req) {
  std::vector<std::string_view> codings;
  bool present = false;
  for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it) {
    present = true;
    std::string_view rest(it->value());
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
    }
  }
  if (!present) return 0;
  // HTTP/1.0 has no transfer codings: the framing is not to be trusted.
  if (req.version() < 11 || codings.empty() || !EqualFoldASCII(codings.back(), "chunked")) return 400;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualFoldASCII(codings[i], "chunked")) return 400;  // chunked only once, and last
  }
  return codings.size() == 1 ? 0 : 501;
}

int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

int64_t Ticks(base::Duration d) { return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count(); }

// Accepting failed for want of descriptors: the connection waits in the
// backlog until one is free.
bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == beast::error_code(ENFILE, asio::error::get_system_category());
}

// The bytes one connection moved one way: in total, since the request or
// answer under way began, and in each of the last slots of time (an eighth
// of the pace's window each), so that "bytes in the last window" is a sum of
// nine slots, covering the window and at most one slot more. Written on the
// connection's strand only; read without it by accepting, to pick whom to
// close at the connection limit.
class Flow {
 public:
  static constexpr int64_t kSlotsPerWindow = 8;

  // On the strand: `n` bytes moved in slot `slot` (which may be past, but
  // no earlier than the slot of the bytes added before).
  void Add(uint64_t n, int64_t slot) {
    total_.store(total_.load() + n);
    // Each cell holds its slot's number (the low 32 bits) over its count;
    // one that holds a later slot keeps it.
    std::atomic<uint64_t>& cell = ring_[static_cast<size_t>(slot) % ring_.size()];
    const auto tag = static_cast<uint32_t>(slot);
    const uint64_t held = cell.load();
    const auto held_tag = static_cast<uint32_t>(held >> 32);
    if (static_cast<int32_t>(held_tag - tag) > 0) return;
    const uint64_t before = held_tag == tag ? held & 0xffffffffu : 0;
    cell.store(uint64_t{tag} << 32 | std::min<uint64_t>(before + n, 0xffffffffu));
  }
  // On the strand: the request or answer under way began when `Total` was
  // `at`.
  void MarkStart(uint64_t at) { at_start_.store(at); }
  uint64_t Total() const { return total_.load(); }
  uint64_t SinceStart() const {
    const uint64_t total = total_.load();
    return total - std::min(total, at_start_.load());
  }
  // The bytes of slots `last` - `count` + 1 to `last`.
  uint64_t InSlots(int64_t last, int64_t count) const {
    uint64_t sum = 0;
    for (int64_t slot = last - count + 1; slot <= last; ++slot) {
      const uint64_t held = ring_[static_cast<size_t>(slot) % ring_.size()].load();
      if ((held >> 32) == static_cast<uint32_t>(slot)) sum += held & 0xffffffffu;
    }
    return sum;
  }

 private:
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> at_start_{0};
  std::array<std::atomic<uint64_t>, 2 * kSlotsPerWindow> ring_{};
};

// The least pace of a request or an answer under way (see server.h).
struct Pace {
  int64_t window = 0;  // ticks; 0: never judged
  int64_t slot = 1;    // ticks: an eighth of the window
  double bytes_per_tick = 0;

  int64_t SlotOf(int64_t ticks) const { return ticks / slot; }
  // Whether a transfer under way since `since` is stuck at `now`: under way
  // for the window, and fewer bytes than the pace in its last window.
  bool Stuck(const Flow& flow, int64_t since, int64_t now) const {
    return window > 0 && now - since >= window && InWindow(flow, now) < Need(window);
  }
  // Whether it is behind the pace: stuck, or under way for a slot and fewer
  // bytes since it began than the pace over that time.
  bool Behind(const Flow& flow, int64_t since, int64_t now) const {
    const int64_t age = now - since;
    if (window <= 0 || age < slot) return false;
    if (age >= window) return InWindow(flow, now) < Need(window);
    return static_cast<double>(flow.SinceStart()) < Need(age);
  }
  // When a transfer under way since `since`, neither stuck nor behind at
  // `now`, is to be looked at again.
  int64_t LookAgain(int64_t since, int64_t now) const { return now - since < slot ? since + slot : now + slot; }

 private:
  double Need(int64_t ticks) const { return bytes_per_tick * static_cast<double>(ticks); }
  double InWindow(const Flow& flow, int64_t now) const {
    return static_cast<double>(flow.InSlots(SlotOf(now), Flow::kSlotsPerWindow + 1));
  }
};

// How a connection came to its place: accepted at `start`, given the place
// at `placed`, with what it sent while it waited for one (`held`, the last
// of it read at `held_at`, in steady-clock ticks).
struct Arrival {
  SteadyTime start;
  SteadyTime placed;
  std::string_view held;
  int64_t held_at = 0;
};

Arrival ArrivedNow() {
  const SteadyTime now = std::chrono::steady_clock::now();
  return {.start = now, .placed = now};
}

// Whether `head` (a request's head, its blank line included) names the
// length of its body: the length, or nullopt for a body of a transfer
// coding; a missing or malformed length is 0 (the server answers whatever
// it is once the request has a place).
std::optional<uint64_t> DeclaredBody(std::string_view head) {
  uint64_t length = 0;
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, end == std::string_view::npos ? end : end - at - 2);
    at = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (EqualFoldASCII(name, "Transfer-Encoding")) return std::nullopt;
    if (!EqualFoldASCII(name, "Content-Length")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) break;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    length = n;
  }
  return length;
}

}  // namespace

class SessionBase {
 public:
  // `idle_since` while the connection is neither kept alive waiting nor
  // closing; `reading_since` while no request is being read;
  // `writing_since` while no answer is being written.
  static constexpr int64_t kNever = INT64_MAX;
  // What a connection picked to make room was doing, by the time it gives.
  enum class Picked { kIdle, kSilent, kReading, kWriting, kFurthest };

  explicit SessionBase(int64_t slot) : slot_(slot) {}

  virtual ~SessionBase() = default;
  // How much a stop closes at once: a connection waiting for a request; one
  // also still reading its request; any.
  enum class Stop { kIdle, kUnread, kAll };
  // On the session's strand: closes the connection when `how` says;
  // otherwise it closes after the running request.
  virtual void PostStop(Stop how) = 0;
  // On the session's strand: closes the connection picked to make room if
  // it is still as it was when picked: closing after its last answer, or
  // kept alive since `since` with no byte of a next request received
  // (kIdle); still reading the first request under way since `since`, with
  // nothing of it received, read or not (kSilent); still reading the
  // request under way since `since`, and still behind the pace (kReading); still writing the answer under way since
  // `since`, and behind the pace by what its client has taken, looked at
  // anew (kWriting); still reading the request under way since `since`,
  // whatever its pace (kFurthest). Otherwise it stays, and the server looks
  // again.
  virtual void PostEvict(Picked what, int64_t since) = 0;

  // Called by the socket's meter on the strand: `n` bytes read.
  void Received(size_t n) {
    if (n > 0) in_flow.Add(n, SteadyTicks() / slot_);
  }

  // Since when (steady-clock ticks) the connection, kept alive after an
  // answer, has waited for its next request with no byte of it received; 0
  // once its last answer is sent and it is closing; kNever otherwise, and
  // so while a new connection waits for its first request, which may
  // already be on its way. Read without the strand to pick whom to close at
  // the connection limit.
  std::atomic<int64_t> idle_since{kNever};
  // Since when the request being read has been under way: from its first
  // byte, or for a connection's first request from the connection's start,
  // so that a connection that has sent nothing yet is a request under way
  // that moves nothing, or from when a kept-alive connection picked to make
  // room was found to have bytes of its next request not yet read (set by
  // the session); kNever while none is read (handled, answered or kept
  // alive).
  std::atomic<int64_t> reading_since{kNever};
  // Since when the answer being written has been under way; kNever while
  // none is.
  std::atomic<int64_t> writing_since{kNever};
  // The bytes read, and the bytes of answers the client has taken (as its
  // system acknowledged them, last looked at: at each piece written, and
  // when picked to make room).
  Flow in_flow;
  Flow out_flow;
  // The bytes of the request being read, its head's and its body's, once
  // its head is read and names its length (counted as `in_flow`'s since
  // the request began); 0 while unknown.
  std::atomic<uint64_t> expected{0};
  // No byte received yet (for the figures).
  std::atomic<bool> awaiting_first{true};
  // Picked to make room, and not yet closed or let stay.
  std::atomic<bool> evicted{false};
  // Closing after its answer for a client waiting at the limit, as the
  // next connection to answer (see close_next_idle).
  std::atomic<bool> closes_for_room{false};

 protected:
  const int64_t slot_;  // ticks of one of the flows' slots
};

namespace {

// The rate policy of a connection's socket: it limits nothing, and tells
// the connection each piece read, for its pace (what the client took of an
// answer is asked of the system).
class Meter {
 public:
  SessionBase* session = nullptr;  // set before the first read; outlives every operation

 private:
  friend class beast::rate_policy_access;
  static size_t available_read_bytes() { return std::numeric_limits<size_t>::max(); }
  static size_t available_write_bytes() { return std::numeric_limits<size_t>::max(); }
  void transfer_read_bytes(size_t n) {
    if (session) session->Received(n);
  }
  static void transfer_write_bytes(size_t) {}
  static void on_timer() {}
};

using Stream = beast::basic_stream<tcp, asio::any_io_executor, Meter>;

}  // namespace

// Accepting, on the accept strand: while fewer than `max_connections` are
// open, each arrival is accepted at once. At the limit the server waits for
// an arrival in the listen backlog, makes room for it (closes one
// connection) and accepts it once that connection is gone; with no
// connection it may close, it waits until one closes or goes idle, or one
// may have fallen behind the pace, gone idle long enough, or room has been
// wanted long enough (a timer at the first such moment; while a request or
// an answer is under way, every slot of the pace's window), or until the
// next connection to go idle or to answer closes for it. So the open count
// never exceeds the limit, even for a moment. An accept refused for want of
// descriptors is handled the same way below the limit: room is made for the
// arrival when it can be, and accepting tries again once a connection has
// gone (or anything else has changed), or after a pause.
struct detail::ServerImpl {
  ServerImpl(Handler h, Options o)
      : handler(std::move(h)),
        opts(std::move(o)),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand),
        retry(accept_strand),
        room_timer(accept_strand),
        waiting_timer(accept_strand),
        deferred(static_cast<size_t>(std::max(opts.max_connections, 1))),
        waiting(static_cast<size_t>(std::max(opts.max_connections, 1))) {
    if (opts.io_threads < 1) opts.io_threads = 1;
    if (opts.workers < 1) opts.workers = 1;
    if (opts.wait_workers < 1) opts.wait_workers = 1;
    if (opts.max_connections < 1) opts.max_connections = 1;
    const int64_t window = Ticks(opts.slow_request);
    if (window > 0 && opts.min_rate > 0) {
      pace.window = window;
      pace.slot = std::max<int64_t>(window / Flow::kSlotsPerWindow, 1);
      pace.bytes_per_tick = static_cast<double>(opts.min_rate) / static_cast<double>(Ticks(std::chrono::seconds(1)));
    }
  }

  // A connection accepted beyond the places, waiting for one (on the
  // accept strand): what it has sent so far, read into a small buffer, and
  // how far that is from a whole request.
  struct Waiter {
    explicit Waiter(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string remote;
    SteadyTime accepted;
    int64_t first_byte = SessionBase::kNever;  // ticks
    int64_t last_byte = 0;                     // ticks
    // When it had sent a whole request, or as much as it may hold (over
    // TLS: its first bytes); kNever before.
    int64_t ready_at = SessionBase::kNever;
    std::string held;
    size_t scanned = 0;  // of `held`, looked at for the head's end
    size_t head = 0;     // the head's length, once whole
    std::optional<uint64_t> body;
    bool pipelined = false;  // more than its request sent: the next one begun
    bool watching = false;   // a wait for its bytes under way
    bool placing = false;    // given a place once that wait ends
    bool gone = false;       // closed or placed: out of the waiting room
    size_t index = 0;        // in `waiters`
  };
  // Who goes first to a place: a whole request sent at once (its first byte
  // to its last within an eighth of the pace's window) with nothing behind
  // it, then one sent more slowly or with more requests behind it, each in
  // the order they became whole; then those that have sent part of one, the
  // most first; then those that have sent nothing, the oldest first. Lower
  // goes first.
  std::tuple<int, int64_t, int64_t> Rank(const Waiter& w) const {
    if (w.ready_at != SessionBase::kNever) {
      return {w.ready_at - w.first_byte <= pace.slot && !w.pipelined ? 0 : 1, w.ready_at, 0};
    }
    if (w.first_byte != SessionBase::kNever) {
      return {2, -static_cast<int64_t>(w.held.size()), w.first_byte};
    }
    return {3, w.accepted.time_since_epoch().count(), 0};
  }
  // The connections a place was wanted for (open) and those being placed.
  int Held() const { return open.load() + placing; }
  // Holds a connection accepted beyond the places.
  void Wait(tcp::socket socket);
  // Waits for a waiting connection's next bytes.
  void Watch(const std::shared_ptr<Waiter>& w);
  // Reads what came of a waiting connection: false when it closed (or
  // failed) before it sent a whole request.
  bool Take(Waiter& w);
  // A waiting connection has sent a whole request.
  void Whole(Waiter& w) {
    ++waiters_whole;
    (Rank(w) < std::tuple{1, int64_t{0}, int64_t{0}} ? whole_at_once : whole_slowly).push_back(waiters[w.index]);
  }
  // The first still waiting of `whole`, the one whole longest; null if none.
  static std::shared_ptr<Waiter> First(std::deque<std::shared_ptr<Waiter>>& whole) {
    while (!whole.empty() && (whole.front()->gone || whole.front()->placing)) whole.pop_front();
    return whole.empty() ? nullptr : whole.front();
  }
  // Gives a waiting connection a place (once its wait for bytes has ended).
  void Place(const std::shared_ptr<Waiter>& w);
  // Takes a waiting connection out of the waiting room; `close` closes it.
  void Leave(Waiter& w, bool close);
  // Closes the waiting connections past their time-outs.
  void Sweep();
  // With every place held: gives places as they free, and makes room for
  // whoever waits.
  void Admit();
  // The waiting room is full: closes the waiting connection furthest from a
  // request, if one has waited an eighth of the pace's window.
  bool RoomAmongWaiters();
  // A client was let in: starts the bounds of room-making anew, or not (see
  // server.h); `more` tells whether others still wait.
  void LetIn(bool more);

  // The next step of accepting (on the accept strand).
  void Pump();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  // Holds a connection just accepted: in a place, or waiting for one.
  void Accepted(tcp::socket socket);
  void OnArrival(beast::error_code ec);
  void RetryLater(const beast::error_code& ec);
  // Accepting failed for want of descriptors: makes room when it can and
  // tries again once a connection has gone, or after a pause.
  void NoDescriptors(const beast::error_code& ec);
  // Writes the line about accepts refused for want of descriptors when one
  // is due: `ended` when accepting works again, `stopping` at Shutdown.
  void LogRefusals(bool ended, bool stopping);
  // Who wants a room at the limit: a client in the listen backlog (the
  // waiting room full or none); a waiting connection that has sent part of
  // a request; one that has sent a whole request.
  enum class Want { kArrival, kPart, kWhole };
  // With a client waiting: picks the connection to close for it by the rule
  // of server.h and closes it; false when there is none, with the moment
  // (steady-clock ticks) when one may be there in `look_again` (kNever:
  // only when something changes).
  // `whole_since`: for kWhole, when the waiting connection whole longest
  // became whole.
  bool MakeRoom(int64_t& look_again, Want want, int64_t whole_since = SessionBase::kNever);
  // Another client waits in the listen backlog.
  bool ArrivalWaiting() { return acceptor.Ready(); }
  // Looks again at `at` (ticks), or sooner whenever something changes.
  void WakeAt(int64_t at);
  // Something changed that may let a waiting client in: a connection
  // closed, went idle, or stayed when picked to close.
  // One look is posted for any number of changes before it runs: the look
  // sees them all, and a storm of changes (every answer begun) does not
  // fill the accept strand ahead of the waiting connections' bytes.
  void Resume() {
    changes.fetch_add(1);
    if (!waiting_room.load() || stopping.load() || !waiting_room.exchange(false)) return;
    asio::post(accept_strand, [this] { Pump(); });
  }
  void NoteIdle() { Resume(); }
  void EvictionDeclined() {
    evicting.fetch_sub(1);
    Resume();
  }
  // Counted open together, so that one counted is one listed.
  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lock(mu);
    sessions.emplace(s, std::move(w));
    open.fetch_add(1);
    changes.fetch_add(1);
  }
  void Unregister(SessionBase* s) {
    {
      std::lock_guard lock(mu);
      sessions.erase(s);
    }
    cv.notify_all();
    // The place frees before the eviction ends: who reads `evicting` and
    // then `open` sees either the eviction still under way or the place
    // free, never neither.
    open.fetch_sub(1);
    if (s->evicted.load()) evicting.fetch_sub(1);
    Resume();
  }
  std::vector<std::shared_ptr<SessionBase>> Live() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(mu);
    for (auto& [raw, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  Handler handler;
  Options opts;
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;  // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<bool> started{false};
  // Connections accepted and not yet gone; raised only on the accept strand
  // (by Register), and only below the limit.
  std::atomic<int> open{0};
  std::atomic<int> evicting{0};  // of `open`: picked to make room, not yet gone or let stay
  // Raised by whatever changes what a connection in a place could make
  // room with: one opened, closed, went idle, began a request or an
  // answer, or stayed when picked.
  std::atomic<uint64_t> changes{0};
  // A client waits at the limit and accepting waits for room: whoever
  // changes what makes room resumes it.
  std::atomic<bool> waiting_room{false};
  bool accept_pending = false;  // an accept, wait or retry outstanding (accept strand only)
  // What made room for the client waiting (accept strand only).
  enum class Room { kNone, kIdle, kStuck, kBehind, kFurthest, kJustIdle };
  Room room_by = Room::kNone;
  // The last look for room for the waiting room found none (accept strand
  // only): what was wanted, `changes` then, and when to look again
  // (steady-clock ticks).
  struct NoRoom {
    Want want;
    uint64_t changes;
    int64_t until;
  };
  std::optional<NoRoom> no_room;
  // Since when room has been wanted with nothing idle long or stuck to
  // close, and with nothing behind the pace either (see server.h): from
  // when the client waiting found none, until a client is let in for whom
  // such a connection was closed, or after whom none waits (accept strand
  // only).
  int64_t wanting_since = SessionBase::kNever;
  int64_t wanting_idle_since = SessionBase::kNever;
  // Room is wanted from a connection that goes idle just now, and none is
  // idle: the first that goes idle closes (the session takes it), before
  // its client can send its next request, or the first that answers closes
  // after that answer.
  std::atomic<bool> close_next_idle{false};
  Pace pace;
  // Accepts refused for want of descriptors (accept strand only, and
  // Shutdown once the I/O threads have ended): whether such a run is under
  // way, the pause before the next try, the count not yet logged and the
  // last cause.
  bool refusing = false;
  base::Duration refusal_pause = kDescriptorPause;
  int64_t unlogged_refusals = 0;
  std::string refusal_cause;
  SteadyTime refusal_run_start;
  std::optional<SteadyTime> last_refusal_log;
  // The waiting room (accept strand only): how many have sent something,
  // and how many a whole request; those being given a place.
  int waiters_sent = 0;
  int waiters_whole = 0;
  int placing = 0;
  bool sweeping = false;
  std::atomic<int> waiting_count{0};
  std::vector<std::thread> threads;
  bool joined = false;

  // Destroyed first: pending handlers (and the sessions they hold) go
  // while the registry above still stands.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> accept_strand;
  // Every address `Listen` was given a name for, taken as one.
  detail::Acceptors acceptor;
  asio::steady_timer retry;
  asio::steady_timer room_timer;
  int64_t room_wake = 0;  // when `room_timer` is due (ticks; accept strand only)
  asio::steady_timer waiting_timer;
  // The waiting room's connections (accept strand only; their sockets go
  // before the I/O context), and those whole, in the order they became
  // so, sent at once and sent more slowly (some may have gone since: they
  // are passed over, and taken out at each sweep).
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::deque<std::shared_ptr<Waiter>> whole_at_once;
  std::deque<std::shared_ptr<Waiter>> whole_slowly;
  // Handlers' deferred work for the workers, and the work that waits for
  // the wait workers; each connection has at most one piece in either, so
  // neither fills. Drained before the workers join.
  base::BoundedQueue<std::function<void()>> deferred;
  base::BoundedQueue<std::function<void()>> waiting;
  std::vector<std::thread> workers;
};

namespace {

// One connection. Derived gives stream(): Stream or
// beast::ssl_stream<Stream>. Every step runs on the connection's strand.
template <class Derived>
class Session : public SessionBase {
 public:
  using Executor = asio::any_io_executor;
  // A connection accepted at `start` (by default now): one that waited for
  // a place comes with what it sent meanwhile, `held`, and its first
  // request counts as under way from when it was given the place.
  Session(detail::ServerImpl* impl, Executor executor, std::string remote, const Arrival& arrival)
      : SessionBase(impl->pace.slot),
        impl_(impl),
        executor_(std::move(executor)),
        remote_(std::move(remote)),
        start_(arrival.start),
        first_reading_from_(arrival.placed) {
    reading_since.store(first_reading_from_.time_since_epoch().count());
    if (!arrival.held.empty()) {
      const auto room = buffer_.prepare(arrival.held.size());
      std::memcpy(room.data(), arrival.held.data(), arrival.held.size());
      buffer_.commit(arrival.held.size());
      in_flow.Add(arrival.held.size(), arrival.held_at / slot_);
    }
  }

  ~Session() override { impl_->Unregister(this); }

  void PostStop(Stop how) override {
    asio::dispatch(executor_, [self = Self(), how] {
      if (how == Stop::kAll || self->idle_ || (how == Stop::kUnread && self->Unfinished())) self->CloseNow();
    });
  }

  void PostEvict(Picked what, int64_t since) override {
    asio::dispatch(executor_, [self = Self(), what, since] {
      const Pace& pace = self->impl_->pace;
      switch (what) {
        case Picked::kSilent:
        case Picked::kReading:
        case Picked::kFurthest:
          if (self->reading_since.load() != since) break;
          // Picked as silent, its first bytes have been read since: it has
          // begun to send, and is judged by its pace at the next look.
          if (what == Picked::kSilent && self->in_flow.Total() > 0) break;
          if (what == Picked::kReading && !pace.Behind(self->in_flow, since, SteadyTicks())) break;
          // All of it read, not yet looked at: the server is behind, not
          // the client (a short request is fewer bytes than the pace over
          // the moments it waits for its turn).
          if (self->RequestInHand()) break;
          if (self->in_flow.Total() == 0) {
            // It has sent nothing: its first bytes may have come just now.
            if constexpr (Derived::kTLS) {
              beast::error_code ec;
              if (self->Lowest().socket().available(ec) > 0) break;
            } else {
              return self->CloseUnlessSomethingCame();
            }
          }
          return self->CloseNow();
        case Picked::kWriting: {
          if (self->writing_since.load() != since) break;
          // The client may have taken more since the last piece written: the
          // write goes on only once much of what waits in the socket has
          // drained, but the system tells what still waits.
          self->NoteTaken();
          if (!pace.Behind(self->out_flow, since, SteadyTicks())) break;
          // What waits unsent goes with the connection, not after it.
          beast::error_code ec;
          self->Lowest().socket().set_option(asio::socket_base::linger(true, 0), ec);
          return self->CloseNow();
        }
        case Picked::kIdle: {
          const int64_t idle = self->idle_since.load();
          if (idle == 0) return self->CloseNow();
          // Kept alive: the next request may have come, taken by the read
          // waiting for it or still in the socket, before that read's
          // handler has run.
          if (idle == since) return self->CloseUnlessSomethingCame();
          break;
        }
      }
      // A request began, the one behind was read whole or caught up, the
      // answer moved on, or the connection went idle anew: it stays.
      self->Stay();
    });
  }

 protected:
  Derived& Me() { return static_cast<Derived&>(*this); }
  std::shared_ptr<Derived> Self() { return Me().shared_from_this(); }
  Stream& Lowest() { return beast::get_lowest_layer(Me().stream()); }
  const Options& opts() const { return impl_->opts; }

  void Expire(SteadyTime at) { Lowest().expires_at(at); }
  void ExpireAfter(base::Duration d) {
    if (d.count() > 0) {
      Lowest().expires_after(d);
    } else {
      Lowest().expires_never();
    }
  }

  // Adds to `out_flow` what the client has taken since the last look, as
  // its system acknowledged them. None of them was acknowledged later than
  // `Taken::acked_ago`, nor before the last look: they count from the later
  // of the two, so that what a client took long ago and nothing since is
  // not taken for a pace kept.
  void NoteTaken() {
    const std::optional<detail::Taken> taken = detail::TakenByPeer(Lowest().socket().native_handle());
    if (!taken || taken->bytes <= taken_) return;
    const int64_t now = SteadyTicks();
    const int64_t at = std::max(now - Ticks(taken->acked_ago), taken_at_);
    out_flow.Add(taken->bytes - taken_, at / slot_);
    taken_ = taken->bytes;
    taken_at_ = now;
    last_taken_at_ = at;
  }

  // A moment into a stop: a request still being read, or an answer its
  // client is not taking: under way for a moment with nothing of it taken
  // over the last moment, or behind the pace.
  bool Unfinished() {
    if (reading_since.load() != kNever) return true;
    const int64_t since = writing_since.load();
    const Pace& pace = impl_->pace;
    if (since == kNever || pace.window <= 0) return false;
    NoteTaken();
    const int64_t now = SteadyTicks();
    return now - std::max(since, last_taken_at_) >= Ticks(kUnreadAtStop) || pace.Behind(out_flow, since, now);
  }

  // Whether the request being read has come whole: its head's end in what
  // was read and not yet parsed, or its head parsed and every byte of the
  // body it declared read.
  bool RequestInHand() const {
    if (!parser_) return false;
    if (parser_->is_header_done()) {
      const uint64_t whole = expected.load();
      return whole > 0 && in_flow.SinceStart() >= whole;
    }
    const auto data = buffer_.cdata();
    return std::string_view(static_cast<const char*>(data.data()), data.size()).find("\r\n\r\n") !=
           std::string_view::npos;
  }

  // Picked to make room while it waits for a request's first byte: the read
  // waiting for it is cancelled, and its end tells whether some has come.
  void CloseUnlessSomethingCame() {
    evict_if_nothing_came_ = true;
    Lowest().cancel();
  }

  // Picked to make room, the connection stays after all.
  void Stay() {
    if (evicted.exchange(false)) impl_->EvictionDeclined();
  }

  // Waits for the first byte of the next request.
  void StartRequest() {
    idle_ = true;
    if (impl_->stopping.load()) return CloseNow();
    if (buffer_.size() > 0) return BeginHeaders();
    if (first_) {
      Expire(start_ + opts().read_header_timeout);
    } else {
      // A client waits for whom the next connection to go idle is to close:
      // this one, unless its next request has begun to come.
      if (impl_->close_next_idle.load() && !Me().SomethingCame() && impl_->close_next_idle.exchange(false)) {
        return CloseNow();
      }
      idle_since.store(SteadyTicks());
      impl_->NoteIdle();
      ExpireAfter(opts().idle_timeout);
    }
    AwaitBytes();
  }

  void AwaitBytes() {
    Me().stream().async_read_some(buffer_.prepare(4096), [self = Self()](beast::error_code ec, size_t n) {
      if (std::exchange(self->evict_if_nothing_came_, false)) {
        if (n == 0 && !self->Me().SomethingCame()) return self->CloseNow();
        // The next request has come: it is read, not cut. Until it is read
        // it counts as a request under way from now (set before accepting
        // looks again), so that one that stops there still makes room once
        // behind the pace. A first request is under way from the start.
        if (n == 0 && !self->first_) {
          self->idle_since.store(kNever);
          self->in_flow.MarkStart(self->in_flow.Total());
          self->reading_since.store(SteadyTicks());
        }
        self->Stay();
        if (n == 0) return self->AwaitBytes();
      }
      if (ec) return self->CloseNow();
      self->buffer_.commit(n);
      self->BeginHeaders();
    });
  }

  void BeginHeaders() {
    idle_ = false;
    idle_since.store(kNever);
    awaiting_first.store(false);
    request_start_ = std::chrono::steady_clock::now();
    // What is read and not yet taken is this request's (and maybe the next
    // ones'); a connection's first request has all it read.
    in_flow.MarkStart(first_ ? 0 : in_flow.Total() - std::min<uint64_t>(in_flow.Total(), buffer_.size()));
    reading_since.store((first_ ? first_reading_from_ : request_start_).time_since_epoch().count());
    expected.store(0);
    // A request under way may fall behind the pace and make room: a client
    // waiting at the limit is looked at again (a new connection's counts
    // from its start, which accepting saw).
    if (!first_) impl_->Resume();
    SteadyTime headers_by = (first_ ? start_ : request_start_) + opts().read_header_timeout;
    if (opts().read_timeout.count() > 0) headers_by = std::min(headers_by, request_start_ + opts().read_timeout);
    Expire(headers_by);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(opts().max_body_bytes);
    http::async_read_header(Me().stream(), buffer_, *parser_,
                            [self = Self()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (const int status = TransferEncodingStatus(parser_->get()); status == 400) {
      return Fail(400, "400 Bad Request: unsupported transfer encoding");
    } else if (status != 0) {
      return Fail(501, "501 Not Implemented: unsupported transfer encoding");
    }
    const auto length = parser_->content_length();
    if (length && *length > opts().max_body_bytes) return TooLarge();
    // What the request still has to send, for who is furthest from a whole
    // one at the limit: what was read of it but its body's part left unread
    // in the buffer is its head.
    if (length) {
      const uint64_t head = in_flow.SinceStart() - std::min<uint64_t>(in_flow.SinceStart(), buffer_.size());
      expected.store(std::max<uint64_t>(head + *length, 1));
    }
    if (opts().read_timeout.count() > 0) {
      Expire(request_start_ + opts().read_timeout);
    } else {
      Lowest().expires_never();
    }
    const auto& req = parser_->get();
    if (!parser_->is_done() && EqualFoldASCII(std::string_view(req[http::field::expect]), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      ExpireAfter(opts().write_timeout);
      http::async_write(Me().stream(), *cont, [self = Self(), cont](beast::error_code wec, size_t) {
        if (wec) return self->CloseNow();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    if (opts().read_timeout.count() > 0) {
      Expire(request_start_ + opts().read_timeout);
    } else {
      Lowest().expires_never();
    }
    http::async_read(Me().stream(), buffer_, *parser_, [self = Self()](beast::error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      self->Dispatch();
    });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) return TooLarge();
    if (ec == http::error::header_limit) {
      return Fail(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec.category() == asio::error::get_system_category() ||
        ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
      return CloseNow();
    }
    Fail(400, "400 Bad Request");
  }

  void TooLarge() {
    Response res;
    WriteJSONError(res, 413, "request body too large");
    Send(std::move(res), false, false);
  }

  void Fail(int status, std::string_view text) {
    Response res;
    WriteTextError(res, status, text);
    res.headers.Del("X-Content-Type-Options");
    Send(std::move(res), false, false);
  }

  void Dispatch() {
    reading_since.store(kNever);
    auto msg = parser_->release();
    parser_.reset();
    Request req;
    req.method.assign(msg.method_string());
    req.version = msg.version() == 10 ? 10 : 11;
    version_ = msg.version() == 10 ? 10 : 11;
    for (const auto& field : msg) {
      req.headers.Add(std::string_view(field.name_string()), std::string_view(field.value()));
    }
    req.host.assign(req.headers.Get("Host"));
    if (auto st = req.SetTarget(std::string_view(msg.target())); !st.ok()) return Fail(400, "400 Bad Request");
    if (req.version >= 11 && !req.headers.Has("Host"))
      return Fail(400, "400 Bad Request: missing required Host header");
    req.body = std::move(msg.body());
    req.remote_addr = remote_;
    req.tls = Derived::kTLS;
    const bool head = req.method == "HEAD";
    bool keep_alive = msg.keep_alive();

    Response res;
    try {
      impl_->handler(req, res);
    } catch (const std::exception& e) {
      impl_->opts.logger.Error("http: handler failed", {{"error", std::string(e.what())}, {"path", req.path}});
      res.Reset();
      res.status = 500;
      keep_alive = false;
    } catch (...) {
      impl_->opts.logger.Error("http: handler failed", {{"error", "unknown exception"}, {"path", req.path}});
      res.Reset();
      res.status = 500;
      keep_alive = false;
    }
    if (res.deferred) return Defer(std::move(res), head, keep_alive);
    if (EqualFoldASCII(res.headers.Get("Connection"), "close")) keep_alive = false;
    Send(std::move(res), head, keep_alive);
  }

  // Runs the handler's deferred work on a worker (or a wait worker), then
  // sends the response on the connection's strand. The I/O threads keep
  // running meanwhile (the work guard), so a shutdown lets the work finish
  // and be sent.
  void Defer(Response res, bool head, bool keep_alive) {
    auto work = std::move(res.deferred);
    auto& queue = res.deferred_waits ? impl_->waiting : impl_->deferred;
    auto pending = std::make_shared<Response>(std::move(res));
    auto run = [self = Self(), work = std::move(work), pending, head, keep_alive,
                guard = asio::make_work_guard(impl_->ioc)]() mutable {
      bool keep = keep_alive;
      try {
        work(*pending);
      } catch (const std::exception& e) {
        self->impl_->opts.logger.Error("http: handler failed", {{"error", std::string(e.what())}});
        pending->Reset();
        pending->status = 500;
        keep = false;
      } catch (...) {
        self->impl_->opts.logger.Error("http: handler failed", {{"error", "unknown exception"}});
        pending->Reset();
        pending->status = 500;
        keep = false;
      }
      pending->deferred = nullptr;
      if (EqualFoldASCII(pending->headers.Get("Connection"), "close")) keep = false;
      asio::post(self->executor_, [self, pending, head, keep] { self->Send(std::move(*pending), head, keep); });
      guard.reset();
    };
    if (!queue.TryPush(std::move(run))) {
      // Only once the workers stopped taking work: the server is going.
      Response gone;
      WriteTextError(gone, 503, "503 Service Unavailable: shutting down");
      Send(std::move(gone), head, false);
    }
  }

  // An answer on its way out, and the serializer that writes it piece by
  // piece, so that each piece the client takes is seen.
  struct Outgoing {
    http::response<http::string_body> message;
    std::optional<http::response_serializer<http::string_body>> serializer;
  };

  void Send(Response res, bool head, bool keep_alive) {
    idle_ = false;
    reading_since.store(kNever);
    if (impl_->stopping.load()) keep_alive = false;
    // A client waits for whom the next connection to go idle or to answer
    // is to close: this one, after this answer, which says so. Its client
    // may have begun its next request already, and may do so after each
    // answer, so that the connection would never go idle.
    if (keep_alive && impl_->close_next_idle.load() && impl_->close_next_idle.exchange(false)) {
      keep_alive = false;
      closes_for_room.store(true);
    }
    auto outgoing = std::make_shared<Outgoing>();
    http::response<http::string_body>* out = &outgoing->message;
    if (res.status < 100 || res.status > 999) res.status = 500;
    out->result(static_cast<unsigned>(res.status));
    out->version(version_);
    for (const auto& [name, value] : res.headers.fields()) {
      if (!ValidFieldName(name) || EqualFoldASCII(name, "Content-Length") ||
          EqualFoldASCII(name, "Transfer-Encoding") || EqualFoldASCII(name, "Connection")) {
        continue;
      }
      out->insert(name, SafeFieldValue(value));
    }
    if (!res.headers.Has("Date")) out->set(http::field::date, HttpDate());
    if (!BodyForbidden(res.status)) {
      out->content_length(res.body.size());
      if (!head) out->body() = std::move(res.body);
    }
    out->keep_alive(keep_alive);
    outgoing->serializer.emplace(*out);
    ExpireAfter(opts().write_timeout);
    NoteTaken();
    out_flow.MarkStart(out_flow.Total());
    writing_since.store(SteadyTicks());
    // An answer the client does not take falls behind the pace and makes
    // room: a client waiting at the limit is looked at again.
    impl_->Resume();
    WriteSome(std::move(outgoing), keep_alive);
  }

  void WriteSome(std::shared_ptr<Outgoing> outgoing, bool keep_alive) {
    auto& serializer = *outgoing->serializer;
    http::async_write_some(Me().stream(), serializer,
                           [self = Self(), outgoing = std::move(outgoing), keep_alive](beast::error_code ec, size_t) {
                             if (ec) return self->CloseNow();
                             self->NoteTaken();
                             if (!outgoing->serializer->is_done()) return self->WriteSome(outgoing, keep_alive);
                             self->writing_since.store(kNever);
                             if (!keep_alive) return self->Me().Finish();
                             self->first_ = false;
                             self->StartRequest();
                           });
  }

  void CloseNow() {
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  detail::ServerImpl* impl_;
  const Executor executor_;  // the connection's strand
  std::string remote_;
  SteadyTime start_;
  SteadyTime first_reading_from_;  // when the first request counts as under way from
  SteadyTime request_start_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;  // of the request being answered
  bool first_ = true;
  bool idle_ = true;  // waiting for a request (or a handshake, or lingering): Shutdown may close it
  // Picked to make room while waiting for a request's first byte: the read
  // was cancelled, and the connection closes unless some of it has come.
  bool evict_if_nothing_came_ = false;
  // The bytes taken by the client when last looked at (NoteTaken), when
  // that was, and the time the last of them count from (in `out_flow`).
  uint64_t taken_ = 0;
  int64_t taken_at_ = 0;
  int64_t last_taken_at_ = 0;
};

class PlainSession final : public Session<PlainSession>, public std::enable_shared_from_this<PlainSession> {
 public:
  static constexpr bool kTLS = false;
  PlainSession(detail::ServerImpl* impl, Stream&& stream, std::string remote, const Arrival& arrival)
      : Session(impl, stream.get_executor(), std::move(remote), arrival), stream_(std::move(stream)) {}

  Stream& stream() { return stream_; }
  void Run() {
    stream_.rate_policy().session = this;
    impl_->Register(this, weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->StartRequest(); });
  }
  // Bytes received and not yet read.
  bool SomethingCame() {
    beast::error_code ec;
    return stream_.socket().available(ec) > 0;
  }

  // After the last answer: stop sending, read and drop what the client
  // still sends for a moment, then close.
  void Finish() {
    idle_ = true;
    idle_since.store(0);  // closing anyway: the first to make room
    impl_->NoteIdle();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    stream_.expires_after(kLingerTime);
    Linger();
  }

 private:
  void Linger() {
    stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kLingerBytes) return self->CloseNow();
      self->Linger();
    });
  }

  Stream stream_;
  std::array<char, 4096> drain_{};
  size_t drained_ = 0;
};

class TLSSession final : public Session<TLSSession>, public std::enable_shared_from_this<TLSSession> {
 public:
  static constexpr bool kTLS = true;
  TLSSession(detail::ServerImpl* impl, Stream&& stream, std::string remote, const Arrival& arrival,
             asio::ssl::context& ctx)
      : Session(impl, stream.get_executor(), std::move(remote), arrival), stream_(std::move(stream), ctx) {}

  beast::ssl_stream<Stream>& stream() { return stream_; }
  // Bytes received and not yet read, or read and held by TLS: the start of
  // a record it cannot decrypt yet.
  bool SomethingCame() {
    beast::error_code ec;
    return stream_.next_layer().socket().available(ec) > 0 || SSL_has_pending(stream_.native_handle()) == 1;
  }
  void Run() {
    stream_.next_layer().rate_policy().session = this;
    impl_->Register(this, weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->Expire(self->start_ + self->opts().read_header_timeout);
      self->stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->CloseNow();
        self->StartRequest();
      });
    });
  }

  void Finish() {
    idle_ = true;
    idle_since.store(0);
    impl_->NoteIdle();
    stream_.next_layer().expires_after(kLingerTime);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->CloseNow(); });
  }

 private:
  beast::ssl_stream<Stream> stream_;
};

}  // namespace

void detail::ServerImpl::Pump() {
  if (stopping.load()) return;
  Admit();
  if (accept_pending) return;
  accept_pending = true;
  // Below the limit, or with room to wait for a place: accepted at once.
  if (Held() < opts.max_connections || static_cast<int>(waiters.size()) < opts.max_waiting) {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      accept_pending = false;
      OnAccept(ec, std::move(socket));
    });
    return;
  }
  // At the limit with nowhere to wait: room is made only for a client that
  // is there.
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    accept_pending = false;
    OnArrival(ec);
  });
}

void detail::ServerImpl::RetryLater(const beast::error_code& ec) {
  // A failure other than want of descriptors: try again shortly instead of
  // spinning.
  opts.logger.Warn("http: accept failed", {{"error", ec.message()}});
  accept_pending = true;
  retry.expires_after(kAcceptRetry);
  retry.async_wait([this](beast::error_code wec) {
    if (wec) return;
    accept_pending = false;
    Pump();
  });
}

void detail::ServerImpl::NoDescriptors(const beast::error_code& ec) {
  if (!refusing) {
    refusing = true;
    refusal_pause = kDescriptorPause;
    refusal_run_start = std::chrono::steady_clock::now();
  }
  ++unlogged_refusals;
  refusal_cause = ec.message();
  // Whatever closes from here on (or stays when picked) lets accepting try
  // again at once; the pause bounds the wait when nothing does.
  waiting_room.store(true);
  int64_t look_again = SessionBase::kNever;
  if (evicting.load() == 0 && placing == 0 && !RoomAmongWaiters()) MakeRoom(look_again, Want::kArrival);
  const int64_t pause = Ticks(refusal_pause);
  refusal_pause = std::min<base::Duration>(refusal_pause * 2, kDescriptorPauseMost);
  WakeAt(std::min(look_again, SteadyTicks() + pause));
  LogRefusals(false, false);
}

void detail::ServerImpl::LogRefusals(bool ended, bool stopping) {
  if (unlogged_refusals == 0) return;
  const SteadyTime now = std::chrono::steady_clock::now();
  if (!stopping) {
    // A minute since the last line at least; the count waits meanwhile.
    if (last_refusal_log && now - *last_refusal_log < kRefusalLogEvery) return;
    // A run still going is told once it has lasted a minute.
    if (!ended && now - refusal_run_start < kRefusalLogEvery) return;
  }
  opts.logger.Warn("http: accepts refused for want of descriptors", {{"refused", unlogged_refusals},
                                                                     {"open", open.load()},
                                                                     {"limit", opts.max_connections},
                                                                     {"error", refusal_cause}});
  unlogged_refusals = 0;
  last_refusal_log = now;
}

void detail::ServerImpl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || stopping.load()) return;
  if (OutOfDescriptors(ec)) return NoDescriptors(ec);
  if (ec) return RetryLater(ec);
  // The run of refusals is over; so is, after a minute, the wait of a count
  // held back by the line before, which would otherwise sit unwritten until
  // the next run or the stop.
  if (refusing || unlogged_refusals > 0) {
    refusing = false;
    LogRefusals(true, false);
  }
  Accepted(std::move(socket));
  // The rest of the backlog, up to a bound, in this same turn: each next
  // accept would otherwise wait behind everything else queued on the
  // strand (the waiting connections' bytes), one turn per connection, and a
  // new client behind many others in the backlog for all those turns.
  for (int more = 1; more < kAcceptBurst && !stopping.load() &&
                     (Held() < opts.max_connections || static_cast<int>(waiters.size()) < opts.max_waiting);
       ++more) {
    std::optional<tcp::socket> next = acceptor.AcceptNow(asio::make_strand(ioc));
    if (!next) break;
    Accepted(std::move(*next));
  }
  Pump();
}

void detail::ServerImpl::Accepted(tcp::socket socket) {
  if (Held() >= opts.max_connections || !waiters.empty()) return Wait(std::move(socket));
  LetIn(opts.max_waiting == 0 && ArrivalWaiting());
  beast::error_code peer_ec;
  const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  if (!peer_ec) {
    socket.set_option(tcp::no_delay(true), peer_ec);
    Stream stream(std::move(socket));
    if (opts.tls) {
      std::make_shared<TLSSession>(this, std::move(stream), FormatEndpoint(peer), ArrivedNow(), *opts.tls)->Run();
    } else {
      std::make_shared<PlainSession>(this, std::move(stream), FormatEndpoint(peer), ArrivedNow())->Run();
    }
  }
}

void detail::ServerImpl::LetIn(bool more) {
  // While clients wait, room made past a bound lets the next one in past it
  // at once too; room made otherwise starts the bounds anew.
  close_next_idle.store(false);
  const Room by = std::exchange(room_by, Room::kNone);
  if (!more) {
    wanting_since = wanting_idle_since = SessionBase::kNever;
    return;
  }
  if (by == Room::kIdle || by == Room::kStuck) wanting_since = SessionBase::kNever;
  if (by == Room::kIdle || by == Room::kStuck || by == Room::kBehind || by == Room::kFurthest) {
    wanting_idle_since = SessionBase::kNever;
  }
}

void detail::ServerImpl::Wait(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  if (ec) return;
  auto w = std::make_shared<Waiter>(std::move(socket));
  w->remote = FormatEndpoint(peer);
  w->accepted = std::chrono::steady_clock::now();
  w->index = waiters.size();
  waiters.push_back(w);
  waiting_count.store(static_cast<int>(waiters.size()));
  Watch(w);
  if (!sweeping) {
    sweeping = true;
    Sweep();
  }
}

void detail::ServerImpl::Watch(const std::shared_ptr<Waiter>& w) {
  w->watching = true;
  w->socket.async_wait(tcp::socket::wait_read, asio::bind_executor(accept_strand, [this, w](beast::error_code ec) {
                         w->watching = false;
                         if (w->gone) return;
                         if (w->placing) {
                           Place(w);
                           return Pump();
                         }
                         if (ec || !Take(*w)) {
                           Leave(*w, true);
                           return Pump();
                         }
                         // More is read until it is whole or holds what it may.
                         if (w->ready_at == SessionBase::kNever) Watch(w);
                         Pump();
                       }));
}

bool detail::ServerImpl::Take(Waiter& w) {
  constexpr int64_t kNever = SessionBase::kNever;
  const int64_t now = SteadyTicks();
  beast::error_code ec;
  if (opts.tls) {
    // Its first bytes are a handshake's: it has sent what it can before it
    // is answered. Peeked, not read: the handshake reads them.
    char c = 0;
    const size_t n = w.socket.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) return true;
    if (ec || n == 0) return false;
    if (w.first_byte == kNever) ++waiters_sent;
    w.first_byte = w.ready_at = w.last_byte = now;
    Whole(w);
    return true;
  }
  std::array<char, 4096> chunk{};
  bool ended = false;
  while (w.held.size() < kWaitingBytes) {
    const size_t n =
        w.socket.read_some(asio::buffer(chunk.data(), std::min(chunk.size(), kWaitingBytes - w.held.size())), ec);
    if (ec == asio::error::would_block) break;
    if (ec) {
      ended = true;
      break;
    }
    if (w.first_byte == kNever) {
      w.first_byte = now;
      ++waiters_sent;
    }
    w.last_byte = now;
    w.held.append(chunk.data(), n);
  }
  if (w.ready_at == kNever) {
    if (w.head == 0) {
      const size_t at = w.held.find("\r\n\r\n", w.scanned >= 3 ? w.scanned - 3 : 0);
      w.scanned = w.held.size();
      if (at != std::string::npos) {
        w.head = at + 4;
        w.body = DeclaredBody(std::string_view(w.held).substr(0, w.head));
      }
    }
    bool whole = w.held.size() >= kWaitingBytes;
    if (w.head > 0) {
      const std::string_view rest = std::string_view(w.held).substr(w.head);
      // A body in chunks is whole once its last chunk came.
      whole = whole || (w.body ? rest.size() >= *w.body : rest.ends_with("0\r\n\r\n"));
      w.pipelined = w.body && rest.size() > *w.body;
    }
    if (whole) {
      w.ready_at = now;
      Whole(w);
    }
  }
  // A client that closed its side after a whole request is still answered.
  return !ended || w.ready_at != kNever;
}

void detail::ServerImpl::Leave(Waiter& w, bool close) {
  if (w.gone) return;
  const std::shared_ptr<Waiter> keep = waiters[w.index];
  w.gone = true;
  if (w.first_byte != SessionBase::kNever) --waiters_sent;
  if (w.ready_at != SessionBase::kNever) --waiters_whole;
  const size_t at = w.index;
  if (at + 1 != waiters.size()) {
    waiters[at] = std::move(waiters.back());
    waiters[at]->index = at;
  }
  waiters.pop_back();
  waiting_count.store(static_cast<int>(waiters.size()));
  if (close) {
    beast::error_code ec;
    w.socket.shutdown(tcp::socket::shutdown_both, ec);
    w.socket.close(ec);
  }
}

void detail::ServerImpl::Place(const std::shared_ptr<Waiter>& w) {
  if (!w->placing) {
    w->placing = true;
    ++placing;
  }
  // Its wait for bytes ends first: the socket moves once nothing uses it.
  if (w->watching) {
    beast::error_code ec;
    w->socket.cancel(ec);
    return;
  }
  --placing;
  Leave(*w, false);
  if (stopping.load()) return;
  LetIn(waiters_whole > 0);
  beast::error_code ec;
  w->socket.non_blocking(false, ec);
  const Arrival arrival{
      .start = w->accepted, .placed = std::chrono::steady_clock::now(), .held = w->held, .held_at = w->last_byte};
  Stream stream(std::move(w->socket));
  if (opts.tls) {
    std::make_shared<TLSSession>(this, std::move(stream), std::move(w->remote), arrival, *opts.tls)->Run();
  } else {
    std::make_shared<PlainSession>(this, std::move(stream), std::move(w->remote), arrival)->Run();
  }
}

void detail::ServerImpl::Sweep() {
  if (stopping.load() || waiters.empty()) {
    sweeping = false;
    return;
  }
  // Bounds as a request's in a place: its head by `read_header_timeout`
  // from the connection's start, the rest by `read_timeout` from its first
  // byte; a whole one waits no longer than both.
  const SteadyTime now = std::chrono::steady_clock::now();
  const auto at = [](int64_t ticks) { return SteadyTime(std::chrono::steady_clock::duration(ticks)); };
  for (size_t i = waiters.size(); i-- > 0;) {
    Waiter& w = *waiters[i];
    if (w.placing) continue;
    SteadyTime until = w.accepted + opts.read_header_timeout;
    if (w.head > 0 || (opts.tls && w.ready_at != SessionBase::kNever)) {
      if (opts.read_timeout.count() > 0 && w.first_byte != SessionBase::kNever) {
        until = std::max(until, at(w.first_byte) + opts.read_timeout);
      }
    }
    if (now >= until) Leave(w, true);
  }
  for (auto* whole : {&whole_at_once, &whole_slowly}) {
    std::erase_if(*whole, [](const std::shared_ptr<Waiter>& w) { return w->gone || w->placing; });
  }
  waiting_timer.expires_after(kWaitingSweep);
  waiting_timer.async_wait([this](beast::error_code ec) {
    if (ec) {
      sweeping = false;
      return;
    }
    Sweep();
    Pump();
  });
}

void detail::ServerImpl::Admit() {
  // A place free: the waiting connection that goes first takes it.
  while (Held() < opts.max_connections && !waiters.empty()) {
    std::shared_ptr<Waiter> best = First(whole_at_once);
    if (!best) best = First(whole_slowly);
    // None whole: the one nearest, by a look at each.
    if (!best) {
      for (const auto& w : waiters) {
        if (!w->placing && (!best || Rank(*w) < Rank(*best))) best = w;
      }
    }
    if (!best) break;
    Place(best);
  }
  if (waiters.empty()) return;
  // Whatever frees a place from here on resumes this.
  waiting_room.store(true);
  // Only for one that has sent something; one picked earlier, or one being
  // placed, resumes this as it ends.
  // `evicting` read before `open`: an eviction just ended has freed its
  // place by then (see Unregister).
  if (waiters_sent == 0 || evicting.load() > 0 || placing > 0 || Held() < opts.max_connections) return;
  int64_t whole_since = SessionBase::kNever;
  for (auto* whole : {&whole_at_once, &whole_slowly}) {
    if (const auto first = First(*whole)) whole_since = std::min(whole_since, first->ready_at);
  }
  // A look that found nothing is not made again, at every byte a waiting
  // connection sends, until a connection in a place has changed, the moment
  // it named has come, or a whole request waits where none did.
  const Want want = waiters_whole > 0 ? Want::kWhole : Want::kPart;
  const uint64_t seen = changes.load();
  if (no_room && no_room->want == want && no_room->changes == seen && SteadyTicks() < no_room->until) {
    // The wake for the moment it named may have given way to a sooner one
    // that has come since.
    WakeAt(no_room->until);
    return;
  }
  int64_t look_again = SessionBase::kNever;
  if (MakeRoom(look_again, want, whole_since)) {
    no_room.reset();
    return;
  }
  no_room = NoRoom{.want = want, .changes = seen, .until = look_again};
  WakeAt(look_again);
}

bool detail::ServerImpl::RoomAmongWaiters() {
  Waiter* worst = nullptr;
  const int64_t now = SteadyTicks();
  for (const auto& w : waiters) {
    if (w->placing || w->ready_at != SessionBase::kNever) continue;
    if (now - w->accepted.time_since_epoch().count() < pace.slot) continue;
    // The furthest from a request: nothing sent (the oldest first), then
    // the least sent.
    const auto furthest = [](const Waiter& x) {
      return x.first_byte == SessionBase::kNever ? std::pair{1, -x.accepted.time_since_epoch().count()}
                                                 : std::pair{0, -static_cast<int64_t>(x.held.size())};
    };
    if (!worst || furthest(*w) > furthest(*worst)) worst = w.get();
  }
  if (!worst) return false;
  Leave(*worst, true);
  return true;
}

void detail::ServerImpl::OnArrival(beast::error_code ec) {
  if (ec == asio::error::operation_aborted || stopping.load()) return;
  if (ec) return RetryLater(ec);
  // Raised before looking: whatever changes from here on resumes accepting.
  waiting_room.store(true);
  const auto accept = [this] {
    if (waiting_room.exchange(false)) Pump();
  };
  if (Held() < opts.max_connections || static_cast<int>(waiters.size()) < opts.max_waiting || RoomAmongWaiters()) {
    return accept();
  }
  // One picked earlier is on its way out (or back): its end resumes.
  if (evicting.load() > 0 || placing > 0) return;
  // Looked at again after `evicting`: the place of an eviction that ended
  // since the first look is free by now (see Unregister), and no other
  // connection is to close for it.
  if (Held() < opts.max_connections) return accept();
  int64_t look_again = SessionBase::kNever;
  if (MakeRoom(look_again, Want::kArrival)) return;
  WakeAt(look_again);
}

bool detail::ServerImpl::MakeRoom(int64_t& look_again, Want want, int64_t whole_since) {
  using Picked = SessionBase::Picked;
  constexpr int64_t kNever = SessionBase::kNever;
  const int64_t now = SteadyTicks();
  const int64_t grace = std::max<int64_t>(Ticks(opts.idle_grace), 0);
  // Let go of after the lock: dropping the last hold on a session ends it,
  // and its end takes the lock.
  std::shared_ptr<SessionBase> victim;
  Picked what = Picked::kIdle;
  int64_t since = kNever;
  look_again = kNever;
  {
    std::lock_guard lock(mu);
    // The connection idle longest (closing ones first: idle since 0); the
    // stuck request or answer under way longest (a silent connection is a
    // stuck first request); the one behind the pace under way longest.
    SessionBase* idlest = nullptr;
    int64_t idle_from = kNever;
    struct Transfer {
      SessionBase* session = nullptr;
      int64_t since = kNever;
      Picked what = Picked::kReading;
      void Take(SessionBase* s, int64_t t, Picked w) {
        if (t < since) *this = {s, t, w};
      }
    } stuck, behind;
    // For a whole request waiting: the request being read furthest from
    // whole (the least of what it declared, or of an unfinished head, then
    // the slowest since it began), under way for an eighth of the window.
    SessionBase* furthest = nullptr;
    int64_t furthest_since = kNever;
    std::pair<double, double> furthest_by{2, 0};
    // A request being read or an answer being written, which may fall
    // behind.
    bool may_fall_behind = false;
    for (const auto& [raw, weak] : sessions) {
      const int64_t idle = raw->idle_since.load();
      if (idle < idle_from) {
        idlest = raw;
        idle_from = idle;
      }
      if (idle != kNever && idle != 0 && idle > now - grace) look_again = std::min(look_again, idle + grace);
      if (pace.window <= 0) continue;
      for (const auto& [kind, t, flow] : {std::tuple{Picked::kReading, raw->reading_since.load(), &raw->in_flow},
                                          std::tuple{Picked::kWriting, raw->writing_since.load(), &raw->out_flow}}) {
        if (t == kNever) continue;
        may_fall_behind = true;
        const bool silent = kind == Picked::kReading && flow->Total() == 0;
        if (silent && now - t >= pace.slot) {
          stuck.Take(raw, t, Picked::kSilent);
        } else if (pace.Stuck(*flow, t, now)) {
          stuck.Take(raw, t, kind);
        } else if (pace.Behind(*flow, t, now)) {
          behind.Take(raw, t, kind);
          // Stuck, if it stays behind, once under way for the window.
          look_again = std::min(look_again, t + pace.window);
        } else {
          look_again = std::min(look_again, pace.LookAgain(t, now));
          if (want == Want::kWhole && kind == Picked::kReading && now - t >= pace.slot) {
            const auto sent = static_cast<double>(flow->SinceStart());
            const uint64_t expected = raw->expected.load();
            const std::pair<double, double> by{expected > 0 ? sent / static_cast<double>(expected) : 0,
                                               sent / static_cast<double>(now - t)};
            if (by < furthest_by) {
              furthest = raw;
              furthest_since = t;
              furthest_by = by;
            }
          }
        }
      }
    }
    SessionBase* pick = nullptr;
    room_by = Room::kNone;
    close_next_idle.store(false);
    if (idlest && idle_from <= now - grace) {
      pick = idlest;
      since = idle_from;
      // One closing after its answer for the client waiting is room made
      // past the bound it was asked for at.
      room_by = idlest->closes_for_room.load() ? Room::kJustIdle : Room::kIdle;
    } else if (stuck.session) {
      pick = stuck.session;
      since = stuck.since;
      what = stuck.what;
      room_by = Room::kStuck;
    } else if (want == Want::kPart) {
      // One that has sent part of a request only waits for what is idle or
      // stuck: it is no nearer a whole request than those it would push out.
    } else {
      // Room wanted with nothing idle long or stuck: once for the grace,
      // what is behind the pace goes; once for the grace with nothing
      // behind either, or at once when nothing could fall behind, a
      // connection that went idle just now goes, or else the next to.
      // For whole requests waiting, the bound is the longest waiting one's,
      // from when it became whole, for each tier.
      if (want == Want::kWhole) {
        wanting_since = wanting_idle_since = std::min(wanting_since, whole_since);
      }
      if (wanting_since == kNever) wanting_since = now;
      if (wanting_idle_since == kNever) wanting_idle_since = now;
      const bool late = now - wanting_since >= grace;
      if (late && behind.session) {
        pick = behind.session;
        since = behind.since;
        what = behind.what;
        room_by = Room::kBehind;
      } else if (late && furthest) {
        pick = furthest;
        since = furthest_since;
        what = Picked::kFurthest;
        room_by = Room::kFurthest;
      } else if (!may_fall_behind || now - wanting_idle_since >= grace) {
        room_by = Room::kJustIdle;
        if (idlest) {
          pick = idlest;
          since = idle_from;
        } else {
          close_next_idle.store(true);
        }
      } else {
        look_again = std::min(look_again, (late ? wanting_idle_since : wanting_since) + grace);
      }
    }
    if (!pick) return false;
    victim = sessions.at(pick).lock();
  }
  // Already on its way out: its end resumes accepting.
  if (!victim) return true;
  if (!victim->evicted.exchange(true)) evicting.fetch_add(1);
  victim->PostEvict(what, since);
  return true;
}

void detail::ServerImpl::WakeAt(int64_t at) {
  // A wake already due sooner stands: a later one would put it off.
  if (at == SessionBase::kNever || (room_wake > SteadyTicks() && room_wake <= at)) return;
  room_wake = at;
  room_timer.expires_at(SteadyTime(std::chrono::steady_clock::duration(at)) + std::chrono::milliseconds(1));
  room_timer.async_wait([this](beast::error_code ec) {
    if (!ec && waiting_room.exchange(false)) Pump();
  });
}

Server::Server(Handler handler, Options options)
    : impl_(std::make_unique<detail::ServerImpl>(std::move(handler), std::move(options))) {}

Server::~Server() { (void)Shutdown(base::Duration::zero()); }

base::Status Server::Listen(std::string_view addr) {
  auto fail = [&](const std::string& cause) { return base::Error::New("listen " + std::string(addr) + ": " + cause); };
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  base::Listening on = base::ListenTCP(host, std::string(addr.substr(colon + 1)));
  if (!on.ok()) {
    // In the system's words as they are ("Address already in use").
    return fail(on.failure.err != 0 ? std::error_code(on.failure.err, std::system_category()).message()
                                    : on.failure.cause);
  }
  beast::error_code ec;
  auto& a = impl_->acceptor;
  if (a.Assign(std::move(on.sockets), ec); ec) return fail(ec.message());
  impl_->addr = FormatEndpoint(a.local_endpoint(ec));
  return base::OkStatus();
}

std::string Server::Addr() const { return impl_->addr; }

base::Status Server::Start() {
  if (!impl_->acceptor.is_open()) return base::Error::New("http: server is not listening");
  if (impl_->started.exchange(true)) return base::Error::New("http: server already started");
  asio::post(impl_->accept_strand, [impl = impl_.get()] { impl->Pump(); });
  impl_->threads.reserve(static_cast<size_t>(impl_->opts.io_threads));
  for (int i = 0; i < impl_->opts.io_threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
  }
  for (int i = 0; i < impl_->opts.workers + impl_->opts.wait_workers; ++i) {
    auto& queue = i < impl_->opts.workers ? impl_->deferred : impl_->waiting;
    impl_->workers.emplace_back([&queue] {
      while (auto work = queue.Pop(base::Context())) (*work)();
    });
  }
  return base::OkStatus();
}

base::Status Server::Shutdown(base::Duration grace) {
  detail::ServerImpl& impl = *impl_;
  if (impl.joined) return base::OkStatus();
  impl.stopping.store(true);
  asio::dispatch(impl.accept_strand, [&impl] {
    beast::error_code ec;
    impl.acceptor.close(ec);
    impl.retry.cancel();
    impl.room_timer.cancel();
    impl.waiting_timer.cancel();
    while (!impl.waiters.empty()) impl.Leave(*impl.waiters.back(), true);
    impl.whole_at_once.clear();
    impl.whole_slowly.clear();
  });
  base::Status result;
  if (impl.started.load()) {
    using Stop = SessionBase::Stop;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + grace;
    const auto wait = [&impl](SteadyTime by) {
      std::unique_lock lock(impl.mu);
      return impl.cv.wait_until(lock, by, [&] { return impl.sessions.empty(); });
    };
    for (auto& s : impl.Live()) s->PostStop(Stop::kIdle);
    // A request still coming a moment into the stop is not waited for, nor
    // an answer its client does not take (looked at again each moment
    // after, for one that stalls later): a client that sends slowly, never
    // ends, or reads nothing does not hold the stop up (with a shorter
    // grace, the grace's end closes it).
    bool done = false;
    for (auto at = start + kUnreadAtStop; !done && at < until; at += kWaitingSweep) {
      done = wait(at);
      if (!done) {
        for (auto& s : impl.Live()) s->PostStop(Stop::kUnread);
      }
    }
    if (!done && !wait(until)) result = base::Error::New("http: shutdown deadline exceeded");
    for (auto& s : impl.Live()) s->PostStop(Stop::kAll);
  }
  // The I/O threads end once no deferred work is left to send.
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  impl.LogRefusals(false, true);
  impl.deferred.Close();
  impl.waiting.Close();
  for (auto& t : impl.workers) t.join();
  impl.workers.clear();
  impl.joined = true;
  return result;
}

int Server::OpenConnections() const { return impl_->open.load(); }

int Server::WaitingConnections() const { return impl_->waiting_count.load(); }

int Server::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  int idle = 0;
  for (const auto& [raw, weak] : impl_->sessions) {
    if (raw->idle_since.load() != SessionBase::kNever || raw->awaiting_first.load()) ++idle;
  }
  return idle;
}

}  // namespace orvel::httpserver
