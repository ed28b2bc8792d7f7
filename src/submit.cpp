#include <string>

#include <exception>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/pool.hpp"
#include "base/timetext.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "http/form.hpp"
#include "http/multipart.hpp"
#include "paste.hpp"

namespace quippa {

namespace {

// Stores wait on the disk (syncs per paste) and log records can wait on a busy disk too, so both
// run here rather than on the connection threads, which keep serving meanwhile. The disk serves
// concurrent syncs in parallel, so the pool is large enough for many stores in flight.
BlockingPool& storePool() {
  static BlockingPool pool(64);
  return pool;
}

// Runs `work` on the store pool; what `work` throws is thrown here. The caller resumes right on the
// pool thread, which sends the reply and starts reading the next request at once, rather than
// waking the connection's thread to do so: the reads and writes it starts still complete on the
// connection's own executor, and nothing a connection does between two of them is bound to a
// thread.
template <class F>
boost::asio::awaitable<void> onStorePool(F& work) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      [&work](auto handler) {
        storePool().submit([&work, handler = std::move(handler)]() mutable {
          std::exception_ptr thrown;
          try {
            work();
          } catch (...) {
            thrown = std::current_exception();
          }
          std::move(handler)(thrown);
        });
      },
      boost::asio::use_awaitable);
}

// The answer to a submission that was not stored: 503, since the client may try again (the disk
// may have room again, a body may come whole the next time).
http::Reply notStored(std::string_view text) {
  http::Reply reply;
  reply.status = 503;
  reply.body = std::string(text) + "\n";
  return reply;
}

}  // namespace

boost::asio::awaitable<http::Reply> handlePutPaste(http::Request& req) {
  http::Form form;
  Error urlErr = co_await http::decodeUrlEncodedForm(req, form);
  // A file uploaded as "paste" is the paste when no ordinary field gives one.
  Error multipartErr = co_await http::decodeMultipartForm(req, 2 * uint64_t{pConf.maxSize}, form,
                                                          http::FileField{"paste", pConf.maxSize});
  // The whole body must have arrived, also where the decoders stopped reading (at the closing
  // delimiter, or a type neither reads), before any answer that a client may take for stored.
  Error restErr = co_await http::dropRestOfBody(req);
  // A body cut off or abandoned mid-way is neither a paste nor a form: the client learns that
  // nothing was stored (the connection then closes; one that broke its framing is refused).
  for (const Error* e : {&urlErr, &multipartErr, &restErr}) {
    if (e->kind == Error::Kind::transport) co_return notStored("cannot store the paste...sorry");
  }
  if (urlErr && multipartErr) co_return co_await handleIndex(req);

  // From here on everything writes to the disk: on the store pool.
  std::string id;
  Error err;
  auto work = [&] {
    log::printf("Received new POST from {}\n", req.remoteAddr);
    // The title as the store keeps it, so the record shows what was stored.
    std::string title = headerValue(form.get("title"));
    std::string date = submissionTimeText();
    std::string lang(form.get("lang"));
    std::string_view paste = form.get("paste");
    std::string content(paste.substr(0, std::min<size_t>(paste.size(), pConf.maxSize)));
    auto stored = store(title, date, content, pConf.pasteDir, lang);
    id = std::move(stored.value);
    err = std::move(stored.err);
    if (pConf.logPasteText) log::printf("   title: {}\npaste: {}\n", logSafe(title), logSafe(content));
    else log::printf("   title: {}\npaste: ({} bytes)\n", logSafe(title), content.size());
    log::printf("   ID: {}; err: {}\n", id, err);
  };
  co_await onStorePool(work);

  if (err) co_return notStored(err.text);
  http::Reply reply;
  const std::string& hostname = pConf.serverName;
  if (form.get("show") == "1") {
    reply.body = fmt::format("<html><body>Link: <a href='http://{}/{}'>http://{}/{}</a></body></html>",
                             hostname, id, hostname, id);
  } else {
    reply.body = fmt::format("http://{}/{}\n", hostname, id);
  }
  co_return reply;
}

}  // namespace quippa
