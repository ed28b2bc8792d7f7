// The multipart decoder on arbitrary bodies, read in pieces whose size the first input byte picks,
// with a small memory allowance, a file part named "p" read as a field within 8 bytes. Other file
// parts are read and dropped: the private temporary directory must stay empty after each input; the
// directory itself is removed at exit.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/multipart.hpp"
#include "scratch.hpp"

namespace {

class Body : public quippa::http::BodyReader {
 public:
  Body(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  boost::asio::awaitable<quippa::Result<size_t>> read(char* out, size_t size) override {
    size_t n = std::min({size, piece_, data_.size()});
    std::copy_n(data_.data(), n, out);
    data_.remove_prefix(n);
    co_return quippa::Result<size_t>{n, {}};
  }

 private:
  std::string_view data_;
  size_t piece_;
};

// Anything the decoder wrote to the temporary directory would land in the scratch directory, which
// goes when the process exits.
const std::string& tempDir() {
  static const std::string dir = [] {
    const std::string& d = quippa::fuzz::scratchDir("multipart-fuzz");
    ::setenv("TMPDIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quippa::http;
  const std::string& dir = tempDir();
  if (size < 1) return 0;
  size_t piece = data[0] % 16 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  Body reader(body, piece);
  Form form;
  {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          (void)co_await readMultipartForm(reader, "b", 16, form, FileField{"p", 8});
        },
        boost::asio::detached);
    ioc.run();
  }
  if (std::filesystem::directory_iterator(dir) != std::filesystem::directory_iterator())
    std::abort();
  // No value is longer than the body it came from.
  for (auto& [k, v] : form.values) {
    if (v.size() > body.size()) std::abort();
  }
  return 0;
}
