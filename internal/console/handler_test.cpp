/*
 * Exercises the console's request handler against a small in-memory tree of files, along with the
 * tree the build actually embeds and the path cleaner. Serve turns a method, target and headers
 * into a request, runs the handler once and keeps what it answered. Each HandlerTest case gets a
 * handler freshly built over kTree. The tests cover page-shell fallback for client-side routes,
 * 404 under the API prefix, redirects, directory listings, and keeping paths inside the tree. They
 * also cover byte ranges, conditional requests, cache headers, content-coding negotiation and
 * per-form entity tags.
 */
#include "internal/console/handler.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/console/fs.h"

namespace orvel::console {
namespace {

using httpserver::EmbeddedFile;

// Every client-side route, unknown path and escaped path should answer with exactly these bytes,
// so bodies are compared against it.
constexpr std::string_view kShell = "<!doctype html><div id=\"root\"></div>";
// Twenty-one bytes long, so range cases report a total of 21; for example "bytes=0-6" selects
// "console".
constexpr std::string_view kScript = "console.log('orvel');";
// Stand-ins for the compressed forms the build stores beside a text file.
constexpr std::string_view kScriptBr = "<script in brotli>";
constexpr std::string_view kScriptGz = "<script in gzip>";
// index.html has a gzip form but no brotli form, so a shell route that accepts both can only be
// sent in gzip.
constexpr std::string_view kShellGz = "<shell in gzip>";

// Only the script is held in all three forms. The style sheet has no compressed sibling, so it is
// sent without Vary. notes.txt.gz has no plain notes.txt beside it, so it is served as a file in
// its own right.
const std::vector<EmbeddedFile> kTree = {
    {"assets/index-Ab12.css", "body{}"},
    {"assets/index-Cd34.js", kScript},
    {"assets/index-Cd34.js.br", kScriptBr},
    {"assets/index-Cd34.js.gz", kScriptGz},
    {"brand/orvel_horizontal_logo.png", "\x89PNG...."},
    {"brand/notes.txt.gz", "a file of its own"},
    {"index.html", kShell},
    {"index.html.gz", kShellGz},
};

// Content-Type and Location are copied out as strings so table rows can compare them directly; a
// header that was not set compares equal to "".
struct Answer {
  int status = 0;
  std::string type;
  std::string location;
  std::string body;
  httpserver::Headers headers;
};

// Each pair goes in through Set, which gives one header line per name. Tests that need the same
// header on several lines build the request themselves.
Answer Serve(const httpserver::Handler& h, std::string_view method, std::string_view target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = httpserver::Request::Make(method, target);
  EXPECT_TRUE(req.ok()) << target;
  for (const auto& [name, value] : headers) req->headers.Set(name, value);
  httpserver::Response res;
  h(*req, res);
  return {res.status, std::string(res.headers.Get("Content-Type")), std::string(res.headers.Get("Location")), res.body,
          res.headers};
}

class HandlerTest : public ::testing::Test {
 protected:
  httpserver::Handler handler_ = NewHandler(httpserver::EmbeddedDir(kTree));
};

TEST_F(HandlerTest, PathsTable) {
  const std::string shell(kShell);
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view type;
    std::string body;
    std::string_view location = "";
  };
  // The listing of /assets/ names only the plain files, relative to the directory. Their
  // compressed forms are left out, as they are not files of their own.
  const std::string listing =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
      "<a href=\"index-Ab12.css\">index-Ab12.css</a>\n<a href=\"index-Cd34.js\">index-Cd34.js</a>\n</pre>\n";
  // "/api" and "/apix" still get the shell, while "/api/" and everything below it is a 404 for any
  // method. A missing hashed asset falls back to the shell with 200. The redirects use relative
  // Locations and keep the query. A trailing slash after a file redirects up one level to that
  // file.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", shell},
      {"GET", "/agents/endpoints", 200, "text/html; charset=utf-8", shell},
      {"GET", "/settings?tab=x", 200, "text/html; charset=utf-8", shell},
      {"POST", "/traffic", 200, "text/html; charset=utf-8", shell},
      {"GET", "/apix", 200, "text/html; charset=utf-8", shell},
      {"GET", "/api", 200, "text/html; charset=utf-8", shell},
      {"GET", "/api/v1/nothing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"DELETE", "/api/v1/rules/7", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/index-Cd34.js", 200, "text/javascript; charset=utf-8", std::string(kScript)},
      {"GET", "/assets/index-Ab12.css", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/brand/orvel_horizontal_logo.png", 200, "image/png", "\x89PNG...."},
      {"GET", "/assets/index-Zz99.js", 200, "text/html; charset=utf-8", shell},
      {"GET", "/index.html", 301, "", "", "./"},
      {"GET", "/index.html?x=1", 301, "", "", "./?x=1"},
      {"GET", "/assets", 301, "", "", "assets/"},
      {"GET", "/assets/", 200, "text/html; charset=utf-8", listing},
      {"GET", "/assets/index-Cd34.js/", 301, "", "", "../index-Cd34.js"},
      {"GET", "//assets//index-Cd34.js", 200, "text/javascript; charset=utf-8", std::string(kScript)},
      {"GET", "/./", 200, "text/html; charset=utf-8", shell},
      // A compressed form is no file of its own; one without its plain file is.
      {"GET", "/assets/index-Cd34.js.br", 200, "text/html; charset=utf-8", shell},
      {"GET", "/index.html.gz", 200, "text/html; charset=utf-8", shell},
      {"GET", "/brand/notes.txt.gz", 200, "application/octet-stream", "a file of its own"},
  };
  // SCOPED_TRACE makes a failed expectation name the method and target of the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const Answer a = Serve(handler_, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.location, c.location);
  }
}

