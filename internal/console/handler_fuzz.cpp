// The console's file handler, fed a request made of fuzz bytes: a method,
// a target and header lines ("Range", "Accept-Encoding", "If-None-Match",
// "If-Range" among them). Whatever is asked:
// - the status is one the handler documents (200, 206, 301, 304, 404, 416);
// - a 206 is exactly the slice of one form of a file that its
//   "Content-Range" names, and a 416 names the size of one;
// - compressed bytes, whole or a slice, go only with "Content-Encoding"
//   naming their coding, and only to a client whose "Accept-Encoding" takes
//   that coding; the bytes as they are never carry a coding;
// - a 304 answers only a GET or HEAD whose "If-None-Match" names the tag or
//   "*", and the tag itself always gets one; "If-Range" naming another tag
//   gets the whole file;
// - a redirect stays on this site (a relative "Location").
//
// Input: lines; the first is the method, the second the target, each other
// "Name: value" (added as sent, so a name may repeat). "@TAG" in a value
// stands for the entity tag the handler gives the same request without
// conditions, so that the fuzzer reaches matching tags.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/console/handler.h"
#include "internal/fuzz/fuzz.h"
#include "internal/httpserver/content.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/response.h"

namespace {

using orvel::fuzz::Check;
namespace hs = orvel::httpserver;

// Text of exactly `size` bytes, unlike any other file's.
std::string Filler(std::string_view label, size_t size) {
  std::string out(label);
  while (out.size() < size) out += static_cast<char>('a' + out.size() % 26);
  out.resize(size);
  return out;
}

// A small tree like the build's: forms stored compressed beside some files,
// a compressed file of its own, a folder with no index. Every file has a
// size of its own, so that a size names the file.
struct Tree {
  struct File {
    std::string name;
    std::string data;
    std::string coding;  // of a compressed form of another file; empty otherwise
  };
  std::vector<File> files;
  std::vector<hs::EmbeddedFile> embedded;
  std::map<size_t, const File*> by_size;

