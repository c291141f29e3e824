#include "io/whole_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "process.h"

namespace {

// Whole files of any size, /proc files that state no size, a limit that shows a longer file
// as longer, and failures naming their operation.
TEST(WholeFile, ReadsWholeWithinItsLimitAndNamesFailures) {
  support::TempDir dir("whole-file");
  const std::string big(300'000, 'x');
  support::writeFile(dir / "big", big);
  support::writeFile(dir / "empty", "");
  EXPECT_EQ(io::readWholeFile(dir / "big").value(), big);
  EXPECT_EQ(io::readWholeFile(dir / "empty").value(), "");
  EXPECT_NE(io::readWholeFile("/proc/self/status").value().find("VmRSS:"), std::string::npos);
  EXPECT_EQ(io::readWholeFile(dir / "big", 10).value(), big.substr(0, 11));
  EXPECT_EQ(io::readWholeFile(dir / "big", big.size(), true).value(), big);

  auto missing = io::readWholeFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().op, "open");
  EXPECT_EQ(missing.error().err, ENOENT);
  auto folder = io::readWholeFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().op, "read");
  EXPECT_EQ(folder.error().err, EISDIR);
}

}  // namespace
