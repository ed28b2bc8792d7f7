/*
 * Checks how file extensions map to content types: in the built-in table, after a list in
 * mime.types style is merged over it, and in the table that systemMimeTable hands out. Lookups
 * take the extension with its leading dot and give an empty string when nothing fits. extensionOf
 * yields keys of that same dotted form.
 */
#include "http/mime.hpp"

#include <gtest/gtest.h>

namespace quippa::http {
namespace {

TEST(Mime, BuiltinTable) {
  MimeTable t = MimeTable::builtin();
  EXPECT_EQ(t.find(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(t.find(".HTML"), "text/html; charset=utf-8");  // lower-case fallback
  EXPECT_EQ(t.find(".Svg"), "image/svg+xml");
  EXPECT_EQ(t.find(".js"), "application/javascript");
  EXPECT_EQ(t.find("css"), "");
  EXPECT_EQ(t.find(".txt"), "");
  EXPECT_EQ(t.find(""), "");
}

TEST(Mime, SystemListExtendsAndOverrides) {
  MimeTable t = MimeTable::builtin();
  // The later list wins over a built-in entry, as .js shows. "broken zzz" adds nothing because its
  // type has no slash, and a type without extensions adds nothing either.
  t.addTypesFile(
      "# comment line css\n"
      "text/javascript\t\tjs mjs\n"
      "text/plain txt   asc # trailing comment ext\n"
      "application/x-upper FOO\r\n"
      "image/x-nothing\n"
      "broken zzz\n"
      "   \n"
      "application/octet-stream bin");
  EXPECT_EQ(t.find(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.find(".mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.find(".asc"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.find(".ext"), "");
  EXPECT_EQ(t.find(".FOO"), "application/x-upper");
  // The list spells FOO in upper case, yet other spellings find it too.
  EXPECT_EQ(t.find(".foo"), "application/x-upper");
  EXPECT_EQ(t.find(".Foo"), "application/x-upper");
  EXPECT_EQ(t.find(".zzz"), "");
  EXPECT_EQ(t.find(".bin"), "application/octet-stream");
  EXPECT_EQ(t.find(".css"), "text/css; charset=utf-8");  // untouched built-ins stay
}

TEST(Mime, ExtensionOf) {
  EXPECT_EQ(extensionOf("a/b/c.tar.gz"), ".gz");
  // A leading dot counts as the start of an extension, but a dot in a directory name does not.
  EXPECT_EQ(extensionOf("static/.hidden"), ".hidden");
  EXPECT_EQ(extensionOf("dir.d/file"), "");
  EXPECT_EQ(extensionOf("file."), ".");
  EXPECT_EQ(extensionOf(""), "");
}

TEST(Mime, SystemTableIsShared) {
  const MimeTable& a = systemMimeTable();
  EXPECT_EQ(&a, &systemMimeTable());
  EXPECT_EQ(a.find(".html"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace quippa::http
