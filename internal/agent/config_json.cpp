#include "internal/agent/config_json.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/text.h"

namespace orvel::agent {
namespace {

using base::Error;
using base::Json;

constexpr size_t kChunk = size_t{64} << 10;
// The longest member name worth comparing with a name of the shape: every
// spelling that folds to "mcpServers" is shorter.
constexpr size_t kMaxNameBytes = 64;
constexpr int kEnd = -1;

bool IsServerField(std::string_view key) {
  return base::EqualFold(key, "command") || base::EqualFold(key, "args") || base::EqualFold(key, "env") ||
         base::EqualFold(key, "url");
}

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

bool IsHex(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A project that can give neither a server nor an error.
bool Unused(const Json& project) {
  if (project.is_null()) return true;
  if (!project.is_object()) return false;
  return std::all_of(project.begin(), project.end(),
                     [](const Json& v) { return v.is_null() || (v.is_object() && v.empty()); });
}

class ShapeReader {
 public:
  ShapeReader(bool project, const base::JsonReader& read, const base::Context& ctx)
      : project_(project), read_(read), ctx_(ctx), buf_(kChunk) {}

  base::Result<Json> Read() {
    Json doc;
    const bool ok = Start() && Document(doc);
    // A failed read, or the end of ctx, ends the text early: that is the
    // cause, not what the text then lacks.
    if (!read_error_.ok()) return read_error_;
    if (!ok) return error_;
    return doc;
  }

 private:
  // What one server has kept so far.
  struct Server {
    size_t used = 0;
    bool over = false;
  };

  // ---- The text, a piece at a time.

  // Whether `n` bytes lie ahead, reading on as needed. Fewer at the end of
  // the text, after a failed read or once ctx has ended (recorded).
  bool Fill(size_t n) {
    if (end_ - pos_ >= n) return true;
    if (ended_) return false;
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < n && !ended_) {
      if (ctx_.Done()) {
        read_error_ = ctx_.Err();
        ended_ = true;
        break;
      }
      auto got = read_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
      if (!got.ok()) {
        read_error_ = got.error();
        ended_ = true;
      } else if (*got == 0) {
        ended_ = true;
      } else {
        end_ += std::min(*got, buf_.size() - end_);
      }
    }
    return end_ - pos_ >= n;
  }

  // The next byte, or kEnd.
  int Peek() { return pos_ < end_ || Fill(1) ? static_cast<unsigned char>(buf_[pos_]) : kEnd; }

  void SkipSpace() {
    for (;;) {
      const int c = Peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // ---- Errors: the first one counts.

  bool Fail(Error e) {
    if (error_.ok()) error_ = std::move(e);
    return false;
  }

  // The text is wrong at the current byte: named by it, or by the first
  // byte after it that is not white space; none is the end of the text.
  bool Invalid() {
    SkipSpace();
    const int c = Peek();
    return Fail(c == kEnd ? Error::New("unexpected end of JSON input")
                          : base::JsonInvalidCharacter(static_cast<char>(c)));
  }

  bool Expect(char want) {
    if (Peek() != static_cast<unsigned char>(want)) return Invalid();
    ++pos_;
    return true;
  }

  // A byte-order mark is skipped; text in UTF-16 shows a NUL in one of its
  // first two bytes (JSON starts with an ASCII character) or its own mark.
  bool Start() {
    Fill(3);
    const std::string_view head(buf_.data() + pos_, end_ - pos_);
    if (head.starts_with("\xEF\xBB\xBF")) {
      pos_ += 3;
      return true;
    }
    if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF") ||
        (head.size() >= 2 && (head[0] == '\0') != (head[1] == '\0'))) {
      return Fail(Error::New("UTF-16 text (JSON files are read as UTF-8)"));
    }
    return true;
  }

  // ---- Scalars.

  // Adds `text` to `out` while it fits in `limit` bytes; past that, as much
  // as fits, and `cut` tells the rest was left.
  static void Append(std::string* out, size_t limit, bool* cut, std::string_view text) {
    if (out == nullptr || *cut) return;
    if (out->size() + text.size() > limit) {
      out->append(text.substr(0, limit - std::min(limit, out->size())));
      *cut = true;
      return;
    }
    out->append(text);
  }

  // A string, at its opening quote. With `out` its text goes there (see
  // Append); without, the text is only checked, a run of plain bytes at a
  // time.
  bool String(std::string* out, size_t limit, bool* cut) {
    ++pos_;
    for (;;) {
      if (out != nullptr && *cut) out = nullptr;  // the rest is only checked
      if (pos_ == end_ && !Fill(1)) return Invalid();
      const char* const from = buf_.data() + pos_;
      const char* const to = buf_.data() + end_;
      const char* p = from;
      if (out == nullptr) {
        while (p < to) {
          const auto b = static_cast<unsigned char>(*p);
          if (b == '"' || b == '\\' || b < 0x20) break;
          ++p;
        }
      } else {
        while (p < to) {
          const auto b = static_cast<unsigned char>(*p);
          if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
          ++p;
        }
        Append(out, limit, cut, std::string_view(from, static_cast<size_t>(p - from)));
      }
      pos_ += static_cast<size_t>(p - from);
      if (p == to) continue;
      const auto b = static_cast<unsigned char>(*p);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return Invalid();
      if (b == '\\') {
        if (!Escape(out, limit, cut)) return false;
        continue;
      }
      // A character beyond ASCII in a kept string, or U+FFFD for a byte
      // that starts none.
      Fill(4);
      const auto [rune, size] =
          base::DecodeRune(std::string_view(buf_.data() + pos_, std::min<size_t>(4, end_ - pos_)));
      Append(
          out, limit, cut,
          rune == 0xFFFD && size == 1 ? std::string_view("\xEF\xBF\xBD") : std::string_view(buf_.data() + pos_, size));
      pos_ += size;
    }
  }

  // Four hex digits of a \u escape.
  bool Hex4(char32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = Peek();
      if (!IsHex(c)) return Invalid();
      unit = unit * 16 + static_cast<char32_t>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      ++pos_;
    }
    return true;
  }

  // An escape, at its backslash.
  bool Escape(std::string* out, size_t limit, bool* cut) {
    if (!Fill(2)) {
      pos_ = end_;
      return Invalid();
    }
    char simple = 0;
    switch (buf_[pos_ + 1]) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: ++pos_; return Invalid();
    }
    pos_ += 2;
    if (simple != 0) {
      Append(out, limit, cut, std::string_view(&simple, 1));
      return true;
    }
    char32_t unit = 0;
    if (!Hex4(unit)) return false;
    if (unit >= 0xD800 && unit < 0xDC00) {
      // With the low half after it, one character; alone, U+FFFD (and what
      // follows is read on its own).
      char32_t low = 0;
      if (Fill(6) && buf_[pos_] == '\\' && buf_[pos_ + 1] == 'u' && IsHex(buf_[pos_ + 2]) && IsHex(buf_[pos_ + 3]) &&
          IsHex(buf_[pos_ + 4]) && IsHex(buf_[pos_ + 5])) {
        const size_t at = pos_;
        pos_ += 2;
        Hex4(low);
        if (low < 0xDC00 || low >= 0xE000) pos_ = at;
      }
      unit = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      unit = 0xFFFD;
    }
    if (out != nullptr) {
      std::string encoded;
      base::AppendRune(encoded, unit);
      Append(out, limit, cut, encoded);
    }
    return true;
  }

