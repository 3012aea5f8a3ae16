/*
 * Checks ReadRegularFile against files made in a fresh temporary folder (a small file, an empty
 * one, a FIFO and a folder) and a path that does not exist. Each case gives a byte bound and the
 * content or the exact error it must return.
 */
#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace orvel::base {
namespace {

TEST(ReadRegularFileTest, Table) {
  const std::string dir = ::testing::TempDir() + "orvel-file-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/folder");
  std::ofstream(dir + "/small") << "12345";
  std::ofstream(dir + "/empty");
  // The FIFO has no writer, so the case checks that such a path is refused rather than waited on.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    size_t max;
    std::string want;  // the content, or the error after "<op> <path>: "
    bool ok;
  };
  // "small" is read twice: a bound equal to its 5 bytes passes, and a bound of 4 gives the size
  // error.
  const Case cases[] = {
      {"small", 5, "12345", true},
      {"empty", 0, "", true},
      {"small", 4, "read " + dir + "/small: larger than 4 bytes", false},
      {"fifo", 10, "read " + dir + "/fifo: not a regular file", false},  // never blocks
      {"folder", 10, "read " + dir + "/folder: not a regular file", false},
      {"missing", 10, "open " + dir + "/missing: no such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadRegularFile(dir + "/" + c.name, c.max);
    // ASSERT rather than EXPECT, so the next line never dereferences a failed result or reads the
    // error of a good one.
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
  // Removed at the end as well as at the start, so a run that stopped midway cannot leave the next
  // run stale files.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvel::base
