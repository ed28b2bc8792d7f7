// The line reader shared by the configuration and the paste files: lines end at "\n", one "\r"
// before it is dropped, and a line past 65,535 bytes ends the reading.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quippa {

// Reads a file, or bytes in memory, line by line. A line ends at "\n"; one "\r" right before it is
// dropped; a last line without "\n" still counts, and a final "\n" makes no empty last line. A line
// may hold at most kMaxLine bytes before its "\n" ("\r" included); at a longer line reading stops
// as if the file ended just before it.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 65535;

  // Reads from `fd`, which stays owned by the caller. With `shortReadEnds`, a read that returns
  // less than it asked for is taken as the end, which saves the read that would return nothing;
  // only for regular files, where a short read means the end was reached.
  explicit LineReader(int fd, bool shortReadEnds = false);
  // Reads from `data`, which must outlive the reader.
  explicit LineReader(std::string_view data);

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets `line` to the next line and returns true, or returns false at the end, at an over-long
  // line or after a read error.
  bool next(std::string& line);

  // Appends every line left, each followed by "\n", to `out`, exactly as calling next() until it
  // returns false would, and ends the reading the same way. Copies runs of lines whole, so a
  // paste's content is taken in one go rather than line by line.
  void appendRest(std::string& out);

  // True when reading stopped on a read error (not at the end or at an over-long line).
  bool failed() const { return failed_; }
  // True when reading stopped at a line longer than kMaxLine.
  bool tooLong() const { return tooLong_; }

 private:
  bool fill();

  int fd_ = -1;
  std::unique_ptr<char[]> buf_;  // for a file; grown without being cleared
  size_t cap_ = 0;
  std::string_view view_;  // unread bytes: in buf_ for a file, in the caller's data otherwise
  bool shortReadEnds_ = false;
  bool eof_ = false;
  bool done_ = false;
  bool failed_ = false;
  bool tooLong_ = false;
};

}  // namespace quippa
