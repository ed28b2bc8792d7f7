#include "handlers.hpp"

namespace quippa {

// Placeholders until viewing lands.
boost::asio::awaitable<http::Reply> handleGetPaste(http::Request&) { co_return http::notFound(); }
boost::asio::awaitable<http::Reply> handleGetRawPaste(http::Request&) { co_return http::notFound(); }

}  // namespace quippa
