/*
 * Checks ServeContent's status, body and Content-Range across many Range headers and an empty
 * file, types by extension, and EmbeddedDir's Sub and Find, including a folder compiled into the
 * test program.
 */
#include "internal/httpserver/content.h"

#include <gtest/gtest.h>

namespace orvel::httpserver {
namespace testing {
// Lists files compiled into the test program; only the entries under "testdata/embed" are checked
// below.
std::span<const EmbeddedFile> TestdataFiles();
}  // namespace testing
namespace {

TEST(ContentTest, RangesOfASingleFile) {
  const std::string data = "0123456789";
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // Each row is a Range header with the expected status, body and Content-Range, and an empty
  // range sends no header. 416 bodies end with the newline WriteTextError adds, and
  // "bytes=0-1,4-5" shows two satisfiable ranges giving the whole file with no Content-Range.
  const Case cases[] = {
      {"", 200, data, ""},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, data, "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-1,4-5", 200, data, ""},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", "bytes */10"},
      {"bytes=x-1", 416, "invalid range\n", "bytes */10"},
      // Positions beyond 64 bits: a last one past the end ends at the end, a
      // suffix longer than the file is all of it, a first one is past the end.
      {"bytes=0-99999999999999999999", 206, data, "bytes 0-9/10"},
      {"bytes=4-18446744073709551616", 206, "456789", "bytes 4-9/10"},
      {"bytes=-99999999999999999999", 206, data, "bytes 0-9/10"},
      {"bytes=-18446744073709551615", 206, data, "bytes 0-9/10"},
      {"bytes=-10", 206, data, "bytes 0-9/10"},
      {"bytes=99999999999999999999-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=99999999999999999999-99999999999999999999", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-", 416, "invalid range\n", "bytes */10"},
      {"bytes=+1-2", 416, "invalid range\n", "bytes */10"},
      {"bytes=", 416, "invalid range\n", "bytes */10"},
      // The unit is read regardless of case; another unit is ignored.
      {"Bytes=1-2", 206, "12", "bytes 1-2/10"},
      {"items=0-1", 200, data, ""},
      {"none=0-1", 200, data, ""},
      {"x-lines=-5", 200, data, ""},
      {"0-1", 416, "invalid range\n", "bytes */10"},
      {"by tes=0-1", 416, "invalid range\n", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // GET is used because ranges are read only for GET and HEAD.
    auto req = Request::Make("GET", "/ui/app.js");
    if (!c.range.empty()) req->headers.Set("Range", c.range);
    Response res;
    ServeContent(*req, res, "app.js", data);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Content-Range"), c.content_range);
    // 416 answers carry WriteTextError's plain-text type, so the JavaScript type from "app.js" is
    // checked only on 200 and 206.
    if (c.status != 416) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
    }
  }
}

TEST(ContentTest, AnEmptyFileHasNoRangeToServe) {
  struct Case {
    std::string range;
    int status;
  };
  const Case cases[] = {{"bytes=0-", 416}, {"bytes=-99999999999999999999", 416}, {"items=0-1", 200}, {"", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto req = Request::Make("GET", "/empty.txt");
    if (!c.range.empty()) req->headers.Set("Range", c.range);
    Response res;
    ServeContent(*req, res, "empty.txt", "");
    EXPECT_EQ(res.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(res.headers.Get("Content-Range"), "bytes */0");
    }
  }
}

TEST(ContentTest, TypesByExtensionAndFolders) {
  EXPECT_EQ(ContentTypeByName("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByName("a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeByName("font.woff2"), "font/woff2");
  // The dot belongs to the folder, not the file, so no extension is found.
  EXPECT_EQ(ContentTypeByName("dir.d/README"), "application/octet-stream");

  const EmbeddedFile files[] = {{"ui/index.html", "<p>"}, {"ui/x/y.js", "1"}, {"other/z", "2"}};
  EmbeddedDir dir(files);
  // Sub strips "ui/" and keeps deeper folders, so "ui/x/y.js" becomes "x/y.js" while "other/z" is
  // left out.
  auto ui = dir.Sub("ui");
  ASSERT_TRUE(ui.ok());
  ASSERT_NE(ui->Find("index.html"), nullptr);
  EXPECT_EQ(ui->Find("index.html")->data, "<p>");
  EXPECT_NE(ui->Find("x/y.js"), nullptr);
  EXPECT_EQ(ui->Find("z"), nullptr);
  EXPECT_EQ(dir.Sub("missing").error().message(), "open missing: file does not exist");
}

TEST(ContentTest, FoldersCompiledIntoTheProgram) {
  // The folder may itself contain slashes; the prefix "testdata/embed/" is matched as one string.
  auto dir = EmbeddedDir(testing::TestdataFiles()).Sub("testdata/embed");
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(dir->files().size(), 2u);
  ASSERT_NE(dir->Find("hello.txt"), nullptr);
  EXPECT_EQ(dir->Find("hello.txt")->data, "hello, embedded\n");
  // Nested files keep their subfolder in the name, and an empty file is still listed.
  ASSERT_NE(dir->Find("sub/empty.txt"), nullptr);
  EXPECT_EQ(dir->Find("sub/empty.txt")->data, "");
}

}  // namespace
}  // namespace orvel::httpserver
