/*
 * Parses Accept fields into weighted media ranges and puts two questions to the result: the weight
 * of one type, and whether one type weighs more than every rival in a list. The first two tests
 * parse each string afresh, while the last goes through request headers, where the field may stand
 * on more than one line.
 */
#include "http/accept.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

TEST(Accept, WeighsByTheMostSpecificRange) {
  struct Case {
    const char* accept;
    const char* type;
    // In thousandths: "q=0.123" is 123, a range without q counts 1000, and 0 means the type is not
    // accepted.
    unsigned q;
  } cases[] = {
      {"", "text/html", 1000},  // no element: anything goes
      {"*/*", "application/json", 1000},
      {"text/*;q=0.5, text/html", "text/html", 1000},
      {"text/*;q=0.5, text/html", "text/plain", 500},
      {"text/*;q=0.5, text/html", "application/json", 0},
      {"text/html, text/*;q=0.5", "text/html", 1000},  // order does not matter
      {"*/*;q=0.1, text/plain;q=0", "text/plain", 0},
      {"TEXT/HTML;Q=0.3", "text/html", 300},
      {"text/plain;charset=utf-8;q=0.9, text/plain;q=0.2", "text/plain; charset=UTF-8", 900},
      {"text/plain;charset=utf-8;q=0.9, text/plain;q=0.2", "text/plain", 200},
      {"text/plain;format=flowed", "text/plain", 0},
      {"application/json;q=0.123", "application/json", 123},
      {"application/json;q=1.000", "application/json", 1000},
      {"application/json;q=0.5;level=1", "application/json", 500},  // an extension after q
      // "*/*" asks what a type no range names would get.
      {"text/html, */*;q=0.8", "*/*", 800},
      {"text/html", "*/*", 0},
      {"text/*", "*/*", 0},
      // Malformed elements are skipped, the rest still count.
      {"text/html;q=1.5, text/plain;q=0.4", "text/html", 0},
      {"text/html;q=1.5, text/plain;q=0.4", "text/plain", 400},
      {"text/html;q=0.1234, text/plain", "text/html", 0},
      {"text/html;q=, text/plain", "text/html", 0},
      {"html, text/plain", "text/plain", 1000},
      {"*/html, text/plain", "text/plain", 1000},
      {"text/html;q=1.5", "text/html", 1000},  // nothing well-formed: as no field
      {"text/plain;a=\"x,y\";q=0.3, text/html", "text/plain; a=\"x,y\"", 300},
      {" , text/html ,,", "text/html", 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Accept::parse(c.accept).quality(c.type), c.q) << c.accept << " for " << c.type;
  }
}

TEST(Accept, Prefers) {
  // True only when JSON outweighs both text types: 900 against 800 and 100 passes, while an empty
  // field weighs all three at 1000.
  const auto json = [](const char* accept) {
    return Accept::parse(accept).prefers("application/json", {"text/plain", "text/html"});
  };
  EXPECT_TRUE(json("application/json"));
  EXPECT_TRUE(json("application/json, */*;q=0.5"));
  EXPECT_TRUE(json("application/json;q=0.9, text/plain;q=0.8, text/html;q=0.1"));
  EXPECT_FALSE(json(""));
  EXPECT_FALSE(json("*/*"));
  EXPECT_FALSE(json("application/json, text/plain"));  // a tie prefers nothing
  EXPECT_FALSE(json("application/json;q=0.5, text/*"));
  EXPECT_FALSE(json("text/html, application/json;q=0.9"));

  const auto html = [](const char* accept) {
    return Accept::parse(accept).prefers("text/html", {"text/plain", "*/*"});
  };
  EXPECT_TRUE(html("text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8"));
  EXPECT_TRUE(html("text/html"));
  EXPECT_FALSE(html("*/*"));
  EXPECT_FALSE(html("text/html, */*"));
  EXPECT_FALSE(html("text/*"));
  EXPECT_FALSE(html("text/html, text/plain"));
}

TEST(Accept, ReadsEveryLine) {
  Headers h;
  // Field names match in any case and both lines feed one list, so text/html, which neither line
  // names, gets 0 instead of the 1000 of an absent field.
  h.list = {{"accept", "text/plain;q=0.2"}, {"Host", "x"}, {"ACCEPT", "application/json"}};
  Accept a = Accept::of(h);
  EXPECT_EQ(a.quality("text/plain"), 200u);
  EXPECT_EQ(a.quality("application/json"), 1000u);
  EXPECT_EQ(a.quality("text/html"), 0u);
  EXPECT_EQ(Accept::of(Headers{}).quality("text/html"), 1000u);
}

}  // namespace
}  // namespace quippa::http
