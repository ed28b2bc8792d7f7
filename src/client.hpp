// Who sent a request, as the handlers' records name it.
#pragma once

#include <string>

#include "http/request.hpp"

namespace quippa {

// The client of `req`: its peer's address and port, or, when the peer is one of
// pConf.trustedProxies, the client its X-Forwarded-For names (without a port).
std::string clientAddress(const http::Request& req);

}  // namespace quippa