  bool Digits() {
    if (!IsDigit(Peek())) return Invalid();
    while (IsDigit(Peek())) ++pos_;
    return true;
  }

  bool Number() {
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    for (char w : word) {
      if (!Expect(w)) return false;
    }
    return true;
  }

  bool Scalar() {
    switch (const int c = Peek()) {
      case '"': return String(nullptr, 0, nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return c == '-' || IsDigit(c) ? Number() : Invalid();
    }
  }

  // ---- Values that are not kept: checked, one byte at a time, with a bit
  // per open container (whether it is an object).

  // A member's name and its colon.
  bool SkipName() {
    SkipSpace();
    if (Peek() != '"') return Invalid();
    if (!String(nullptr, 0, nullptr)) return false;
    SkipSpace();
    return Expect(':');
  }

  bool Skip() {
    std::vector<bool> open;
    for (;;) {
      SkipSpace();
      const int c = Peek();
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxSkippedDepth) return Fail(Error::New("json: exceeded max depth"));
        ++pos_;
        SkipSpace();
        if (Peek() != (c == '{' ? '}' : ']')) {
          open.push_back(c == '{');
          if (c == '{' && !SkipName()) return false;
          continue;
        }
        ++pos_;
      } else if (!Scalar()) {
        return false;
      }
      // After a value: the next member or element, or the ends of the
      // containers around it.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        const int next = Peek();
        if (next == ',') {
          ++pos_;
          if (open.back() && !SkipName()) return false;
          break;
        }
        if (next != (open.back() ? '}' : ']')) return Invalid();
        ++pos_;
        open.pop_back();
      }
    }
  }

  // ---- Kept values. Each reader starts at the value's first byte.

  // The members of an object, at its "{": `member(name, cut)` reads each
  // value; a name longer than `name_limit()` comes cut.
  template <typename NameLimit, typename Member>
  bool Object(NameLimit name_limit, Member member) {
    ++pos_;
    SkipSpace();
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    std::string name;
    for (;;) {
      SkipSpace();
      if (Peek() != '"') return Invalid();
      name.clear();
      bool cut = false;
      if (!String(&name, name_limit(), &cut)) return false;
      SkipSpace();
      if (!Expect(':')) return false;
      SkipSpace();
      if (!member(name, cut)) return false;
      SkipSpace();
      const int c = Peek();
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c != ',') return Invalid();
      ++pos_;
    }
  }

  template <typename Element>
  bool Array(Element element) {
    ++pos_;
    SkipSpace();
    if (Peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!element()) return false;
      SkipSpace();
      const int c = Peek();
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return Invalid();
      ++pos_;
    }
  }

  // A kept value of another kind than the shape's: an empty value of its
  // kind (null for null), its text checked and dropped.
  bool Placeholder(Json& out) {
    switch (Peek()) {
      case '{': out = Json::object(); break;
      case '[': out = Json::array(); break;
      case '"': out = ""; break;
      case 't':
      case 'f': out = false; break;
      case 'n': out = nullptr; break;
      default: out = 0; break;
    }
    return Skip();
  }

  // Counts `bytes` of kept text against the file's bound and, inside a
  // server, the server's. False when the server is over its bound: nothing
  // more of it is kept.
  bool Charge(size_t bytes) {
    if (server_ != nullptr) {
      if (server_->over || server_->used + bytes > kMaxServerBytes) {
        server_->over = true;
        return false;
      }
      server_->used += bytes;
    }
    kept_ += bytes;
    return true;
  }

  size_t Remaining() const {
    if (server_ == nullptr) return kMaxServerBytes;
    return server_->over ? 0 : kMaxServerBytes - server_->used;
  }

  bool Within() {
    if (kept_ <= kMaxKeptBytes) return true;
    return Fail(Error::New("declares more than " + std::to_string(kMaxKeptBytes >> 20) + " MiB of servers"));
  }

  bool Document(Json& doc) {
    SkipSpace();
    if (Peek() == '{') {
      doc = Json::object();
      const bool ok = Object([] { return kMaxNameBytes; },
                             [&](std::string& name, bool cut) {
                               const bool servers = !cut && base::EqualFold(name, "mcpServers");
                               const bool projects = !cut && project_ && base::EqualFold(name, "projects");
                               if (!servers && !projects) return Skip();
                               Charge(name.size() + kKeptValueCost);
                               return servers ? Servers(doc[name]) : Projects(doc[name]);
                             });
      if (!ok) return false;
    } else if (!Placeholder(doc)) {
      return false;
    }
    SkipSpace();
    return Peek() == kEnd || Invalid();
  }

  // An object of servers, each under its name.
  bool Servers(Json& slot) {
    if (Peek() != '{') return Placeholder(slot);
    slot = Json::object();
    return Object([] { return kMaxServerBytes; },
                  [&](std::string& name, bool cut) {
                    Server server{.over = cut};
                    server_ = &server;
                    Charge(name.size() + kKeptValueCost);
                    Json value;
                    const bool ok = ServerValue(value);
                    server_ = nullptr;
                    if (!ok) return false;
                    if (server.over) {
                      // Its name alone, cut, for the warning.
                      kept_ -= server.used;
                      std::string shown = base::ToValidUTF8(name, kMaxShownNameBytes);
                      kept_ += shown.size() + kKeptValueCost;
                      slot[shown] = Json(Json::value_t::discarded);
                    } else {
                      slot[name] = std::move(value);
                    }
                    return Within();
                  });
  }

  bool ServerValue(Json& server) {
    if (Peek() != '{') return Placeholder(server);
    server = Json::object();
    return Object([] { return kMaxNameBytes; },
                  [&](std::string& name, bool cut) {
                    if (cut || !IsServerField(name) || !Charge(name.size() + kKeptValueCost)) return Skip();
                    Json& field = server[name];
                    if (base::EqualFold(name, "args")) return Texts(field);
                    if (base::EqualFold(name, "env")) return TextMap(field);
                    return Text(field);
                  });
  }

  // A text of a server; another kind as a placeholder.
  bool Text(Json& slot) {
    if (Peek() != '"') return Placeholder(slot);
    std::string text;
    bool cut = false;
    if (!String(&text, Remaining(), &cut)) return false;
    if (cut) server_->over = true;
    if (Charge(text.size())) slot = std::move(text);
    return true;
  }

  bool Texts(Json& slot) {
    if (Peek() != '[') return Placeholder(slot);
    slot = Json::array();
    return Array([&] {
      if (!Charge(kKeptValueCost)) return Skip();
      Json element;
      if (!Text(element)) return false;
      slot.push_back(std::move(element));
      return true;
    });
  }

  bool TextMap(Json& slot) {
    if (Peek() != '{') return Placeholder(slot);
    slot = Json::object();
    return Object([&] { return Remaining(); },
                  [&](std::string& name, bool cut) {
                    if (cut) server_->over = true;
                    if (!Charge(name.size() + kKeptValueCost)) return Skip();
                    return Text(slot[name]);
                  });
  }

  // The projects, each under its path; one with no server is not kept (and
  // replaces an earlier one of the same path, as a later member does). One
  // whose path is too long to keep whole is left out, a discarded value in
  // its place under its path cut after a byte 0xFF: no kept text holds that
  // byte, so it neither replaces a project nor is replaced by one.
  bool Projects(Json& slot) {
    if (Peek() != '{') return Placeholder(slot);
    slot = Json::object();
    return Object([] { return kMaxServerBytes; },
                  [&](std::string& path, bool cut) {
                    const size_t before = kept_;
                    Json project;
                    if (!Project(project)) return false;
                    if (Unused(project)) {
                      kept_ = before;
                      if (!cut) slot.erase(path);
                      return true;
                    }
                    if (cut) {
                      kept_ = before;
                      std::string shown(1, kLeftOutProjectMark);
                      shown += base::ToValidUTF8(path, kMaxShownNameBytes);
                      Charge(shown.size() + kKeptValueCost);
                      slot[std::move(shown)] = Json(Json::value_t::discarded);
                      return Within();
                    }
                    Charge(path.size() + kKeptValueCost);
                    slot[path] = std::move(project);
                    return Within();
                  });
  }

  bool Project(Json& project) {
    if (Peek() != '{') return Placeholder(project);
    project = Json::object();
    return Object([] { return kMaxNameBytes; },
                  [&](std::string& name, bool cut) {
                    if (cut || !base::EqualFold(name, "mcpServers")) return Skip();
                    Charge(name.size() + kKeptValueCost);
                    return Servers(project[name]);
                  });
  }

  const bool project_;
  const base::JsonReader& read_;
  const base::Context& ctx_;
  std::vector<char> buf_;
  size_t pos_ = 0;  // the next byte
  size_t end_ = 0;  // the end of what was read
  bool ended_ = false;
  Error read_error_;
  Error error_;
  size_t kept_ = 0;
  Server* server_ = nullptr;  // the server being read, if any
};

}  // namespace

base::Result<Json> ReadConfigShape(bool project, const base::JsonReader& read, const base::Context& ctx) {
  return ShapeReader(project, read, ctx).Read();
}

}  // namespace orvel::agent
