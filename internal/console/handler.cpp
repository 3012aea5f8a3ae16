#include "internal/console/handler.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/console/fs.h"

namespace orvel::console {
namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kHashedCache = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

// A strong entity tag from the content: FNV-1a, 64 bits, in hexadecimal,
// then "-<coding>" for a compressed form.
std::string ContentTag(std::string_view data, std::string_view coding = {}) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) tag += kHex[(h >> shift) & 0xf];
  if (!coding.empty()) {
    tag += '-';
    tag += coding;
  }
  tag += '"';
  return tag;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The content codings the tree may hold a file in besides its own bytes, in
// the order preferred when the client weighs them alike: the smaller first.
enum Coding : size_t { kBrotli, kGzip, kCodings };
constexpr std::string_view kCodingName[kCodings] = {"br", "gzip"};
constexpr std::string_view kCodingSuffix[kCodings] = {".br", ".gz"};

// A weight of "Accept-Encoding" in thousandths ("q=0.5" is 500); -1 when the
// weight is not a valid qvalue.
int QValue(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  int q = (v[0] - '0') * 1000;
  if (v.size() == 1) return q;
  if (v[1] != '.' || v.size() > 5) return -1;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return -1;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q > 1000 ? -1 : q;
}

// What "Accept-Encoding" says of each coding: its weight, or -1 when unnamed.
struct AcceptedCodings {
  bool present = false;
  int coding[kCodings] = {-1, -1};
  int identity = -1;
  int any = -1;  // "*"

  explicit AcceptedCodings(const httpserver::Headers& headers) {
    for (std::string_view value : headers.Values("Accept-Encoding")) {
      present = true;
      while (!value.empty()) {
        size_t comma = value.find(',');
        if (comma == std::string_view::npos) comma = value.size();
        Weigh(value.substr(0, comma));
        value.remove_prefix(std::min(comma + 1, value.size()));
      }
    }
  }

  // The weight of the coding at `i`, or of the bytes as they are when `i` is kCodings.
  int Weight(size_t i) const {
    const int named = i == kCodings ? identity : coding[i];
    if (named >= 0) return named;
    if (any >= 0) return any;
    // Unnamed: the bytes as they are stay acceptable, below any coding the
    // client names; a coding it does not name is not acceptable.
    return i == kCodings ? 1 : 0;
  }

 private:
  // One entry: "gzip", "br;q=0.8", "*;q=0", "identity; q=1".
  void Weigh(std::string_view entry) {
    const size_t semi = entry.find(';');
    const std::string name = base::ToLower(base::TrimSpace(entry.substr(0, semi)));
    if (name.empty()) return;
    int q = 1000;
    if (semi != std::string_view::npos) {
      std::string_view params = entry.substr(semi + 1);
      while (!params.empty()) {
        size_t next = params.find(';');
        if (next == std::string_view::npos) next = params.size();
        const std::string_view param = base::TrimSpace(params.substr(0, next));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') q = QValue(param.substr(2));
        params.remove_prefix(std::min(next + 1, params.size()));
      }
      // An entry with a malformed weight is ignored, as if unnamed.
      if (q < 0) return;
    }
    if (name == "*") {
      any = q;
    } else if (name == "identity") {
      identity = q;
    } else if (name == "br") {
      coding[kBrotli] = q;
    } else if (name == "gzip" || name == "x-gzip") {
      coding[kGzip] = q;
    }
  }
};

// Whether "If-None-Match" lists `tag` (compared weakly) or "*".
bool NoneMatchHits(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t' || header.front() == ',')) {
      header.remove_prefix(1);
    }
    if (header.empty()) break;
    if (header.front() == '*') return true;
    if (StartsWith(header, "W/")) header.remove_prefix(2);
    if (header.empty() || header.front() != '"') return false;
    const size_t close = header.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (header.substr(0, close + 1) == tag) return true;
    header.remove_prefix(close + 1);
  }
  return false;
}

// Characters a listing's link may carry unescaped (besides letters and digits).
bool PathSafe(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' ||
         c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
         c == ':' || c == '@';
}

