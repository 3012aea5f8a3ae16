// One low-level endpoint event as an event source delivers it: a process
// start or exit, a TCP connection, a TLS read or write.
//
//   sensor::Event ev{.kind = sensor::kTCPConnect, .pid = 4242, .comm = "node",
//                    .dst_addr = *sensor::IPAddr::Parse("10.0.0.7"), .dst_port = 443};
//   auto json = base::ToJson(ev);  // {"kind":"tcp_connect","timestamp":...,"pid":4242,...}
//
// What each kind carries:
//   process_exec             pid, ppid, comm, exe_path, args, timestamp
//   process_exit             pid, timestamp
//   tcp_connect              pid, comm, exe_path, dst_addr, dst_port, timestamp
//   tcp_accept               pid, comm, exe_path, src_addr/src_port (the remote peer), timestamp
//   tls_read, tls_write      pid, comm, exe_path, payload, timestamp
// Any other kind is carried through unchanged. tenant_id and agent_id are
// optional for every kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace orvel::sensor {

// The kind of an event, as text: the kinds below, or any other text.
using EventKind = std::string;

inline constexpr std::string_view kProcessExec = "process_exec";
inline constexpr std::string_view kProcessExit = "process_exit";
inline constexpr std::string_view kTCPConnect = "tcp_connect";
inline constexpr std::string_view kTCPAccept = "tcp_accept";
inline constexpr std::string_view kTLSRead = "tls_read";
inline constexpr std::string_view kTLSWrite = "tls_write";

// An IP address of 4 or 16 bytes, or none (empty).
class IPAddr {
 public:
  IPAddr() = default;

  // Dotted IPv4 ("10.0.0.7") or IPv6 text ("fe80::1"); none for anything else.
  static std::optional<IPAddr> Parse(std::string_view text);
  // 4 or 16 raw bytes in network order; none for another length.
  static std::optional<IPAddr> FromBytes(std::span<const uint8_t> bytes);

  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), len_}; }

  // The usual text form: dotted for IPv4 (also for an IPv4 address held in
  // 16 bytes as ::ffff:a.b.c.d), RFC 5952 for IPv6, "" when empty.
  std::string String() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) { return a.len_ == b.len_ && a.bytes_ == b.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

struct Event {
  EventKind kind;
  base::Time timestamp;  // zero when the source gives none
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string comm;      // short command name
  std::string exe_path;  // executable path
  std::vector<std::string> args;
  IPAddr src_addr;
  IPAddr dst_addr;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::string payload;  // bytes read or written, for the TLS kinds
  std::string tenant_id;
  std::string agent_id;

  // {"kind","timestamp","pid","ppid","comm", then "exe_path","args",
  // "src_addr","dst_addr","src_port","dst_port","tenant_id","agent_id" when
  // not empty}. The payload is never written: it is what a TLS stream
  // carried (keys, tokens), and this form goes to outside subscribers.
  void WriteJson(base::JsonWriter& w) const;
};

}  // namespace orvel::sensor