// Dots and slashes, plain or percent-encoded, stay inside the tree: they
// resolve to a file of the tree or fall back to the shell, never further.
TEST_F(HandlerTest, ContainmentTable) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  };
  // Percent-encoded dots and slashes are decoded before ".." is resolved, and climbing stops at
  // the root. A "/api/" target still gets a 404 even when its dots would lead out of /api, so the
  // prefix is judged before they resolve. An encoded backslash is not a separator, so that target
  // simply names no file.
  const Case cases[] = {
      {"/../../etc/passwd", 200, kShell},
      {"/%2e%2e/%2e%2e/etc/passwd", 200, kShell},
      {"/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", 200, kShell},
      {"/assets/..%2f..%2f..%2fetc%2fpasswd", 200, kShell},
      {"/assets/%2e%2e/%2e%2e/assets/index-Cd34.js", 200, kScript},
      {"/brand/../assets/index-Cd34.js", 200, kScript},
      {"/api/%2e%2e/etc/passwd", 404, "404 page not found\n"},
      {"/..%5c..%5cwindows%5cwin.ini", 200, kShell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Answer a = Serve(handler_, "GET", c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(HandlerTest, RangesTable) {
  struct Case {
    std::string_view range;
    int status;
    std::string_view body;
    std::string_view content_range;
  };
  const Case cases[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/21"},
      {"bytes=-3", 206, "');", "bytes 18-20/21"},
      {"bytes=8-", 206, "log('orvel');", "bytes 8-20/21"},
      {"bytes=100-200", 416, "", "bytes */21"},
      {"bytes=0-99999999999999999999", 206, kScript, "bytes 0-20/21"},
      {"bytes=-99999999999999999999", 206, kScript, "bytes 0-20/21"},
      {"lines=1-2", 200, kScript, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Answer a = Serve(handler_, "GET", "/assets/index-Cd34.js", {{"Range", std::string(c.range)}});
    EXPECT_EQ(a.status, c.status);
    // The body of a 416 is not part of these cases; its form is checked in EntityTagsPerEncoding.
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.headers.Get("Content-Range"), c.content_range);
  }
  // The page shell of a client-side route is always whole.
  EXPECT_EQ(Serve(handler_, "GET", "/agents", {{"Range", "bytes=0-3"}}).body, kShell);
}

TEST_F(HandlerTest, ConditionsAndCaching) {
  const Answer script = Serve(handler_, "GET", "/assets/index-Cd34.js");
  const std::string tag(script.headers.Get("ETag"));
  // An entity tag is sixteen lowercase hex digits in quotes; the pattern's anchors forbid a weak
  // prefix on the plain form.
  ASSERT_TRUE(RE2::FullMatch(tag, "\"[0-9a-f]{16}\"")) << tag;
  // A hashed asset may be cached for 31536000 seconds, one year, without revalidation. The shell
  // and the logo outside assets/ must be revalidated each time.
  EXPECT_EQ(script.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");

  const Answer shell = Serve(handler_, "GET", "/");
  EXPECT_EQ(shell.headers.Get("Cache-Control"), "no-cache");
  EXPECT_NE(shell.headers.Get("ETag"), tag);
  // Different routes answer with the same shell, so they share its tag and a cached shell can
  // revalidate from any route.
  EXPECT_EQ(Serve(handler_, "GET", "/traffic").headers.Get("ETag"), shell.headers.Get("ETag"));
  EXPECT_EQ(Serve(handler_, "GET", "/brand/orvel_horizontal_logo.png").headers.Get("Cache-Control"), "no-cache");

  struct Case {
    std::string_view method;
    std::string header;
    std::string value;
    int status;
  };
  // If-None-Match matches weakly, within a list, and on "*", but only for GET and HEAD; a POST
  // still gets the whole body. A far-future If-Modified-Since does not produce a 304 here.
  const Case cases[] = {
      {"GET", "If-None-Match", tag, 304},  {"HEAD", "If-None-Match", "\"other\", W/" + tag, 304},
      {"GET", "If-None-Match", "*", 304},  {"GET", "If-None-Match", "\"other\"", 200},
      {"POST", "If-None-Match", tag, 200}, {"GET", "If-Modified-Since", "Sat, 01 Jan 2050 00:00:00 GMT", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    const Answer a = Serve(handler_, c.method, "/assets/index-Cd34.js", {{c.header, c.value}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.status == 304 ? "" : kScript);
  }
  // If-Range: the range only while the tag still matches.
  EXPECT_EQ(Serve(handler_, "GET", "/assets/index-Cd34.js", {{"Range", "bytes=0-6"}, {"If-Range", tag}}).status, 206);
  // An If-Range tag that no longer matches turns the range request into a 200 with the whole file.
  const Answer stale =
      Serve(handler_, "GET", "/assets/index-Cd34.js", {{"Range", "bytes=0-6"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, kScript);
}

// The form of a file sent for each "Accept-Encoding": the coding weighed
// highest among those held, brotli before gzip on a tie, the bytes as they
// are when the header is absent or refuses every form held.
TEST_F(HandlerTest, EncodingNegotiationTable) {
  struct Case {
    std::optional<std::string_view> accept;
    std::string_view encoding;  // "" for the bytes as they are
  };
  // Names and "q" match regardless of case, and "x-gzip" counts as gzip. "*" weighs every coding
  // not named, so "br;q=0.8, *;q=0.9" gives gzip 0.9 and it wins. On a tie a coding beats
  // identity. A weight above 1 or with more than three decimals drops only its own entry, as
  // "gzip;q=abc, br" still yields br.
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"gzip, deflate, br, zstd", "br"},
      {"gzip", "gzip"},
      {"GZip", "gzip"},
      {"x-gzip", "gzip"},
      {"deflate, zstd", ""},
      {"br;q=0.5, gzip;q=0.8", "gzip"},
      {"br;q=0, gzip", "gzip"},
      {"br;q=0, gzip;q=0", ""},
      {"identity;q=1, gzip;q=0.5", ""},
      {"identity;q=0.4, gzip;q=0.5", "gzip"},
      {"gzip;q=0.5", "gzip"},
      {"identity, gzip", "gzip"},
      {"*", "br"},
      {"*;q=0", ""},
      {"identity;q=0", ""},
      {"*;q=0.2, gzip;q=0.5", "gzip"},
      {"br;q=0.8, *;q=0.9", "gzip"},
      {"gzip;q=1.5", ""},
      {"gzip;q=abc, br", "br"},
      {"gzip;q=0.0001", ""},
      {"gzip;q=0.001", "gzip"},
      {"gzip ; q=0.7 , br ; Q=0.6", "gzip"},
      {" , ,gzip,", "gzip"},
      {"gzip;level=9;q=0.9, br;q=0.8", "gzip"},
      {"compress, br;q=1.000", "br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? "Accept-Encoding: " + std::string(*c.accept) : "no Accept-Encoding");
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.accept) headers.emplace_back("Accept-Encoding", *c.accept);
    const Answer a = Serve(handler_, "GET", "/assets/index-Cd34.js", headers);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.Get("Content-Encoding"), c.encoding);
    // The script exists in several forms, so Vary is set even when no Accept-Encoding came and the
    // plain bytes are sent.
    EXPECT_EQ(a.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(a.type, "text/javascript; charset=utf-8");
    EXPECT_EQ(a.body, c.encoding == "br" ? kScriptBr : c.encoding == "gzip" ? kScriptGz : kScript);
  }

  // Several header lines are read as one list.
  auto req = httpserver::Request::Make("GET", "/assets/index-Cd34.js");
  ASSERT_TRUE(req.ok());
  // Add appends a second header line instead of replacing the first; read as one list, br weighs
  // 0.1 and gzip 1, so gzip wins.
  req->headers.Add("Accept-Encoding", "br;q=0.1");
  req->headers.Add("Accept-Encoding", "gzip");
  httpserver::Response res;
  handler_(*req, res);
  EXPECT_EQ(res.headers.Get("Content-Encoding"), "gzip");

  // A file held in one form only is sent as it is, varying on nothing.
  const Answer css = Serve(handler_, "GET", "/assets/index-Ab12.css", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(css.body, "body{}");
  EXPECT_FALSE(css.headers.Has("Content-Encoding"));
  EXPECT_FALSE(css.headers.Has("Vary"));
  // The page shell of a client-side route comes in the forms of index.html.
  const Answer shell = Serve(handler_, "GET", "/agents/endpoints", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(shell.body, kShellGz);
  EXPECT_EQ(shell.type, "text/html; charset=utf-8");
  EXPECT_EQ(shell.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(shell.headers.Get("Vary"), "Accept-Encoding");
  // HEAD names the coding the body would have.
  const Answer head = Serve(handler_, "HEAD", "/assets/index-Cd34.js", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(head.headers.Get("Content-Encoding"), "br");
}

// Each form has its own entity tag: a cache that holds one form gets 304 for
// it, and the whole of another form when it now accepts that one instead.
TEST_F(HandlerTest, EntityTagsPerEncoding) {
  // The tag of whichever form the given Accept-Encoding negotiates, fetched with a fresh
  // unconditional request.
  const auto tag_of = [&](std::string_view accept) {
    return std::string(Serve(handler_, "GET", "/assets/index-Cd34.js", {{"Accept-Encoding", std::string(accept)}})
                           .headers.Get("ETag"));
  };
  // "identity" yields the plain form, whose tag carries no suffix; the brotli and gzip tags add
  // "-br" and "-gzip" after the same sixteen hex digits.
  const std::string plain = tag_of("identity");
  const std::string br = tag_of("br");
  const std::string gz = tag_of("gzip");
  EXPECT_TRUE(RE2::FullMatch(br, "\"[0-9a-f]{16}-br\"")) << br;
  EXPECT_TRUE(RE2::FullMatch(gz, "\"[0-9a-f]{16}-gzip\"")) << gz;
  EXPECT_NE(plain, br);
  EXPECT_NE(plain, gz);
  EXPECT_EQ(tag_of("br"), br) << "a form's tag stays the same between requests";

  struct Case {
    std::string_view accept;
    std::string if_none_match;
    int status;
    std::string_view body;
  };
  // A tag validates only the form now chosen. Sending the plain tag while accepting br gets the
  // whole brotli body, and a weak "W/" tag still matches its form.
  const Case cases[] = {
      {"br", br, 304, ""},
      {"gzip, br", "\"x\", " + br, 304, ""},
      {"gzip", gz, 304, ""},
      {"identity", plain, 304, ""},
      {"br", plain, 200, kScriptBr},
      {"gzip", br, 200, kScriptGz},
      {"identity", gz, 200, kScript},
      {"br", "W/" + br, 304, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.accept) + " / If-None-Match: " + c.if_none_match);
    const Answer a = Serve(handler_, "GET", "/assets/index-Cd34.js",
                           {{"Accept-Encoding", std::string(c.accept)}, {"If-None-Match", c.if_none_match}});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.Get("Vary"), "Accept-Encoding");
    // A 304 carries the same tag and cache headers as the 200 it stands for.
    EXPECT_EQ(a.headers.Get("ETag"), tag_of(c.accept));
    EXPECT_EQ(a.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  }

  // A range is of the bytes sent, and only while the tag of that form matches.
  const Answer part = Serve(handler_, "GET", "/assets/index-Cd34.js",
                            {{"Accept-Encoding", "br"}, {"Range", "bytes=1-6"}, {"If-Range", br}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, kScriptBr.substr(1, 6));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 1-6/" + std::to_string(kScriptBr.size()));
  EXPECT_EQ(part.headers.Get("Content-Encoding"), "br");
  // The plain form's tag does not match the brotli form being sent, so the range is dropped and
  // the whole brotli body follows.
  const Answer other = Serve(handler_, "GET", "/assets/index-Cd34.js",
                             {{"Accept-Encoding", "br"}, {"Range", "bytes=1-6"}, {"If-Range", plain}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, kScriptBr);

  // A range that cannot be served is refused in plain text: the refusal
  // names the size of the form chosen but is not itself in that coding.
  struct Refused {
    std::string_view accept;
    std::string_view range;
    std::string content_range;
  };
  // A malformed "bytes=x-2" is refused like an out-of-bounds range, unlike an unknown unit, which
  // is ignored.
  const Refused refused[] = {
      {"br", "bytes=100-200", "bytes */" + std::to_string(kScriptBr.size())},
      {"gzip", "bytes=100-", "bytes */" + std::to_string(kScriptGz.size())},
      {"br", "bytes=x-2", "bytes */" + std::to_string(kScriptBr.size())},
      {"identity", "bytes=100-200", "bytes */" + std::to_string(kScript.size())},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.accept) + " / Range: " + std::string(c.range));
    const Answer a = Serve(handler_, "GET", "/assets/index-Cd34.js",
                           {{"Accept-Encoding", std::string(c.accept)}, {"Range", std::string(c.range)}});
    EXPECT_EQ(a.status, 416);
    EXPECT_FALSE(a.headers.Has("Content-Encoding")) << a.headers.Get("Content-Encoding");
    EXPECT_EQ(a.type, "text/plain; charset=utf-8");
    EXPECT_TRUE(a.body.starts_with("invalid range")) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(a.headers.Get("Vary"), "Accept-Encoding");
  }
}

// The tree the build embedded: the page shell and every asset it names.
TEST(EmbeddedTree, HoldsTheShellAndItsAssets) {
  // Uses the tree the build really embedded rather than kTree, so it checks build output rather
  // than handler logic.
  auto tree = FS();
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const auto* shell = tree->Find("index.html");
  ASSERT_NE(shell, nullptr);
  const std::string html(shell->data);
  EXPECT_NE(html.find("<title>Orvel Pellaris Console</title>"), std::string::npos);
  EXPECT_EQ(html.find("https://"), std::string::npos) << "the shell must ask nothing of another host";

  // Every script and style sheet the shell names (the main script, the early
  // reads' script, the style sheet, preloaded modules), each once.
  const RE2 named_asset("\"/(assets/[A-Za-z0-9_-]+\\.(?:js|css))\"");
  std::set<std::string> named;
  re2::StringPiece rest(html);
  // FindAndConsume advances rest past each match, so the loop ends when no further asset name
  // follows.
  for (std::string name; RE2::FindAndConsume(&rest, named_asset, &name);) named.insert(name);
  for (const auto& name : named) {
    const auto* asset = tree->Find(name);
    ASSERT_NE(asset, nullptr) << name;
    // Stored compressed too, and smaller so.
    const auto* gz = tree->Find(name + ".gz");
    const auto* br = tree->Find(name + ".br");
    ASSERT_NE(gz, nullptr) << name;
    ASSERT_NE(br, nullptr) << name;
    EXPECT_EQ(gz->data.substr(0, 2), std::string_view("\x1f\x8b", 2)) << "a gzip member";
    EXPECT_LT(br->data.size(), asset->data.size());
    EXPECT_LT(gz->data.size(), asset->data.size());
  }
  // Counts the distinct named assets whose whole name matches the pattern.
  const auto count_named = [&](const RE2& pattern) {
    return std::count_if(named.begin(), named.end(),
                         [&](const std::string& name) { return RE2::FullMatch(name, pattern); });
  };
  EXPECT_EQ(count_named("assets/index-.+\\.js"), 1);
  EXPECT_EQ(count_named("assets/index-.+\\.css"), 1);
  EXPECT_EQ(count_named("assets/firstReads-.+\\.js"), 1) << "the early reads load on their own";
  EXPECT_NE(tree->Find("index.html.gz"), nullptr);
  // The icons are drawn from outlines in the script; no icon font is shipped.
  for (const auto& f : StaticFiles()) EXPECT_EQ(f.name.find("material-symbols"), std::string_view::npos) << f.name;
  const auto* logo = tree->Find("brand/orvel_horizontal_logo.png");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->data.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));

  size_t total = 0;
  for (const auto& f : StaticFiles()) total += f.data.size();
  // 4u << 20 is 4,194,304 bytes, summed over every embedded file including the compressed forms.
  EXPECT_LT(total, 4u << 20) << "the embedded console should stay a few MB";
}

TEST(CleanPath, Table) {
  // A cleaned path always starts with "/" and ends without one unless it is the root. Empty
  // segments and "." vanish, and ".." above the root is dropped, so "/a/../../b" becomes "/b" and
  // "../.." becomes "/".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},          {"/", "/"},           {"a/b/", "/a/b"}, {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"../..", "/"},   {"/a/b/..", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace orvel::console
