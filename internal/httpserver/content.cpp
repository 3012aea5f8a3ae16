/*
 * Answers an HTTP request with bytes held in memory and manages folders of such files.
 * ServeContent picks a content type from the name's extension through kTypes. For a GET or HEAD
 * carrying Range, it asks ParseRange for an outcome and turns it into a 206 slice, a 416 error or
 * the whole body. ParseRange reads each position with ParseDigits, so numbers too large for 64
 * bits are clamped rather than rejected. EmbeddedDir stores only name and data views; Sub narrows
 * it to one folder and Find looks a name up.
 */
#include "internal/httpserver/content.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

namespace orvel::httpserver {
namespace {

struct TypeByExt {
  std::string_view ext;
  std::string_view type;
};

// Keys keep their leading dot and are matched without regard to case by a linear scan, so order
// has no effect on lookup.
constexpr std::array kTypes{
    TypeByExt{".avif", "image/avif"},
    TypeByExt{".css", "text/css; charset=utf-8"},
    TypeByExt{".gif", "image/gif"},
    TypeByExt{".htm", "text/html; charset=utf-8"},
    TypeByExt{".html", "text/html; charset=utf-8"},
    TypeByExt{".ico", "image/vnd.microsoft.icon"},
    TypeByExt{".jpeg", "image/jpeg"},
    TypeByExt{".jpg", "image/jpeg"},
    TypeByExt{".js", "text/javascript; charset=utf-8"},
    TypeByExt{".json", "application/json"},
    TypeByExt{".map", "application/json"},
    TypeByExt{".mjs", "text/javascript; charset=utf-8"},
    TypeByExt{".pdf", "application/pdf"},
    TypeByExt{".png", "image/png"},
    TypeByExt{".svg", "image/svg+xml"},
    TypeByExt{".txt", "text/plain; charset=utf-8"},
    TypeByExt{".wasm", "application/wasm"},
    TypeByExt{".webp", "image/webp"},
    TypeByExt{".woff", "font/woff"},
    TypeByExt{".woff2", "font/woff2"},
    TypeByExt{".xml", "text/xml; charset=utf-8"},
};

// A position or length: digits only. One too large for 64 bits reads as
// the largest value, which lies past the end of any file.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A sign, a space or any trailing non-digit leaves end short of the string, so "+1" or "1x"
  // fails.
  if (end != s.data() + s.size()) return std::nullopt;
  // from_chars consumes every digit even on overflow, so the end check above has passed; clamping
  // makes "99999999999999999999-" lie past every end instead of being malformed.
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A range unit or other token: visible characters other than delimiters.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // Control bytes, space, DEL, non-ASCII bytes and the listed delimiters are rejected, so "by
    // tes" fails while "x-lines" passes.
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// kWhole means 200 with every byte, for several satisfiable ranges or a unit other than bytes;
// kNoOverlap means a well-formed header none of whose ranges starts inside the file.
enum class RangeOutcome { kWhole, kOne, kInvalid, kNoOverlap };

// Reads "bytes=a-b[, ...]" against a size (RFC 9110 §14.1): a single
// satisfiable range is returned as [first, last]. A last position past the
// end ends at the end, and a suffix longer than the file is the whole file;
// a range of another unit ("items=0-1") is none this server serves, so the
// whole file is sent.
RangeOutcome ParseRange(std::string_view header, uint64_t size, uint64_t& first, uint64_t& last) {
  const size_t equals = header.find('=');
  if (equals == std::string_view::npos) return RangeOutcome::kInvalid;
  const std::string_view unit = header.substr(0, equals);
  // A header without "=", or whose unit is not a token, is malformed; any other non-bytes unit is
  // ignored.
  if (!EqualFoldASCII(unit, "bytes")) return IsToken(unit) ? RangeOutcome::kWhole : RangeOutcome::kInvalid;
  header.remove_prefix(equals + 1);
  int satisfiable = 0;
  bool any = false;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view part = Trim(header.substr(0, comma));
    // Empty parts, as in "bytes=0-1,,", are skipped; if every part is empty, any stays false and
    // the header is invalid.
    if (!part.empty()) {
      any = true;
      const size_t dash = part.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
      const std::string_view a = Trim(part.substr(0, dash));
      const std::string_view b = Trim(part.substr(dash + 1));
      if (a.empty()) {
        // The last b bytes; "-0" asks for none, which no file can give.
        auto n = ParseDigits(b);
        if (!n) return RangeOutcome::kInvalid;
        if (*n > 0 && size > 0) {
          ++satisfiable;
          // With size 10, "-2" gives first 8 and last 9; "-20" exceeds the size and gives first 0.
          first = *n >= size ? 0 : size - *n;
          last = size - 1;
        }
      } else {
        auto s = ParseDigits(a);
        if (!s) return RangeOutcome::kInvalid;
        std::optional<uint64_t> e;
        if (!b.empty()) {
          e = ParseDigits(b);
          if (!e || *e < *s) return RangeOutcome::kInvalid;
        }
        // Only a start inside the file counts: with size 10, "10-" is no overlap, and "5-100"
        // gives 5..9 because last is clamped to size - 1.
        if (*s < size) {
          ++satisfiable;
          first = *s;
          last = e && *e < size ? *e : size - 1;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (!any) return RangeOutcome::kInvalid;
  if (satisfiable == 0) return RangeOutcome::kNoOverlap;
  // first and last hold the last satisfiable range and are read only for kOne, so "0-1,4-5" falls
  // back to the whole file.
  return satisfiable == 1 ? RangeOutcome::kOne : RangeOutcome::kWhole;
}

}  // namespace

// Names must be strictly longer than "folder/", so an entry named exactly that is left out, and
// the new entries view the same bytes as the source ones. A result with no files is returned as an
// error.
base::Result<EmbeddedDir> EmbeddedDir::Sub(std::string_view folder) const {
  EmbeddedDir out;
  const std::string prefix = std::string(folder) + "/";
  for (const auto& f : files_) {
    if (f.name.size() > prefix.size() && f.name.substr(0, prefix.size()) == prefix) {
      out.files_.push_back({f.name.substr(prefix.size()), f.data});
    }
  }
  if (out.files_.empty()) return base::Error::New("open " + std::string(folder) + ": file does not exist");
  return out;
}

// Names are compared exactly, case included; the first match wins.
const EmbeddedFile* EmbeddedDir::Find(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string_view ContentTypeByName(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // Only a dot after the last slash marks an extension, so "dir.d/README" is unknown.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = name.substr(dot);
  for (const auto& t : kTypes) {
    if (EqualFoldASCII(t.ext, ext)) return t.type;
  }
  return "application/octet-stream";
}

void ServeContent(const Request& req, Response& res, std::string_view name, std::string_view data) {
  if (!res.headers.Has("Content-Type")) res.headers.Set("Content-Type", ContentTypeByName(name));
  res.headers.Set("Accept-Ranges", "bytes");
  const std::string_view range = req.headers.Get("Range");
  // Ranges apply only to GET and HEAD; other methods, and requests without Range, get the full
  // 200.
  if (!range.empty() && (req.method == "GET" || req.method == "HEAD")) {
    uint64_t first = 0;
    uint64_t last = 0;
    switch (ParseRange(range, data.size(), first, last)) {
      case RangeOutcome::kInvalid:
        res.headers.Set("Content-Range", "bytes */" + std::to_string(data.size()));
        WriteTextError(res, 416, "invalid range");
        return;
      case RangeOutcome::kNoOverlap:
        res.headers.Set("Content-Range", "bytes */" + std::to_string(data.size()));
        WriteTextError(res, 416, "invalid range: failed to overlap");
        return;
      case RangeOutcome::kOne:
        res.status = 206;
        res.headers.Set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                             std::to_string(data.size()));
        // ParseRange ensures first <= last < size, so the length stays in bounds: "bytes=0-3" on
        // ten bytes yields four.
        res.body.assign(data.substr(first, last - first + 1));
        return;
      case RangeOutcome::kWhole: break;
    }
  }
  res.status = 200;
  res.body.assign(data);
}

}  // namespace orvel::httpserver