std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (PathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  // A first segment holding ":" would read as a scheme.
  const size_t colon = out.find(':');
  if (colon != std::string::npos && out.find('/') > colon) out.insert(0, "./");
  return out;
}

// The embedded tree. A file "x.br" or "x.gz" beside a file "x" is x's bytes
// compressed by the build: it is no file of its own (neither served by its
// name nor listed) but the form x is sent in to a client that accepts it.
class Tree {
 public:
  explicit Tree(httpserver::EmbeddedDir dir) : dir_(std::move(dir)) {
    const auto& files = dir_.files();
    const size_t n = files.size();
    tags_.resize(n);
    encoded_.assign(n, {-1, -1});
    form_of_other_.assign(n, false);
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < kCodings; ++c) {
        if (!EndsWith(files[i].name, kCodingSuffix[c])) continue;
        const int plain = Find(files[i].name.substr(0, files[i].name.size() - kCodingSuffix[c].size()));
        if (plain < 0) continue;
        encoded_[static_cast<size_t>(plain)][c] = static_cast<int>(i);
        form_of_other_[i] = true;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      tags_[i][kCodings] = ContentTag(files[i].data);
      // Each form has its own tag, so a cache revalidates the form it holds.
      for (size_t c = 0; c < kCodings; ++c) {
        const int e = encoded_[i][c];
        if (e >= 0) tags_[i][c] = ContentTag(files[static_cast<size_t>(e)].data, kCodingName[c]);
      }
    }
    shell_ = Index("index.html");
  }

  // The file `name` (relative, cleaned), or -1.
  int Index(std::string_view name) const {
    const int i = Find(name);
    return i >= 0 && !form_of_other_[static_cast<size_t>(i)] ? i : -1;
  }

  // Whether `name` (relative, cleaned; "" for the root) is a folder of the tree.
  bool IsFolder(std::string_view name) const {
    if (name.empty()) return true;
    const std::string prefix = std::string(name) + "/";
    return std::any_of(dir_.files().begin(), dir_.files().end(),
                       [&](const auto& f) { return StartsWith(f.name, prefix); });
  }

  // The entries directly inside the folder `name`, sorted; folders end in "/".
  std::vector<std::string> Entries(std::string_view name) const {
    const std::string prefix = name.empty() ? "" : std::string(name) + "/";
    std::set<std::string> entries;
    const auto& files = dir_.files();
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (form_of_other_[i] || !StartsWith(f.name, prefix)) continue;
      const std::string_view rest = f.name.substr(prefix.size());
      const size_t slash = rest.find('/');
      entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
    }
    return {entries.begin(), entries.end()};
  }

  // Answers the file at `index` in the form the client accepts best, with
  // that form's tag, the cache policy, conditions and ranges (of the bytes sent).
  void ServeFile(httpserver::Request& req, httpserver::Response& res, int index) const {
    const auto i = static_cast<size_t>(index);
    const auto& file = dir_.files()[i];
    const size_t coding = Choose(req.headers, i);
    const std::string& tag = tags_[i][coding];
    const auto& sent = coding == kCodings ? file : dir_.files()[static_cast<size_t>(encoded_[i][coding])];
    if (HasEncodings(i)) res.headers.Set("Vary", "Accept-Encoding");
    res.headers.Set("ETag", tag);
    res.headers.Set("Cache-Control", StartsWith(file.name, "assets/") ? kHashedCache : kRevalidate);
    if ((req.method == "GET" || req.method == "HEAD") && NoneMatchHits(req.headers.Get("If-None-Match"), tag)) {
      res.status = 304;
      return;
    }
    const std::string_view if_range = req.headers.Get("If-Range");
    if (!if_range.empty() && if_range != tag) req.headers.Del("Range");
    httpserver::ServeContent(req, res, file.name, sent.data);
    // Only the form's bytes, whole or a range of them, are in its coding; a
    // refused range is answered in plain text.
    if (coding != kCodings && (res.status == 200 || res.status == 206)) {
      res.headers.Set("Content-Encoding", kCodingName[coding]);
    }
  }

  void ServeShell(httpserver::Request& req, httpserver::Response& res) const {
    if (shell_ < 0) return httpserver::WriteTextError(res, 404, kNotFound);
    req.headers.Del("Range");
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    ServeFile(req, res, shell_);
  }

  void ServeListing(httpserver::Response& res, std::string_view folder) const {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& entry : Entries(folder)) {
      body += "<a href=\"" + EscapeHTML(EscapePath(entry)) + "\">" + EscapeHTML(entry) + "</a>\n";
    }
    body += "</pre>\n";
    res.body = std::move(body);
  }

 private:
  // The file named exactly `name`, an encoded form or not; -1 when absent.
  int Find(std::string_view name) const {
    const auto& files = dir_.files();
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }

  bool HasEncodings(size_t i) const {
    return std::any_of(encoded_[i].begin(), encoded_[i].end(), [](int e) { return e >= 0; });
  }

  // The form of file `i` to send: the coding the client weighs highest among
  // those the tree holds (kCodings for the bytes as they are), the smaller on a
  // tie. With no "Accept-Encoding", or when it refuses every form held, the
  // bytes as they are: every client can read them.
  size_t Choose(const httpserver::Headers& headers, size_t i) const {
    const AcceptedCodings accepted(headers);
    if (!accepted.present) return kCodings;
    size_t best = kCodings;
    int best_weight = accepted.Weight(kCodings);
    for (size_t c = 0; c < kCodings; ++c) {
      const int weight = accepted.Weight(c);
      if (encoded_[i][c] >= 0 && weight > 0 && (weight > best_weight || (weight == best_weight && best == kCodings))) {
        best = c;
        best_weight = weight;
      }
    }
    return best;
  }

  httpserver::EmbeddedDir dir_;
  // Per file: the tag of each encoded form, then of its own bytes (at kCodings).
  std::vector<std::array<std::string, kCodings + 1>> tags_;
  // Per file: the index of each encoded form, -1 when the build made none.
  std::vector<std::array<int, kCodings>> encoded_;
  // Per file: whether it is an encoded form of another file.
  std::vector<bool> form_of_other_;
  int shell_ = -1;
};

