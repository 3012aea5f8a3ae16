#include "internal/config/url.h"

#include <gtest/gtest.h>

namespace orvel::config {
namespace {

TEST(ParseURLReferenceTest, AcceptsAbsoluteAndRelativeReferences) {
  for (std::string_view ok : {
           "http://localhost:8080/v1/classify",
           "https://user:p%40ss@example.orvel.example:443/path?q=a b#frag",
           "postgres://orvel:secret@127.0.0.1:5432/orvel?sslmode=disable",
           "postgres://u:p@ss@host/db",  // the last "@" ends the user part
           "http://[::1]:9000/",
           "http://[fe80::1%25en0]/",
           "http://host:/",  // an empty port
           "classifier",     // a bare word
           "v1/classify",    // a relative path
           "/abs/path",
           "localhost:8080",  // scheme "localhost", opaque "8080"
           "mailto:someone@orvel.example",
           "",
           "*",
           "http://h/%C3%A9",
           "http://h/?",
       }) {
    EXPECT_TRUE(ParseURLReference(ok).ok()) << ok << ": " << ParseURLReference(ok).error().message();
  }
}

TEST(ParseURLReferenceTest, RefusalsCarryTheParsersText) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  const Case cases[] = {
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {":8080", R"(parse ":8080": missing protocol scheme)"},
      {"1.2.3.4:80", R"(parse "1.2.3.4:80": first path segment in URL cannot contain colon)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://u:%zz@h/", R"(parse "http://u:%zz@h/": invalid URL escape "%zz")"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://h/a\x7f", R"(parse "http://h/a\x7f": net/url: invalid control character in URL)"},
      // A fault in the fragment quotes the whole text; elsewhere it is left out.
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://a b/#frag", R"(parse "http://a b/": invalid character " " in host name)"},
  };
  for (const auto& c : cases) {
    auto s = ParseURLReference(c.raw);
    ASSERT_FALSE(s.ok()) << c.raw;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

}  // namespace
}  // namespace orvel::config
