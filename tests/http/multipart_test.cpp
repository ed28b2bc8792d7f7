/*
 * Feeds hand-written multipart bodies with the boundary XyZ through the form decoder and compares
 * the resulting fields or error. The fixture's decode wraps a body in an in-memory reader, runs
 * the coroutine to its end and returns both error and fields, so a failed decode can be checked
 * for having added nothing. Most tables are run at several read sizes, because a delimiter, header
 * or escape may be split between two reads. TMPDIR points at a private directory for the length of
 * a test, which lets leftovers() show whether decoding left a file behind.
 */
#include "http/multipart.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "memory_body.hpp"

namespace quippa::http {
namespace {

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

// Points TMPDIR at a fresh directory for the test, so leftovers can be seen.
class Multipart : public ::testing::Test {
 protected:
  // The directory is made while TMPDIR still has its old value, since temp_directory_path() reads
  // that variable; only then is it pointed at the new directory.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "multipart-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
    // buffer, and tmpl holds the real path only after the call.
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    // setenv may invalidate the pointer getenv returned, so the text is copied first. hadTmp_
    // keeps an unset variable apart from one set to an empty string.
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    hadTmp_ = old != nullptr;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset before must be unset again: restoring it as an empty string would
    // be a different environment for the tests that follow.
    if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }

  // Counts the entries directly inside dir_. It has to be called within the test body, as TearDown
  // deletes the directory.
  size_t leftovers() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  // Error and fields come back together because a failing body must also be shown to leave the
  // fields empty.
  struct Outcome {
    Error err;
    Fields fields;
  };

  // Decodes `body` fed `piece` bytes per read, reading the file part `file` names as a field.
  Outcome decode(const std::string& body, size_t piece = 1 << 20, uint64_t maxMemory = 8192,
                 size_t failAt = std::string::npos, FileField file = {}) {
    // Reader and form can be locals although a coroutine uses them, because runSync returns only
    // after the coroutine has finished.
    testing::MemoryBody reader(body, piece, failAt);
    Form form;
    Outcome o;
    o.err = testing::runSync(readMultipartForm(reader, "XyZ", maxMemory, form, file));
    // The map sorts by name, so the order of the parts plays no role when fields are compared.
    o.fields = Fields(form.values.begin(), form.values.end());
    return o;
  }

