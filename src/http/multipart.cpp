#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/ascii.hpp"

namespace quippa::http {

namespace net = boost::asio;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const Error tooLarge{"multipart: message too large"};
const Error unexpectedEnd{"multipart: unexpected end of body"};

// A window on the body: bytes read but not yet consumed, refilled from the reader.
class Input {
 public:
  Input(BodyReader& r, size_t capacity) : r_(r), buf_(new char[capacity]), cap_(capacity) {}

  std::string_view data() const { return {buf_.get() + pos_, end_ - pos_}; }
  void consume(size_t n) { pos_ += n; }
  bool atEnd() const { return eof_; }
  bool full() const { return end_ - pos_ == cap_; }
  const Error& error() const { return err_; }

  // Reads more bytes behind those held. False at the end of the body, on a read error, or when the
  // window is full.
  net::awaitable<bool> more() {
    if (eof_ || err_) co_return false;
    if (pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == cap_) co_return false;
    auto [n, err] = co_await r_.read(buf_.get() + end_, cap_ - end_);
    if (err) {
      err_ = err;
      co_return false;
    }
    if (n == 0) {
      eof_ = true;
      co_return false;
    }
    end_ += n;
    co_return true;
  }

 private:
  BodyReader& r_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  Error err_;
};

// What the rest of a line after "--boundary" makes of it.
enum class Delimiter { none, next, last };

// `rest` is the line after "--boundary", with its line end if it has one. `nl` is the body's line
// end, or empty before the first delimiter, when either is taken.
Delimiter classify(std::string_view rest, std::string_view nl, bool atEnd) {
  auto isLineEnd = [&](std::string_view s) {
    return nl.empty() ? (s == "\r\n" || s == "\n") : s == nl;
  };
  if (rest.starts_with("--")) {
    std::string_view after = trimLeft(rest.substr(2));
    if ((after.empty() && atEnd) || isLineEnd(after)) return Delimiter::last;
    return Delimiter::none;
  }
  return isLineEnd(trimLeft(rest)) ? Delimiter::next : Delimiter::none;
}

// Where one part's bytes go: dropped (file parts and unnamed ones), or a field's value.
class Sink {
 public:
  enum Kind { discard, field };

  // `nameCharge` is the size of a new field's name, kept beside its value; `keep` says whether the
  // value is kept (only a name's first value is). Past `limit` bytes the value's bytes are dropped
  // and count for nothing.
  Sink(Kind kind, bool quoted, uint64_t nameCharge, bool keep, uint64_t& valueBudget,
       uint64_t limit = UINT64_MAX)
      : kind_(kind),
        quoted_(quoted),
        nameCharge_(nameCharge),
        keep_(keep),
        valueBudget_(valueBudget),
        limit_(limit) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Error write(std::string_view bytes) {
    if (kind_ == discard) return {};
    if (!quoted_) return take(bytes);
    decoded_.clear();
    if (!qp_.decode(bytes, decoded_)) return Error{"multipart: invalid quoted-printable escape"};
    return take(decoded_);
  }

  // Ends the part; a kept field's value is then `value()`.
  Error finish() {
    if (kind_ == discard) return {};
    if (quoted_ && !qp_.finish()) return Error{"multipart: invalid quoted-printable escape"};
    if (size_ + nameCharge_ > valueBudget_) return tooLarge;
    valueBudget_ -= size_ + nameCharge_;
    return {};
  }

  std::string& value() { return value_; }

 private:
  Error take(std::string_view bytes) {
    bytes = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), limit_ - size_)));
    size_ += bytes.size();
    if (size_ + nameCharge_ > valueBudget_) return tooLarge;
    if (keep_) value_.append(bytes);
    return {};
  }

  Kind kind_;
  bool quoted_;
  uint64_t nameCharge_;
  bool keep_;
  uint64_t& valueBudget_;
  uint64_t limit_;
  QuotedPrintable qp_;
  std::string decoded_;
  std::string value_;
  uint64_t size_ = 0;
};