  Tree() {
    files = {
        {"index.html", Filler("<!doctype html><div id=\"root\">", 61), ""},
        {"index.html.gz", Filler("<shell in gzip>", 23), "gzip"},
        {"index.html.br", Filler("<shell in brotli>", 19), "br"},
        {"assets/app-Cd34.js", Filler("console.log('orvel');", 97), ""},
        {"assets/app-Cd34.js.br", Filler("<script in brotli>", 41), "br"},
        {"assets/app-Cd34.js.gz", Filler("<script in gzip>", 43), "gzip"},
        {"assets/style-Ab12.css", Filler("body{}", 37), ""},
        {"brand/logo.png", Filler("\x89PNG\r\n", 29), ""},
        {"brand/notes.txt.gz", Filler("a file of its own", 31), ""},
        {"docs/a.txt", Filler("plain text", 53), ""},
        {"docs/a.txt.gz", Filler("<text in gzip>", 47), "gzip"},
        {"docs/empty.txt", "", ""},
    };
    for (const auto& f : files) {
      embedded.push_back({f.name, f.data});
      by_size[f.data.size()] = &f;
    }
  }
};

const Tree& TheTree() {
  static const Tree* const tree = new Tree();
  return *tree;
}

const hs::Handler& TheHandler() {
  static const hs::Handler* const handler =
      new hs::Handler(orvel::console::NewHandler(hs::EmbeddedDir(TheTree().embedded)));
  return *handler;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// A weight as RFC 9110 §12.4.2 writes it: "0", "0.5", "1.000"; nullopt when
// it is not one. True when above zero.
std::optional<bool> Weight(std::string_view v) {
  v = orvel::base::TrimSpace(v);
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  const bool one = v[0] == '1';
  if (v.size() == 1) return one;
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  bool above = one;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9' || (one && c != '0')) return std::nullopt;
    above = above || c != '0';
  }
  return above;
}

// Whether "Accept-Encoding" takes `coding`: the last entry naming it (or,
// with none, the last "*") has a weight above zero. Of several weights in
// one entry the last counts; an entry whose weight is not one is no entry.
bool Accepts(const hs::Headers& headers, std::string_view coding) {
  std::optional<bool> named;
  std::optional<bool> any;
  for (std::string_view value : headers.Values("Accept-Encoding")) {
    while (true) {
      const size_t comma = value.find(',');
      const std::string_view entry = value.substr(0, comma);
      const size_t semi = entry.find(';');
      const std::string name = Lower(orvel::base::TrimSpace(entry.substr(0, semi)));
      std::optional<bool> takes = true;
      std::string_view params = semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1);
      while (!params.empty()) {
        const size_t next = params.find(';');
        const std::string_view param = orvel::base::TrimSpace(params.substr(0, next));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
          takes = Weight(param.substr(2));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      }
      if (takes && (name == coding || (coding == "gzip" && name == "x-gzip"))) named = *takes;
      if (takes && name == "*") any = *takes;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return named ? *named : any.value_or(false);
}

bool IsDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::optional<uint64_t> Number(std::string_view s) {
  uint64_t v = 0;
  if (!IsDigits(s) || std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

// The file whose bytes were sent (whole or a slice) was `f`: its coding and
// the client's must agree.
void CheckForm(const hs::Request& req, const hs::Response& res, const Tree::File& f) {
  const std::string_view sent = res.headers.Get("Content-Encoding");
  if (f.coding.empty()) {
    Check(sent.empty(), "the bytes as they are carry no Content-Encoding");
    return;
  }
  Check(sent == f.coding, "compressed bytes carry the Content-Encoding of their coding");
  Check(Accepts(req.headers, f.coding), "compressed bytes go only to a client that accepts their coding");
  Check(res.headers.Get("Vary") == "Accept-Encoding", "a form chosen by Accept-Encoding varies on it");
}

void Serve(hs::Request& req, hs::Response& res) { TheHandler()(req, res); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = orvel::fuzz::Text(data, size);
  std::vector<std::string_view> lines;
  while (!input.empty() && lines.size() < 64) {
    const size_t nl = input.find('\n');
    lines.push_back(input.substr(0, nl));
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  if (lines.size() < 2 || lines[0].empty()) return 0;
  auto made = hs::Request::Make(lines[0], lines[1]);
  if (!made.ok()) return 0;
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 2; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    fields.emplace_back(lines[i].substr(0, colon), orvel::base::TrimSpace(lines[i].substr(colon + 1)));
  }

  // The same request without conditions or ranges: its tag.
  hs::Request plain = *made;
  for (const auto& [name, value] : fields) {
    const std::string n = Lower(name);
    if (n != "range" && n != "if-none-match" && n != "if-range") plain.headers.Add(name, value);
  }
  hs::Response plain_res;
  Serve(plain, plain_res);
  const std::string tag(plain_res.headers.Get("ETag"));

  hs::Request req = *made;
  for (auto& [name, value] : fields) {
    for (size_t at; (at = value.find("@TAG")) != std::string::npos;) value.replace(at, 4, tag);
    req.headers.Add(name, value);
  }
  const hs::Request asked = req;  // the handler may drop a Range it ignores
  hs::Response res;
  Serve(req, res);

  const Tree& tree = TheTree();
  const bool get_or_head = asked.method == "GET" || asked.method == "HEAD";
  const std::string_view etag = res.headers.Get("ETag");
  const std::string_view if_none_match = asked.headers.Get("If-None-Match");
  const std::string_view if_range = asked.headers.Get("If-Range");
  const std::string_view content_range = res.headers.Get("Content-Range");
  switch (res.status) {
    case 200: {
      Check(content_range.empty(), "a whole answer names no range");
      bool found = false;
      for (const auto& f : tree.files) {
        if (f.data == res.body) {
          CheckForm(asked, res, f);
          found = true;
          break;
        }
      }
      if (!found) {
        Check(res.body.starts_with("<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"),
              "a whole answer is a file of the tree or a folder's listing");
        Check(!res.headers.Has("Content-Encoding"), "a listing is not compressed");
        for (const auto& f : tree.files) {
          if (f.coding.empty()) continue;
          const std::string entry = ">" + f.name.substr(f.name.rfind('/') + 1) + "</a>";
          Check(res.body.find(entry) == std::string::npos, "a compressed form is not listed");
        }
      }
      break;
    }
    case 206: {
      Check(get_or_head && asked.headers.Has("Range"), "a part answers a GET or HEAD with a Range");
      Check(if_range.empty() || if_range == etag, "If-Range naming another tag gets the whole file");
      Check(content_range.starts_with("bytes "), "a part names its range in bytes");
      const std::string_view spec = content_range.substr(6);
      const size_t dash = spec.find('-');
      const size_t slash = spec.find('/');
      Check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash,
            "Content-Range reads first-last/size");
      const auto first = Number(spec.substr(0, dash));
      const auto last = Number(spec.substr(dash + 1, slash - dash - 1));
      const auto total = Number(spec.substr(slash + 1));
      Check(first && last && total && *first <= *last && *last < *total, "Content-Range names a range within the file");
      const auto it = tree.by_size.find(*total);
      Check(it != tree.by_size.end(), "Content-Range names the size of a form of a file");
      const Tree::File& f = *it->second;
      Check(res.body == f.data.substr(*first, *last - *first + 1), "a part is exactly the slice Content-Range names");
      CheckForm(asked, res, f);
      break;
    }
    case 416: {
      Check(get_or_head && asked.headers.Has("Range"), "416 answers a GET or HEAD with a Range");
      Check(if_range.empty() || if_range == etag, "If-Range naming another tag gets the whole file");
      Check(content_range.starts_with("bytes */"), "416 names the size of the file");
      const auto total = Number(content_range.substr(8));
      Check(total && tree.by_size.contains(*total), "416 names the size of a form of a file");
      Check(!res.headers.Has("Content-Encoding"), "a refusal is not compressed");
      break;
    }
    case 304: {
      Check(get_or_head, "304 answers a GET or HEAD only");
      Check(res.body.empty(), "304 has no body");
      Check(!etag.empty(), "304 carries the tag");
      Check(if_none_match.find(etag) != std::string_view::npos || if_none_match.find('*') != std::string_view::npos,
            "304 only when If-None-Match names the tag or *");
      break;
    }
    case 301: {
      const std::string_view location = res.headers.Get("Location");
      Check(!location.empty(), "a redirect names where");
      Check(location[0] != '/' && location[0] != '\\', "a redirect is relative");
      const size_t colon = location.find(':');
      Check(colon == std::string_view::npos || location.find('/') < colon, "a redirect names no scheme");
      break;
    }
    case 404: Check(res.body == "404 page not found\n", "404 says so"); break;
    default: Check(false, "the status is one the handler documents");
  }
  Check(etag.empty() || tag.empty() || etag == tag, "a file's tag does not depend on conditions or ranges");
  // The tag itself, alone, always gets 304.
  if (get_or_head && !tag.empty() && asked.headers.Values("If-None-Match").size() == 1 && if_none_match == tag &&
      etag == tag) {
    Check(res.status == 304, "If-None-Match naming the tag gets 304");
  }
  return 0;
}
