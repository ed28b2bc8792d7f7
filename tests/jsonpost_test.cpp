/*
 * Checks how a JSON body becomes form fields and how replies are written as JSON. Accepted bodies
 * must yield exactly the expected fields, while refused ones must give an exact error text and add
 * nothing to the form. The last test reads status, headers and body of a success and an error
 * reply. Each case starts with a fresh form, so rows do not affect one another.
 */
#include "jsonpost.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quippa {
namespace {

using Fields = std::map<std::string, std::string>;

TEST(JsonPost, Fields) {
  // A false show yields no field yet still counts as the first occurrence, so a later true is
  // ignored. The escape row states its length, 21, because the expected text holds a NUL.
  struct Case {
    std::string body;
    Fields want;
  } cases[] = {
      {R"({"title":"T","lang":"c","paste":"x\ny","show":"1"})",
       {{"title", "T"}, {"lang", "c"}, {"paste", "x\ny"}, {"show", "1"}}},
      {R"({})", {}},
      {R"( { "paste" : "p" } )", {{"paste", "p"}}},
      {R"({"show":true})", {{"show", "1"}}},
      {R"({"show":false})", {}},
      {R"({"show":"true"})", {{"show", "true"}}},
      // The first of duplicates counts, whatever the later ones hold.
      {R"({"paste":"one","paste":"two","paste":3})", {{"paste", "one"}}},
      {R"({"show":false,"show":true})", {}},
      // Other members, of any type and at any depth, are ignored; so are the fields' names inside
      // them.
      {R"({"n":null,"x":[1,{"paste":5}],"o":{"title":null},"paste":"p"})", {{"paste", "p"}}},
      {R"({"Paste":1,"paste":""})", {{"paste", ""}}},
      // Escapes, surrogate pairs included, come out as UTF-8; NUL stays a byte.
      {R"({"paste":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \u0000!"})",
       {{"paste", std::string("caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ / \0!", 21)}}},
      {"{\"paste\":\"\xe2\x82\xac\"}", {{"paste", "\xe2\x82\xac"}}},
      // Names are compared as decoded.
      {R"({"p\u0061ste":"p"})", {{"paste", "p"}}},
  };
  for (const Case& c : cases) {
    http::Form form;
    Error err = parseJsonPost(c.body, form);
    EXPECT_FALSE(err) << c.body << ": " << err.text;
    // Copying into a sorted map makes the comparison independent of the order in which the form
    // holds its fields.
    EXPECT_EQ(Fields(form.values.begin(), form.values.end()), c.want) << c.body;
  }
}

TEST(JsonPost, Refusals) {
  // Offsets count bytes from 0. In {"paste":"p",} the comma is byte 12, so the brace found where a
  // name must follow is 13. Input that ends early is reported at its length, as 1 for a lone
  // brace. Of 40 nested brackets the 33rd, at offset 32, is the one refused.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", "invalid JSON at offset 0"},
      {"{", "invalid JSON at offset 1"},
      {R"({"paste":"p",})", "invalid JSON at offset 13"},
      {R"({"paste":"p"} x)", "invalid JSON at offset 14"},
      {R"({"paste":'p'})", "invalid JSON at offset 9"},
      {"{\"paste\":\"\xff\"}", "invalid JSON at offset 10"},
      {"{\"paste\":\"\xc3\"}", "invalid JSON at offset 10"},
      {"{\"a\":\"\xed\xa0\x80\"}", "invalid JSON at offset 6"},  // an encoded surrogate
      {R"({"paste":"\ud800"})", "invalid JSON at offset 16"},    // a lone surrogate escape
      {R"({"paste":"\udc00x"})", "invalid JSON at offset 16"},
      {R"({"paste":"a\qb"})", "invalid JSON at offset 12"},
      {"{\"paste\":\"a\nb\"}", "invalid JSON at offset 11"},
      {std::string(40, '[') + std::string(40, ']'), "invalid JSON at offset 32"},  // too deep
      {"[]", "the JSON body must be an object"},
      {R"("paste")", "the JSON body must be an object"},
      {"null", "the JSON body must be an object"},
      {R"({"paste":null})", "field paste must be a string"},
      {R"({"title":3})", "field title must be a string"},
      {R"({"lang":["c"]})", "field lang must be a string"},
      {R"({"paste":{"a":"b"}})", "field paste must be a string"},
      {R"({"paste":true})", "field paste must be a string"},
      {R"({"show":1})", "field show must be a string"},
      {R"({"title":1,"paste":2})", "field title must be a string"},
      // Malformed wins over a wrong type.
      {R"({"paste":1,)", "invalid JSON at offset 11"},
  };
  for (const Case& c : cases) {
    http::Form form;
    // A field put in beforehand lets the count of 1 below also show that a failure does not empty
    // the form.
    form.add("kept", "as it was");
    Error err = parseJsonPost(c.body, form);
    EXPECT_EQ(err.text, c.want) << c.body;
    EXPECT_EQ(form.values.size(), 1u) << c.body;  // nothing added on failure
  }
}

TEST(JsonPost, Answers) {
  http::Reply ok = jsonLinks("0123456789abcdef", "https://p.example/0123456789abcdef");
  EXPECT_EQ(ok.status, 200u);
  // This check is fatal because the next line dereferences the pointer.
  ASSERT_NE(ok.find("Content-Type"), nullptr);
  EXPECT_EQ(*ok.find("Content-Type"), "application/json");
  EXPECT_EQ(
      ok.text(),
      R"({"id":"0123456789abcdef","url":"https://p.example/0123456789abcdef",)"
      R"("raw":"https://p.example/0123456789abcdef/raw","text":"https://p.example/0123456789abcdef/text"})"
      "\n");
  http::Reply bad = jsonError(415, "say \"no\"\n");
  EXPECT_EQ(bad.status, 415u);
  // Quotes and the line break inside the message come out escaped; the raw newline after the brace
  // ends the body.
  EXPECT_EQ(bad.text(), "{\"error\":\"say \\\"no\\\"\\n\"}\n");
  ASSERT_NE(bad.find("X-Content-Type-Options"), nullptr);
}

}  // namespace
}  // namespace quippa
