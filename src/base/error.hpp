// Errors as values: `Error` (a text and a kind) and `Result<T>` beside a value; system errors
// turned into text in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quippa {

// An error value: empty on success, else a human-readable text. Every fallible operation returns
// one next to its result; nothing throws across a module boundary.
struct [[nodiscard]] Error {
  // What failed, for callers that answer each differently.
  enum class Kind : uint8_t {
    invalid,    // the input was read and found wrong, or refused (the default)
    system,     // a system call failed (see osError)
    transport,  // the input could not be read: the connection was lost or closed, or its framing
                // broke
  };
  std::string text;
  Kind kind = Kind::invalid;
  int code = 0;  // the errno behind a `system` error, else 0
  explicit operator bool() const { return !text.empty(); }
};

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// The system's reason for errno `code` in lower case, as the system error table words it
// ("no such file or directory", "permission denied", "invalid argument").
std::string osReason(int code);

// "op path: reason", e.g. "open ./pastes/x: no such file or directory", of kind `system` with
// `code` kept. The one place where a system error becomes text.
Error osError(std::string_view op, std::string_view path, int code);

}  // namespace quippa

// Errors print as their text, or "<nil>" when empty, so "%v" in log formats reads naturally.
template <>
struct fmt::formatter<quippa::Error> : fmt::formatter<std::string_view> {
  auto format(const quippa::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text) : "<nil>", ctx);
  }
};
