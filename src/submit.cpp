#include <string>

#include <exception>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/pool.hpp"
#include "base/timetext.hpp"
#include "client.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "http/form.hpp"
#include "http/multipart.hpp"
#include "metrics.hpp"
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

}  // namespace

boost::asio::awaitable<http::Reply> handlePutPaste(http::Request& req) {
  http::Form form;
  Error urlErr = co_await http::decodeUrlEncodedForm(req, form);
  Error multipartErr = co_await http::decodeMultipartForm(req, 2 * uint64_t{pConf.maxSize}, form);
  // A body cut off or abandoned mid-way must not become an empty paste.
  const bool lost = urlErr.kind == Error::Kind::transport || multipartErr.kind == Error::Kind::transport;
  if ((urlErr && multipartErr) || lost) co_return co_await handleIndex(req);

  // From here on everything writes to the disk: on the store pool.
  std::string id;
  Error err;
  const std::string client = clientAddress(req);
  auto work = [&] {
    log::printf("Received new POST from {}\n", client);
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

  LoopCounters& counters = metrics().of(req);
  (err ? counters.storeFailures : counters.pastesStored).add();
  http::Reply reply;
  if (err) {
    // The store may work again (disk space, the directory back): worth a retry, unlike a 500.
    reply.status = 503;
    reply.body = err.text + "\n";
    co_return reply;
  }
  const std::string link = pConf.linkScheme + "://" + pConf.serverName + "/" + id;
  if (form.get("show") == "1") {
    reply.body = fmt::format("<html><body>Link: <a href='{}'>{}</a></body></html>", link, link);
  } else {
    reply.body = link + "\n";
  }
  co_return reply;
}

}  // namespace quippa
