#include "internal/console/handler.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/console/fs.h"

namespace orvel::console {
namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kHashedCache = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

// A strong entity tag from the content: FNV-1a, 64 bits, in hexadecimal.
std::string ContentTag(std::string_view data) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) tag += kHex[(h >> shift) & 0xf];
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

class Tree {
 public:
  explicit Tree(httpserver::EmbeddedDir dir) : dir_(std::move(dir)) {
    for (const auto& f : dir_.files()) tags_.push_back(ContentTag(f.data));
    shell_ = Index("index.html");
  }

  // The file `name` (relative, cleaned), or -1.
  int Index(std::string_view name) const {
    const auto& files = dir_.files();
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].name == name) return static_cast<int>(i);
    }
    return -1;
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
    for (const auto& f : dir_.files()) {
      if (!StartsWith(f.name, prefix)) continue;
      const std::string_view rest = f.name.substr(prefix.size());
      const size_t slash = rest.find('/');
      entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
    }
    return {entries.begin(), entries.end()};
  }

  // Answers the file at `index` with its tag, cache policy, conditions and ranges.
  void ServeFile(httpserver::Request& req, httpserver::Response& res, int index) const {
    const auto& file = dir_.files()[static_cast<size_t>(index)];
    const std::string& tag = tags_[static_cast<size_t>(index)];
    res.headers.Set("ETag", tag);
    res.headers.Set("Cache-Control", StartsWith(file.name, "assets/") ? kHashedCache : kRevalidate);
    if ((req.method == "GET" || req.method == "HEAD") && NoneMatchHits(req.headers.Get("If-None-Match"), tag)) {
      res.status = 304;
      return;
    }
    const std::string_view if_range = req.headers.Get("If-Range");
    if (!if_range.empty() && if_range != tag) req.headers.Del("Range");
    httpserver::ServeContent(req, res, file.name, file.data);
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
  httpserver::EmbeddedDir dir_;
  std::vector<std::string> tags_;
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
