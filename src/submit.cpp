#include "handlers.hpp"

namespace quippa {

// Placeholder until submission lands.
boost::asio::awaitable<http::Reply> handlePutPaste(http::Request&) { co_return http::notFound(); }

}  // namespace quippa
