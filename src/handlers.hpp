// The request handlers of the paste service: the front page, submission and the three views.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/coding.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace quippa {
class BlockingPool;
struct Metrics;
class Store;
class Views;

// GET "/" (and a submission that cannot be decoded): the front page, templDir + "/index.html".
boost::asio::awaitable<http::Reply> handleIndex(http::Request& req);
// POST "/": stores the submitted paste in `pastes`, on `storePool`, counts it in `counters`, and
// answers with its link.
boost::asio::awaitable<http::Reply> handlePutPaste(BlockingPool& storePool, Store& pastes,
                                                   Metrics& counters, http::Request& req);
// The codings a view's reply may go out in for `req`: what "Accept-Encoding" takes, identity
// alone for a request with a "Range".
http::Accepted acceptedCodings(const http::Request& req);
// GET "/{id}": the paste in the site's template.
boost::asio::awaitable<http::Reply> handleGetPaste(Views& views, http::Request& req);
// GET "/{id}/raw": the paste as a bare page.
boost::asio::awaitable<http::Reply> handleGetRawPaste(Views& views, http::Request& req);
// GET "/{id}/text": the paste's content exactly as stored, as plain text; with a query pair named
// "download", as a file to save, named after the title (or the ID) and the language.
boost::asio::awaitable<http::Reply> handleGetTextPaste(Views& views, http::Request& req);
// GET "/{id}/json": the paste's stored fields as a JSON object.
boost::asio::awaitable<http::Reply> handleGetJsonPaste(Views& views, http::Request& req);

}  // namespace quippa