// One part's header fields, names in lower case.
using PartHeader = std::vector<std::pair<std::string, std::string>>;

std::string_view headerValue(const PartHeader& h, std::string_view name) {
  for (auto& [k, v] : h) {
    if (k == name) return v;
  }
  return {};
}

// Parses one header line (its line end removed) into `h`; false when it is malformed.
bool addHeaderLine(std::string_view line, PartHeader& h) {
  if (isBlank(line.front())) {  // a folded continuation of the field before
    if (h.empty()) return false;
    std::string_view more = trim(line);
    h.back().second.append(" ").append(more);
    return true;
  }
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 127) return false;
    c = toLower(c);
  }
  std::string_view value = trimRight(trimLeft(line.substr(colon + 1)), " \t\r");
  h.emplace_back(std::move(name), std::string(value));
  return true;
}

class Decoder {
 public:
  Decoder(BodyReader& body, std::string_view boundary, uint64_t maxMemory, FileField file)
      : in_(body, maxPartHeader + 4 * maxBoundaryPadding),
        dash_("--" + std::string(boundary)),
        valueBudget_(maxMemory + (uint64_t{10} << 20)),
        file_(file) {}

  net::awaitable<Error> run() {
    auto [parts, err] = co_await preamble();
    if (err || !parts) co_return err;
    delim_ = nl_ + dash_;
    for (;;) {
      PartHeader header;
      if (Error e = co_await readHeader(header); e) co_return e;
      Sink sink = sinkFor(header);
      auto [last, berr] = co_await readBody(sink);
      if (berr) co_return berr;
      if (Error e = sink.finish(); e) co_return e;
      if (!pendingName_.empty()) {
        form_.add(std::move(pendingName_), std::move(sink.value()));
        pendingName_.clear();
      } else if (fileNow_) {
        fileValue_ = std::move(sink.value());
        fileNow_ = false;
      }
      if (last) {
        // A non-empty ordinary field of the file's name, wherever it stood, wins over the file;
        // an empty one does not hide it.
        if (fileTaken_ && form_.get(std::string(file_.name)).empty()) {
          form_.values[std::string(file_.name)] = std::move(fileValue_);
        }
        co_return Error{};
      }
    }
  }

  Form& form() { return form_; }

 private:
  Error readFailure() const { return in_.error() ? in_.error() : unexpectedEnd; }

  // Skips the lines before the first delimiter. True when parts follow, false for a body that holds
  // only the closing delimiter.
  net::awaitable<Result<bool>> preamble() {
    bool midLine = false;  // inside a line too long to be a delimiter
    for (;;) {
      std::string_view d = in_.data();
      size_t lf = d.find('\n');
      if (lf == std::string_view::npos) {
        if (in_.atEnd()) {
          if (!midLine && d.starts_with(dash_) &&
              classify(d.substr(dash_.size()), "", true) == Delimiter::last)
            co_return Result<bool>{false, {}};
          co_return Result<bool>{false, readFailure()};
        }
        if (in_.full()) {
          in_.consume(d.size());
          midLine = true;
        }
        if (!co_await in_.more() && !in_.atEnd()) co_return Result<bool>{false, readFailure()};
        continue;
      }
      std::string_view line = d.substr(0, lf + 1);
      if (!midLine && line.starts_with(dash_)) {
        std::string_view rest = line.substr(dash_.size());
        switch (classify(rest, "", false)) {
          case Delimiter::last: co_return Result<bool>{false, {}};
          case Delimiter::next:
            nl_ = rest.ends_with("\r\n") ? "\r\n" : "\n";
            in_.consume(line.size());
            co_return Result<bool>{true, {}};
          case Delimiter::none: break;
        }
      }
      in_.consume(line.size());
      midLine = false;
    }
  }

