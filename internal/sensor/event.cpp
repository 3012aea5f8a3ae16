/*
 * Converts IP addresses between text and 4- or 16-byte form using the system's inet_pton and
 * inet_ntop, and writes an Event as a JSON object. Parse tries IPv4 first, then IPv6, and hands
 * the bytes to FromBytes for storage. String reverses this, printing an IPv4-mapped IPv6 address
 * in dotted form.
 */
#include "internal/sensor/event.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace orvel::sensor {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // Text longer than INET6_ADDRSTRLEN cannot be an address, so it is refused before being copied.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);  // inet_pton wants a terminated text
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes({buf, 4});
  // Text with a zone, such as fe80::1%eth0, is refused, since the 16 bytes have no room to keep
  // the zone.
  if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes({buf, 16});
  return std::nullopt;
}

std::optional<IPAddr> IPAddr::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  IPAddr a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  a.len_ = static_cast<uint8_t>(bytes.size());
  return a;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (len_ == 4) {
    return inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  }
  if (len_ == 16) {
    if (std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin())) {
      return inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf);
    }
    return inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  // Reached for an empty address, since FromBytes sets no other length.
  return "";
}

void Event::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("kind", kind);
  w.Field("timestamp", timestamp.FormatRFC3339Nano());
  w.Field("pid", pid);
  w.Field("ppid", ppid);
  w.Field("comm", comm);
  w.FieldOmitEmpty("exe_path", exe_path);
  w.FieldOmitEmpty("args", args);
  // Addresses are written only when set. Ports go through FieldOmitEmpty, so a port of 0 is left
  // out.
  if (!src_addr.empty()) w.Field("src_addr", src_addr.String());
  if (!dst_addr.empty()) w.Field("dst_addr", dst_addr.String());
  w.FieldOmitEmpty("src_port", src_port);
  w.FieldOmitEmpty("dst_port", dst_port);
  w.FieldOmitEmpty("tenant_id", tenant_id);
  w.FieldOmitEmpty("agent_id", agent_id);
  w.EndObject();
}

}  // namespace orvel::sensor
