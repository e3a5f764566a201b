/*
 * Calls generateUuid 1000 times and checks each result's form and, through a set that drops
 * repeats, that no two are equal.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(UuidTest, ThirtyTwoLowerCaseHexDigitsFreshEveryCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = generateUuid();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