  // Reads a part's header block up to and including its empty line.
  net::awaitable<Error> readHeader(PartHeader& header) {
    size_t total = 0;
    for (;;) {
      std::string_view d = in_.data();
      size_t lf = d.find('\n');
      if (lf == std::string_view::npos) {
        if (total + d.size() > maxPartHeader) co_return Error{"multipart: part header too large"};
        if (!co_await in_.more()) co_return readFailure();
        continue;
      }
      total += lf + 1;
      if (total > maxPartHeader) co_return Error{"multipart: part header too large"};
      std::string_view line = d.substr(0, lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) {
        in_.consume(lf + 1);
        co_return Error{};
      }
      if (!addHeaderLine(line, header)) co_return Error{"multipart: malformed part header line"};
      in_.consume(lf + 1);
    }
  }

  Sink sinkFor(const PartHeader& header) {
    bool quoted = iequals(headerValue(header, "content-transfer-encoding"), "quoted-printable");
    auto [disp, err] = parseMediaType(headerValue(header, "content-disposition"));
    const std::string* name = nullptr;
    bool isFile = false;
    if (!err && disp.type == "form-data") {
      name = disp.param("name");
      isFile = disp.param("filename") != nullptr;
    }
    // The first file part of the name asked for is read as that field's value, within its limit.
    if (isFile && name && !name->empty() && *name == file_.name && !fileTaken_ &&
        form_.get(*name).empty()) {
      fileTaken_ = fileNow_ = true;
      return Sink(Sink::field, quoted, name->size(), true, valueBudget_, file_.limit);
    }
    // Any other file part's bytes are consumed and forgotten.
    Sink::Kind kind = !name || name->empty() || isFile ? Sink::discard : Sink::field;
    bool keep = kind == Sink::field && !form_.values.contains(*name);
    // A new name is kept in memory beside the values, so it counts toward their limit.
    if (keep) pendingName_ = *name;
    return Sink(kind, quoted && kind != Sink::discard, keep ? name->size() : 0, keep, valueBudget_);
  }

  // Decides whether "--boundary" at `at` in `d` is a delimiter: 1 yes, -1 no, 0 when more bytes are
  // needed to tell.
  int delimiterAt(std::string_view d, size_t at) const {
    if (d.size() == at) return in_.atEnd() ? 1 : 0;
    char c = d[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c == '-') {
      if (d.size() == at + 1) return in_.atEnd() ? -1 : 0;
      if (d[at + 1] == '-') return 1;
    }
    return -1;
  }

  // Passes the part's content to `sink` and reads the delimiter line after it. True after the
  // closing delimiter.
  net::awaitable<Result<bool>> readBody(Sink& sink) {
    bool atStart = true;  // the content may end at once with "--boundary", without a line end
    for (;;) {
      std::string_view d = in_.data();
      if (atStart) {
        if (d.size() < dash_.size() + 2 && !in_.atEnd() &&
            dash_.starts_with(d.substr(0, dash_.size()))) {
          if (!co_await in_.more() && !in_.atEnd()) co_return Result<bool>{false, readFailure()};
          continue;
        }
        atStart = false;
        if (d.starts_with(dash_) && delimiterAt(d, dash_.size()) == 1) {
          in_.consume(dash_.size());
          co_return co_await delimiterLine();
        }
      }
      size_t i = d.find(delim_);
      if (i != std::string_view::npos) {
        int m = delimiterAt(d, i + delim_.size());
        size_t take = m == -1 ? i + 1 : i;
        if (Error e = sink.write(d.substr(0, take)); e) co_return Result<bool>{false, e};
        in_.consume(take);
        if (m == 1) {
          in_.consume(delim_.size());
          co_return co_await delimiterLine();
        }
        if (m == 0 && !co_await in_.more() && !in_.atEnd())
          co_return Result<bool>{false, readFailure()};
        continue;
      }
      if (in_.atEnd()) co_return Result<bool>{false, readFailure()};
      // Hold back a tail that may be the start of a delimiter.
      size_t keep = std::min(d.size(), delim_.size() - 1);
      if (Error e = sink.write(d.substr(0, d.size() - keep)); e) co_return Result<bool>{false, e};
      in_.consume(d.size() - keep);
      if (!co_await in_.more() && !in_.atEnd()) co_return Result<bool>{false, readFailure()};
    }
  }