  std::string dir_, oldTmp_;
  bool hadTmp_ = false;
};

// Builds one part. `extra` goes between the disposition line and the blank line, so each header
// line in it must bring its own CRLF. The CRLF after the value belongs to the delimiter that
// follows: field("a", "") has an empty value, not a line break.
std::string field(std::string_view name, std::string_view value, std::string_view extra = "") {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n" +
         std::string(extra) + "\r\n" + std::string(value) + "\r\n";
}
// Closes a body. Parts without it count as cut off, which the malformed cases rely on.
const std::string end = "--XyZ--\r\n";

// The table fixes what makes a field: a form-data disposition, a name that is not empty, and no
// filename parameter, not even an empty one. A part's own Content-Type does not matter. Delimiters
// may be padded with blanks and may end in a bare line feed, and a line such as "--XyZy" is
// content, since more than blanks follows the boundary. Of two fields with one name the first
// stays.
TEST_F(Multipart, WellFormedBodies) {
  struct Case {
    const char* what;
    std::string body;
    Fields want;
  } cases[] = {
      {"fields",
       field("title", "T") + field("paste", "line 1\r\nline 2\r\n") + end,
       {{"title", "T"}, {"paste", "line 1\r\nline 2\r\n"}}},
      {"line feeds only, preamble and epilogue",
       "preamble --XyZ\n--XyZx\n--XyZ  \nContent-Disposition: form-data; "
       "name=a\n\nv\n--XyZ--\nepilogue",
       {{"a", "v"}}},
      {"own content type still a field",
       field("lang", "go", "Content-Type: text/plain; charset=utf-8\r\n") + end,
       {{"lang", "go"}}},
      {"files, nameless and other dispositions are not fields",
       std::string("--XyZ\r\nContent-Disposition: form-data; name=\"paste\"; "
                   "filename=\"a.txt\"\r\n\r\nfile\r\n"
                   "--XyZ\r\nContent-Disposition: form-data; name=\"lang\"; "
                   "filename=\"\"\r\n\r\nfile\r\n") +
           "--XyZ\r\nContent-Disposition: form-data\r\n\r\nnameless\r\n" +
           "--XyZ\r\nContent-Disposition: attachment; name=\"title\"\r\n\r\nattached\r\n" +
           "--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nempty\r\n" +
           "--XyZ\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n" + field("show", "1") + end,
       {{"show", "1"}}},
      {"first value counts", field("a", "1") + field("a", "2") + end, {{"a", "1"}}},
      {"quoted-printable",
       field("paste", "caf=C3=A9 =3D soft=\r\nbreak  \r\nend=\t\r\n",
             "Content-Transfer-Encoding: Quoted-Printable\r\n") +
           end,
       {{"paste", "caf\xc3\xa9 = softbreak\r\nend"}}},
      {"boundary look-alikes in content",
       field("a", "x\r\n--XyZy\r\n--XyZ-z\r\n--Xy") + end,
       {{"a", "x\r\n--XyZy\r\n--XyZ-z\r\n--Xy"}}},
      {"empty values and a part that ends at once",
       field("a", "") + "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\n--XyZ--",
       {{"a", ""}, {"b", ""}}},
      {"folded header and odd spacing",
       "--XyZ\r\ncontent-DISPOSITION:Form-Data;\r\n\tname=\"t\"  \r\n\r\nv\r\n--XyZ-- \t\r\n",
       {{"t", "v"}}},
      {"only the closing delimiter", "--XyZ--", {}},
      {"bytes kept as they are",
       field("p", std::string("\0\xff\r\r\n", 5)) + end,
       {{"p", std::string("\0\xff\r\r\n", 5)}}},
  };
  for (auto& c : cases) {
    // Single bytes split each delimiter, header and escape at all its positions, 7 bytes cut them
    // at shifting places, and 1 MiB delivers the whole body in one read. The result must not
    // depend on it.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      Outcome o = decode(c.body, piece);
      EXPECT_FALSE(o.err) << c.what << " (pieces of " << piece << "): " << o.err.text;
      EXPECT_EQ(o.fields, c.want) << c.what << " (pieces of " << piece << ")";
    }
  }
}

// Several bodies hold a complete title=T part before the fault, and still nothing may reach the
// form. The first delimiter line settles the line ending, so "--XyZ\n" after a CRLF one is an
// error. The huge header carries maxPartHeader bytes of value on top of its name, which puts it
// just past the limit.
TEST_F(Multipart, MalformedBodiesAddNothing) {
  std::string one = field("title", "T");
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"no delimiter", "title=T\r\n"},
      {"cut off in the content", one},
      {"cut off in the header", "--XyZ\r\nContent-Disposition: form-da"},
      {"cut off after the delimiter", one + "--XyZ"},
      {"junk after the closing delimiter", one + "--XyZ--junk\r\n"},
      {"junk after a delimiter", one + "--XyZ \tjunk\r\n" + end},
      {"line end that changes", one + "--XyZ\n" + field("a", "b") + end},
      {"header line without a colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nv\r\n" + end},
      {"header starting folded", "--XyZ\r\n name=x\r\n\r\nv\r\n" + end},
      {"invalid quoted-printable",
       field("a", "=ZZ", "Content-Transfer-Encoding: quoted-printable\r\n") + end},
      {"quoted-printable cut in an escape",
       field("a", "x=4", "Content-Transfer-Encoding: quoted-printable\r\n") + end},
      {"huge part header",
       "--XyZ\r\nX-Junk: " + std::string(maxPartHeader, 'j') + "\r\n\r\nv\r\n" + end},
      {"endless padding after a delimiter",
       "--XyZ" + std::string(5000, ' ') + "\r\n" + field("a", "b") + end},
  };
  for (auto& c : cases) {
    for (size_t piece : {size_t{3}, size_t{1} << 20}) {
      Outcome o = decode(c.body, piece);
      EXPECT_TRUE(o.err) << c.what << " accepted (pieces of " << piece << ")";
      EXPECT_TRUE(o.fields.empty()) << c.what;
    }
  }
  EXPECT_EQ(leftovers(), 0u);
}

