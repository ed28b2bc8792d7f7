/*
 * Tests form decoding from the parts up: media types with their parameters, then strings of
 * encoded pairs, then whole requests. For the last, decode() sets a request over an in-memory
 * body, runs the coroutine to its end and hands back the error, the fields and the number of bytes
 * consumed. That number tells a body left alone from one that was read and then refused.
 */
#include "http/form.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_body.hpp"

namespace quippa::http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;
using Fields = std::map<std::string, std::string>;

// A map built from a range keeps the first of equal names, so a repeated field shows its first
// value.
Fields fieldsOf(const Form& f) { return Fields(f.values.begin(), f.values.end()); }

TEST(MediaType, Parses) {
  struct Case {
    std::string in;
    std::string type;
    // In the order of the field, with names in lower case and values as sent: "Charset=UTF-8"
    // gives "charset" and "UTF-8". Inside quotes a ";" does not end the value, and a backslash
    // gives way to the character after it.
    Params params;
  } cases[] = {
      {"text/plain", "text/plain", {}},
      {"Application/X-WWW-Form-URLEncoded; Charset=UTF-8",
       "application/x-www-form-urlencoded",
       {{"charset", "UTF-8"}}},
      {"  multipart/form-data ; boundary = ----WebKitFormBoundary7MA4YWxk  ",
       "multipart/form-data",
       {{"boundary", "----WebKitFormBoundary7MA4YWxk"}}},
      {"multipart/form-data; boundary=\"'()+_,-./:=? x\"",
       "multipart/form-data",
       {{"boundary", "'()+_,-./:=? x"}}},
      {"form-data; name=\"a b;c\"; filename=\"x\\\"y\\\\z\"",
       "form-data",
       {{"name", "a b;c"}, {"filename", "x\"y\\z"}}},
      {"text/plain;", "text/plain", {}},
      {"text/plain; a=1 ; ", "text/plain", {{"a", "1"}}},
      {"text/plain; a=\"\"", "text/plain", {{"a", ""}}},
      {"attachment", "attachment", {}},
  };
  for (auto& c : cases) {
    auto [mt, err] = parseMediaType(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.text;
    EXPECT_EQ(mt.type, c.type) << c.in;
    EXPECT_EQ(mt.params, c.params) << c.in;
  }
}

TEST(MediaType, Malformed) {
  // A single trailing ";" is fine, but an empty parameter before another ";" is not. "a=1; A=2"
  // fails because names are compared without case, which makes it a repeat.
  const char* cases[] = {
      "",
      " ",
      "/plain",
      "text/",
      "text/plain/x",
      "text plain",
      "text/pl@in",
      "text/plain;;",
      "text/plain; ;",
      "text/plain; a",
      "text/plain; a=",
      "text/plain; =1",
      "text/plain; a=1 b=2",
      "text/plain; a=1; A=2",
      "text/plain; a=\"open",
      "text/plain; a=\"x\r\ny\"",
      "text/plain; a=b c",
      "text/plain a=b",
  };
  for (const char* c : cases) EXPECT_TRUE(parseMediaType(c).err) << "accepted: " << c;
}

TEST(UrlEncoded, Pairs) {
  struct Case {
    std::string in;
    Fields want;
    // An error does not discard the good pairs: "a=%zz&b=2" reports one and still yields b.
    bool bad = false;
  } cases[] = {
      {"title=a&lang=c;paste=x", {{"title", "a"}, {"lang", "c"}, {"paste", "x"}}},
      {"&&a=1;;&", {{"a", "1"}}},
      {"a&b=", {{"a", ""}, {"b", ""}}},
      {"=x", {{"", "x"}}},
      {"a+b=c+d%2B%2b%20", {{"a b", "c d++ "}}},
      {"%41=%c3%A9=x", {{"A", "\xc3\xa9=x"}}},
      {"a=1&a=2;a=3", {{"a", "1"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
      {"a=%zz&b=2", {{"b", "2"}}, true},
      {"b=2;a=%4", {{"b", "2"}}, true},
      {"a%=1&b=%", {}, true},
  };
  for (auto& c : cases) {
    Form f;
    Error err = parseUrlEncoded(c.in, f);
    EXPECT_EQ(bool(err), c.bad) << c.in;
    EXPECT_EQ(fieldsOf(f), c.want) << c.in;
  }
}

struct Outcome {
  Error err;
  Fields fields;
  size_t consumed = 0;
};

// A contentType of "-" leaves the header out, while "" sends an empty one. `failAt` is the place
// where the body's read fails; by default it does not.
Outcome decode(std::string_view contentType, std::string body, std::string_view query = "",
               size_t failAt = std::string::npos) {
  testing::MemoryBody reader(std::move(body), 1000, failAt);
  Request req;
  if (contentType != "-") req.headers.list.emplace_back("content-type", contentType);
  req.rawQuery = query;
  req.hasQuery = !query.empty();
  req.body = &reader;
  Form form;
  Outcome o;
  o.err = testing::runSync(decodeUrlEncodedForm(req, form));
  o.fields = fieldsOf(form);
  o.consumed = reader.consumed();
  return o;
}

TEST(UrlEncodedForm, ContentTypeDecidesWhetherTheBodyIsRead) {
  Outcome o = decode("Application/X-WWW-Form-Urlencoded; charset=UTF-8", "title=t&paste=p");
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.fields, (Fields{{"title", "t"}, {"paste", "p"}}));

  // No type, an empty one and other types add nothing and leave the body alone.
  for (std::string_view ct : {"-", "", "text/plain", "multipart/form-data; boundary=x"}) {
    o = decode(ct, "title=t");
    EXPECT_FALSE(o.err) << ct;
    EXPECT_TRUE(o.fields.empty()) << ct;
    EXPECT_EQ(o.consumed, 0u) << ct;
  }
  // A repeated parameter makes the type malformed, which is an error and not just another type,
  // and it is found before the body is touched.
  o = decode("application/x-www-form-urlencoded; a=1; a=2", "title=t");
  EXPECT_TRUE(o.err);
  EXPECT_EQ(o.consumed, 0u);
}

TEST(UrlEncodedForm, QueryIsCheckedButNeverUsed) {
  Outcome o = decode("application/x-www-form-urlencoded", "paste=p", "title=q&x=%41");
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.fields, (Fields{{"paste", "p"}}));
  // The multipart case shows that a bad query is an error even when the body would be left alone.
  for (std::string_view ct :
       {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
    o = decode(ct, "paste=p", "title=%zz");
    EXPECT_TRUE(o.err) << ct;
  }
  EXPECT_FALSE(decode("-", "", "a=%").err.text.empty());
}

TEST(UrlEncodedForm, BodyLimitAndReadErrors) {
  const std::string ct = "application/x-www-form-urlencoded";
  // The 6 is the length of "paste=", which brings the body to exactly the limit, the largest size
  // accepted.
  std::string exact = "paste=" + std::string(maxUrlEncodedBody - 6, 'x');
  Outcome o = decode(ct, exact);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.fields["paste"].size(), maxUrlEncodedBody - 6);

  // Eight bytes too many are on offer, but the first one past the limit is enough to refuse the
  // body.
  o = decode(ct, exact + "yyyyyyyy");
  EXPECT_TRUE(o.err);
  EXPECT_EQ(o.consumed, maxUrlEncodedBody + 1);  // one byte past the limit, no more
  EXPECT_TRUE(o.fields.empty());

  // A failed read comes back as the reader gave it, so the caller can tell a lost client.
  o = decode(ct, "title=t&paste=p", "", 5);
  EXPECT_EQ(o.err.text, "connection reset by peer");
  EXPECT_EQ(o.err.kind, Error::Kind::transport);
  EXPECT_EQ(decode(ct, "title=t&paste=%zz").err.kind, Error::Kind::invalid);
  // `o` is still the outcome of the failed read, as the line above used a temporary; what came
  // before the failure must not show up as fields.
  EXPECT_TRUE(o.fields.empty());
}

}  // namespace
}  // namespace quippa::http