  // Reads the rest of a delimiter line, just after "--boundary". True for the closing one.
  net::awaitable<Result<bool>> delimiterLine() {
    for (;;) {
      std::string_view d = in_.data();
      size_t lf = d.find('\n');
      if (lf == std::string_view::npos && !in_.atEnd()) {
        if (d.size() > maxBoundaryPadding)
          co_return Result<bool>{false, Error{"multipart: boundary line too long"}};
        if (!co_await in_.more() && !in_.atEnd()) co_return Result<bool>{false, readFailure()};
        continue;
      }
      std::string_view rest = lf == std::string_view::npos ? d : d.substr(0, lf + 1);
      Delimiter kind = classify(rest, nl_, lf == std::string_view::npos);
      if (kind == Delimiter::none)
        co_return Result<bool>{false, Error{"multipart: expecting a new part"}};
      in_.consume(rest.size());
      co_return Result<bool>{kind == Delimiter::last, {}};
    }
  }

  Input in_;
  std::string dash_;   // "--" + boundary
  std::string nl_;     // the body's line end, as the first delimiter line has it
  std::string delim_;  // nl_ + dash_: where a part's content ends
  uint64_t valueBudget_;
  Form form_;
  std::string pendingName_;
  FileField file_;
  bool fileTaken_ = false;  // the file part read as a field has begun
  bool fileNow_ = false;    // ... and is the part being read
  std::string fileValue_;
};

}  // namespace

bool QuotedPrintable::decode(std::string_view in, std::string& out) {
  for (char c : in) {
    switch (state_) {
      case 0:
        if (c == ' ' || c == '\t' || c == '\r') {
          blanks_.push_back(c);
        } else if (c == '\n') {
          out.append(!blanks_.empty() && blanks_.back() == '\r' ? "\r\n" : "\n");
          blanks_.clear();
        } else {
          out.append(blanks_);
          blanks_.clear();
          if (c == '=') {
            state_ = 1;
          } else {
            out.push_back(c);
          }
        }
        break;
      case 1:
        if (c == ' ' || c == '\t' || c == '\r') {
          blanks_.push_back(c);  // blanks between "=" and the line end of a soft break
        } else if (c == '\n') {
          blanks_.clear();
          state_ = 0;
        } else if (!blanks_.empty() || hexValue(c) < 0) {
          return false;
        } else {
          high_ = hexValue(c);
          state_ = 2;
        }
        break;
      default:
        if (hexValue(c) < 0) return false;
        out.push_back(static_cast<char>(high_ * 16 + hexValue(c)));
        state_ = 0;
        break;
    }
  }
  return true;
}

bool QuotedPrintable::finish() {
  blanks_.clear();
  bool ok = state_ != 2;
  state_ = 0;
  return ok;
}

net::awaitable<Error> readMultipartForm(BodyReader& body, std::string_view boundary,
                                        uint64_t maxMemory, Form& form, FileField file) {
  if (boundary.empty() || boundary.size() > maxBoundary)
    co_return Error{"multipart: invalid boundary"};
  Decoder dec(body, boundary, maxMemory, file);
  if (Error err = co_await dec.run()) co_return err;
  for (auto& [k, v] : dec.form().values) form.add(k, std::move(v));
  co_return Error{};
}

net::awaitable<Error> decodeMultipartForm(Request& req, uint64_t maxMemory, Form& form,
                                          FileField file) {
  std::string_view ct = req.headers.get("Content-Type");
  auto [mt, err] = parseMediaType(ct.empty() ? std::string_view("application/octet-stream") : ct);
  if (err || mt.type != "multipart/form-data")
    co_return Error{"request Content-Type isn't multipart/form-data"};
  const std::string* boundary = mt.param("boundary");
  if (!boundary) co_return Error{"no multipart boundary param in Content-Type"};
  co_return co_await readMultipartForm(*req.body, *boundary, maxMemory, form, file);
}

}  // namespace quippa::http