// Drives the decoder without a form around it. Blanks before a line end or the end of input are
// dropped, "=" followed by optional blanks and a line end joins two lines, and a lone "=" at the
// very end counts as such a join. A carriage return without a line feed is plain data, but not
// after "=".
TEST_F(Multipart, QuotedPrintable) {
  struct Case {
    std::string in, want;
    bool ok = true;
  } cases[] = {
      {"a=3Db=3d", "a=b="},
      {"soft=\r\nbreak=\nx", "softbreakx"},
      {"soft= \t\r\nx", "softx"},
      {"trail \t\r\nnext  \n", "trail\r\nnext\n"},
      {"mid\rline", "mid\rline"},
      {"end  ", "end"},
      {"end=", "end"},
      {"=ZZ", "", false},
      {"=4", "", false},
      {"= x", "", false},
      {"=\rx", "", false},
  };
  for (auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{100}}) {
      // A decoder carries state from one call to the next, for instance the "=" of "=3D" when
      // bytes arrive singly, so each run needs a new one.
      QuotedPrintable qp;
      std::string out;
      bool ok = true;
      // The loop stops at the first failure, so a decoder that has reported an error is not fed
      // again. substr shortens the last piece by itself.
      for (size_t i = 0; i < c.in.size() && ok; i += piece)
        ok = qp.decode(std::string_view(c.in).substr(i, piece), out);
      // Some input can be judged only once it is known to be over: "=4" could still become "=41",
      // and trailing blanks could still be followed by text.
      ok = ok && qp.finish();
      EXPECT_EQ(ok, c.ok) << c.in;
      // On failure the output is not compared, as it may hold bytes decoded before the fault.
      if (c.ok) {
        EXPECT_EQ(out, c.want) << c.in;
      }
    }
  }
}

// Like field(), but the filename parameter turns the part into a file.
std::string filePart(std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f.bin\"\r\n\r\n" +
         std::string(content) + "\r\n";
}

// File parts are read to their end and dropped: nothing is kept or written, however large, and
// they count toward no limit.
TEST_F(Multipart, FilePartsAreDropped) {
  const uint64_t tenMiB = 10 << 20;
  // Fields may use the memory limit plus 10 MiB. With a limit of 100, this content is 3996 bytes
  // over, so decoding would fail if file bytes counted.
  std::string big(tenMiB + 4096, 'b');
  Outcome o =
      decode(filePart(std::string(100, 'a')) + filePart(big) + field("t", "v") + end, 7, 100);
  ASSERT_FALSE(o.err) << o.err.text;
  EXPECT_EQ(o.fields, (Fields{{"t", "v"}}));
  // The value and its one-byte name take 10 MiB + 1 of the 10 MiB + 100 allowed, which leaves no
  // room for the file before it.
  o = decode(filePart(big) + field("p", std::string(tenMiB, 'v')) + end, 1 << 16, 100);
  EXPECT_FALSE(o.err) << o.err.text;
  EXPECT_EQ(o.fields["p"].size(), tenMiB);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += filePart("x");
  // With a memory limit of 0, thousands of file parts still pass, so neither their number nor
  // their headers may be charged.
  EXPECT_FALSE(decode(many + end, 1 << 20, 0).err);
  EXPECT_EQ(leftovers(), 0u);
}