void Redirect(const httpserver::Request& req, httpserver::Response& res, std::string location) {
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  res.status = 301;
  res.headers.Set("Location", location);
}

// A standard file server over the tree: the request's path decides.
void ServeFromTree(const Tree& tree, httpserver::Request& req, httpserver::Response& res) {
  std::string url = req.path;
  if (!StartsWith(url, "/")) url.insert(0, "/");
  if (EndsWith(url, "/index.html")) return Redirect(req, res, "./");
  const std::string name = CleanPath(url).substr(1);
  const int file = tree.Index(name);
  if (file >= 0) {
    if (url.back() == '/') return Redirect(req, res, "../" + std::string(BaseName(url)));
    return tree.ServeFile(req, res, file);
  }
  if (!tree.IsFolder(name)) return httpserver::WriteTextError(res, 404, kNotFound);
  if (url.back() != '/') return Redirect(req, res, std::string(BaseName(url)) + "/");
  const int index = tree.Index(name.empty() ? "index.html" : name + "/index.html");
  if (index >= 0) return tree.ServeFile(req, res, index);
  tree.ServeListing(res, name);
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view segment = p.substr(pos, slash - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

httpserver::Handler NewHandler(httpserver::EmbeddedDir dir) {
  auto tree = std::make_shared<const Tree>(std::move(dir));
  return [tree](httpserver::Request& req, httpserver::Response& res) {
    std::string_view rest = req.path;
    if (StartsWith(rest, "/")) rest.remove_prefix(1);
    const std::string name = rest.empty() ? std::string("index.html") : CleanPath(rest).substr(1);
    if (tree->Index(name) >= 0 || tree->IsFolder(name)) return ServeFromTree(*tree, req, res);
    if (StartsWith(rest, "api/")) return httpserver::WriteTextError(res, 404, kNotFound);
    tree->ServeShell(req, res);
  };
}

base::Result<httpserver::Handler> Handler() {
  auto tree = FS();
  if (!tree.ok()) return tree.error();
  return NewHandler(std::move(*tree));
}

}  // namespace orvel::console
