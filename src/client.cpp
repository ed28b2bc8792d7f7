/*
 * Resolves a request's client from its peer address, headers and the configured proxies.
 */
#include "client.hpp"

#include "config.hpp"
#include "http/proxies.hpp"

namespace quippa {

std::string clientAddress(const http::Request& req) {
  return http::clientAddress(pConf.trustedProxies, req.remoteAddr, req.headers);
}

}  // namespace quippa