// The upload a client makes of a file named "paste" is the paste, when no ordinary field gives it:
// its first `limit` bytes exactly, the rest read and dropped without counting toward the memory
// limit. Other file parts stay dropped.
TEST_F(Multipart, FileReadAsAField) {
  // A file part with a chosen name and a content type. As in field(), `extra` must end its lines
  // with CRLF.
  auto upload = [](std::string_view name, std::string_view bytes, std::string_view extra = "") {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"; filename=\"notes.py\"\r\nContent-Type: text/x-python\r\n" + std::string(extra) +
           "\r\n" + std::string(bytes) + "\r\n";
  };
  // The name to look for and the most bytes to keep: of the 20 bytes in "0123456789abcdefOVER", 16
  // stay. The rows also fix who wins. The first ordinary field of that name does if it has a
  // value, wherever it stands; if it is empty, the file takes its place. A later field "late"
  // cannot step in, because only the first field counts.
  const FileField paste{"paste", 16};
  struct Case {
    const char* what;
    std::string body;
    Fields want;
  } cases[] = {
      {"line feeds", upload("paste", "a\nb\n") + end, {{"paste", "a\nb\n"}}},
      {"carriage returns kept",
       upload("paste", "a\r\nb\r\n\r\n") + end,
       {{"paste", "a\r\nb\r\n\r\n"}}},
      {"empty file", upload("paste", "") + end, {{"paste", ""}}},
      {"cut to the limit",
       upload("paste", "0123456789abcdefOVER") + field("t", "v") + end,
       {{"paste", "0123456789abcdef"}, {"t", "v"}}},
      {"quoted-printable",
       upload("paste", "caf=C3=A9=\r\n!", "Content-Transfer-Encoding: quoted-printable\r\n") + end,
       {{"paste", "caf\xc3\xa9!"}}},
      {"a field before wins",
       field("paste", "field") + upload("paste", "file") + end,
       {{"paste", "field"}}},
      {"a field after wins",
       upload("paste", "file") + field("paste", "field") + end,
       {{"paste", "field"}}},
      {"an empty field after loses",
       upload("paste", "file") + field("paste", "") + end,
       {{"paste", "file"}}},
      {"an empty field before loses",
       field("paste", "") + upload("paste", "file") + end,
       {{"paste", "file"}}},
      {"an empty first field hides a later one",
       field("paste", "") + field("paste", "late") + upload("paste", "file") + end,
       {{"paste", "file"}}},
      {"the first file counts",
       upload("paste", "one") + upload("paste", "two") + end,
       {{"paste", "one"}}},
      {"other names dropped", upload("title", "file") + upload("attachment", "file") + end, {}},
  };
  for (auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      Outcome o = decode(c.body, piece, 8192, std::string::npos, paste);
      EXPECT_FALSE(o.err) << c.what << " (pieces of " << piece << "): " << o.err.text;
      EXPECT_EQ(o.fields, c.want) << c.what << " (pieces of " << piece << ")";
    }
  }
  // Without being asked for, the file is dropped as any other.
  EXPECT_EQ(decode(upload("paste", "file") + end).fields, Fields{});
  // A file far past the memory limit keeps only its first bytes, and fails nothing.
  const uint64_t tenMiB = 10 << 20;
  // Only the 50 kept bytes are weighed against the limit of 100 plus 10 MiB; the rest of the file
  // would exceed it.
  Outcome big = decode(upload("paste", std::string(tenMiB + 4096, 'b')) + end, 1 << 16, 100,
                       std::string::npos, FileField{"paste", 50});
  EXPECT_FALSE(big.err) << big.err.text;
  EXPECT_EQ(big.fields["paste"], std::string(50, 'b'));
  // What is kept counts toward it.
  EXPECT_EQ(decode(upload("paste", std::string(tenMiB + 200, 'b')) + end, 1 << 16, 100,
                   std::string::npos, FileField{"paste", tenMiB + 200})
                .err.text,
            "multipart: message too large");
  EXPECT_EQ(leftovers(), 0u);
}

