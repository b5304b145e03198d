#include "support/logger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace tarnwick {
namespace {

TEST(Logger, TimestampIsLocalTimeWithFixedWidthFields) {
  std::time_t when = 0;
  std::tm local = *std::localtime(&when);
  char want[64];
  std::snprintf(want, sizeof want, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  EXPECT_EQ(logger::timestamp(when), want);
}

TEST(Logger, PrintWritesOneWholeLinePerEvent) {
  std::vector<std::string> lines;
  logger::setSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  logger::print("[relay] connected");
  logger::print("already ends\n");
  logger::setSinkForTesting({});
  ASSERT_EQ(lines.size(), 2u);
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[relay\] connected\n)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" already ends\n") && lines[1].find('\n') == lines[1].size() - 1) << lines[1];
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOne) {
  // Only what GoogleTest's simple regular expressions on Windows know.
  EXPECT_EXIT(logger::fatal("listen: boom"), ::testing::ExitedWithCode(1), "..:..:.. listen: boom");
}

}  // namespace
}  // namespace tarnwick
