/*
 * Checks header case folding and where Set keeps a field, request-target splitting and decoding,
 * query and cookie parsing, the error writers and cookie text, and the nesting order of Chain.
 */
#include <gtest/gtest.h>

#include "internal/httpserver/request.h"
#include "internal/httpserver/response.h"

namespace orvel::httpserver {
namespace {

// Fields whose names differ only in case count as one field for Get, Values and Set.
TEST(HeadersTest, NamesCompareWithoutCaseAndSetReplacesEveryValue) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-One", "1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie").size(), 2u);
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), std::vector<std::string_view>{"c=3"});
  EXPECT_EQ(h.fields().front().second, "c=3");  // kept at the first one's place
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.Get("Missing"), "");
}

TEST(RequestTest, TargetsSplitAndDecode) {
  struct Case {
    std::string target;
    std::string path;
    std::string raw_path;
    std::string raw_query;
    std::string host;
    std::string error;
  };
  // Each row gives the expected path, raw_path, raw_query and host, or the error text when set.
  // "/a%20b/c%2Fd" shows the decoded path losing the difference between "%2F" and "/" that
  // raw_path keeps.
  const Case cases[] = {
      {"/a/b?x=1", "/a/b", "/a/b", "x=1", "", ""},
      {"/a%20b/c%2Fd", "/a b/c/d", "/a%20b/c%2Fd", "", "", ""},
      {"/", "/", "/", "", "", ""},
      {"/?", "/", "/", "", "", ""},
      {"http://example.test:8080/p?q", "/p", "/p", "q", "example.test:8080", ""},
      {"http://example.test", "/", "/", "", "example.test", ""},
      {"*", "*", "*", "", "", ""},
      {"/a%zz", "", "", "", "", "invalid URL escape \"%zz\""},
      {"/a%4", "", "", "", "", "invalid URL escape \"%4\""},
      {"relative", "", "", "", "", "invalid request target"},
      {"", "", "", "", "", "invalid request target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each row needs a fresh Request, since SetTarget writes host only for absolute targets and
    // would otherwise carry it over.
    Request r;
    auto st = r.SetTarget(c.target);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.raw_query, c.raw_query);
    EXPECT_EQ(r.host, c.host);
  }
}

TEST(RequestTest, QueryKeepsTheFirstValueAndSkipsBrokenPairs) {
  // limit is sent twice and the first wins; bad and semi are dropped, while empty and flag are
  // present with empty values.
  auto r = Request::Make("GET", "/x?limit=5&limit=9&name=a+b%21&bad=%zz&semi=1;2&empty=&flag");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->QueryValue("limit"), "5");
  EXPECT_EQ(r->QueryValue("name"), "a b!");
  EXPECT_FALSE(r->Query("bad"));
  EXPECT_FALSE(r->Query("semi"));
  EXPECT_EQ(r->Query("empty"), std::optional<std::string_view>(""));
  EXPECT_EQ(r->Query("flag"), std::optional<std::string_view>(""));
  EXPECT_FALSE(r->Query("absent"));
}

TEST(RequestTest, CookiesAreReadAsBrowsersSendThem) {
  auto r = Request::Make("GET", "/");
  ASSERT_TRUE(r.ok());
  // The quoted value loses its quotes, the space before ";" is trimmed, and "bad name" is skipped
  // as not a token.
  r->headers.Add("Cookie", "a=1; orvel_csrf=\"quoted\" ; bad name=2");
  // y=z follows ";" with no space and is still found.
  r->headers.Add("Cookie", "empty=; b=x;y=z");
  EXPECT_EQ(r->Cookie("a"), "1");
  EXPECT_EQ(r->Cookie("orvel_csrf"), "quoted");
  EXPECT_EQ(r->Cookie("empty"), "");
  EXPECT_EQ(r->Cookie("y"), "z");
  EXPECT_FALSE(r->Cookie("bad name"));
  EXPECT_FALSE(r->Cookie("missing"));
  auto invalid = Request::Make("GET", "/");
  invalid->headers.Add("Cookie", "v=a\\b; v=ok");
  EXPECT_EQ(invalid->Cookie("v"), "ok");  // the first well-formed one
}

TEST(ResponseTest, ErrorFormsAndCookieText) {
  Response res;
  res.headers.Set("Content-Length", "99");
  res.headers.Set("X-RateLimit-Remaining", "0");
  // The text is written as is, even when it looks like JSON.
  WriteTextError(res, 429, "{\"error\":\"rate limit exceeded\"}");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, "{\"error\":\"rate limit exceeded\"}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(res.headers.Has("Content-Length"));
  EXPECT_EQ(res.headers.Get("X-RateLimit-Remaining"), "0");

  Response json;
  WriteJSONError(json, 403, "a <b> & \"c\"");
  EXPECT_EQ(json.body, "{\"error\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\"}\n");
  EXPECT_EQ(json.headers.Get("Content-Type"), "application/json");

  // Fields left unset, such as domain and max_age, add nothing to the string.
  SetCookie c{.name = "orvel_csrf", .value = "ab", .path = "/", .secure = true, .same_site = SetCookie::SameSite::kLax};
  EXPECT_EQ(c.String(), "orvel_csrf=ab; Path=/; Secure; SameSite=Lax");
  EXPECT_EQ(StatusText(404), "Not Found");
  // 299 lies within the accepted range but has no reason phrase, so the text is empty.
  EXPECT_EQ(StatusText(299), "");
}

TEST(ChainTest, TheFirstMiddlewareIsOutermost) {
  std::string trace;
  auto mark = [&](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& req, Response& res) {
        trace += name + ">";
        next(req, res);
        trace += "<" + name;
      };
    };
  };
  Handler h = Chain({mark("a"), mark("b")}, [&](Request&, Response&) { trace += "h"; });
  auto req = Request::Make("GET", "/");
  Response res;
  h(*req, res);
  // Each mark records entry before calling next and exit after, so the trace shows a wrapping b
  // wrapping h.
  EXPECT_EQ(trace, "a>b>h<b<a");
}

}  // namespace
}  // namespace orvel::httpserver