// A read that fails anywhere (preamble, part header, content, delimiter line) comes back as the
// reader gave it, so the caller can tell a lost client from a malformed form.
TEST_F(Multipart, ReadFailuresPassThroughAnywhere) {
  // The body has a preamble, a field, a file and a closing line, so moving the failure point byte
  // by byte reaches each kind of parser state.
  const std::string body = "pre\r\n" + field("a", "1") + filePart("ff") + end;
  // The last offsets fall behind the complete "--XyZ--", so the decoder has to read on after the
  // closing delimiter to notice the failure. An offset equal to body.size() is left out: there the
  // error would replace the zero-byte read that marks the end.
  for (size_t failAt = 0; failAt < body.size(); ++failAt) {
    Error err = decode(body, 5, 8192, failAt).err;
    EXPECT_EQ(err.text, "connection reset by peer") << failAt;
    EXPECT_EQ(err.kind, Error::Kind::transport) << failAt;
  }
  EXPECT_FALSE(decode(body, 5).err);
  // Cut short without a failed read: the form is malformed, not lost.
  EXPECT_EQ(decode(body.substr(0, body.size() - 4), 5).err.kind, Error::Kind::invalid);
}

// The duplicate case adds up to one byte too many: the two values are 5242880 and 5242980 bytes,
// together exactly the 10485860 allowed, and the name "p" comes on top. If the dropped second
// value were not counted, it would pass.
TEST_F(Multipart, MessageTooLarge) {
  const uint64_t tenMiB = 10 << 20;
  const std::string limitErr = "multipart: message too large";
  // Field values may fill the memory allowance plus 10 MiB; a new field's name counts too.
  std::string fits(tenMiB + 100 - 1, 'v');
  // The value has 10485859 bytes and the name one, which fills the allowance to the last byte.
  Outcome o = decode(field("p", fits) + end, 1 << 16, 100);
  EXPECT_FALSE(o.err) << o.err.text;
  EXPECT_EQ(o.fields["p"].size(), fits.size());
  // One more byte of value crosses the limit, so the bound itself is still allowed.
  EXPECT_EQ(decode(field("p", fits + "v") + end, 1 << 16, 100).err.text, limitErr);
  // Values of later duplicates count although they are not kept.
  EXPECT_EQ(decode(field("p", std::string(tenMiB / 2, 'v')) +
                       field("p", std::string(tenMiB / 2 + 100, 'v')) + end,
                   1 << 16, 100)
                .err.text,
            limitErr);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Multipart, ThousandsOfTinyParts) {
  std::string body;
  // 5000 parts share 50 names. n7 appears with 7, 57, 107 and so on, and must keep the first.
  for (int i = 0; i < 5000; ++i) body += field(fmt::format("n{}", i % 50), std::to_string(i));
  Outcome o = decode(body + end, 1000);
  ASSERT_FALSE(o.err) << o.err.text;
  EXPECT_EQ(o.fields.size(), 50u);
  EXPECT_EQ(o.fields["n7"], "7");
}

// The media type is matched without regard to case and the boundary may be quoted. It must be
// given exactly once, must not be empty, and at 71 characters is one longer than MIME permits.
TEST_F(Multipart, RequestContentType) {
  struct Case {
    std::string ct;
    bool ok;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", true},
      {"Multipart/Form-Data; boundary=\"XyZ\"; charset=utf-8", true},
      {"", false},
      {"multipart/mixed; boundary=XyZ", false},
      {"multipart/form-data", false},
      {"multipart/form-data; boundary=XyZ; boundary=XyZ", false},
      {"multipart/form-data; boundary=\"\"", false},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), false},
  };
  for (auto& c : cases) {
    testing::MemoryBody reader(field("a", "b") + end);
    Request req;
    // The empty case sends a Content-Type field with an empty value, not a request without the
    // field.
    req.headers.list.emplace_back("Content-Type", c.ct);
    // The request refers to a local reader, which therefore has to outlive the decoding call
    // below.
    req.body = &reader;
    Form form;
    Error err = testing::runSync(decodeMultipartForm(req, 8192, form));
    EXPECT_EQ(!err, c.ok) << c.ct << ": " << err.text;
    // get() gives an empty string for an absent name, so this also shows that a refused request
    // left no field behind.
    EXPECT_EQ(form.get("a"), c.ok ? "b" : "") << c.ct;
  }
}

}  // namespace
}  // namespace quippa::http
