/*
 * Pins which texts parsePort accepts: decimal digits alone, leading zeros included, with a value
 * up to 65535.
 */
#include "http/port.hpp"

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

// In 32 bits 4294967376 would wrap to 80 and look valid, so the range has to be checked while
// digits are added.
TEST(Port, Parse) {
  struct Case {
    std::string_view text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"8000", 8000},          {"0", 0},
      {"65535", 65535},        {"08080", 8080},
      {"0000000000080", 80},   {"65536", std::nullopt},
      {"99999", std::nullopt}, {"4294967376", std::nullopt},  // 2^32 + 80
      {"", std::nullopt},      {"abc", std::nullopt},
      {"http", std::nullopt},  {"-1", std::nullopt},
      {"+80", std::nullopt},   {"80 ", std::nullopt},
      {" 80", std::nullopt},   {"0x50", std::nullopt},
      {"8o", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace quippa::http
