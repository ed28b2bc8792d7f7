#include <string>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/offload.hpp"
#include "base/timetext.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "http/form.hpp"
#include "http/multipart.hpp"
#include "paste.hpp"

namespace quippa {

boost::asio::awaitable<http::Reply> handlePutPaste(BlockingPool& storePool, http::Request& req) {
  http::Form form;
  Error urlErr = co_await http::decodeUrlEncodedForm(req, form);
  Error multipartErr = co_await http::decodeMultipartForm(req, 2 * uint64_t{pConf.maxSize}, form);
  // A body cut off or abandoned mid-way must not become an empty paste.
  const bool lost = urlErr.kind == Error::Kind::transport || multipartErr.kind == Error::Kind::transport;
  if ((urlErr && multipartErr) || lost) co_return co_await handleIndex(req);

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
  co_await offload(storePool, work);

  http::Reply reply;
  if (err) {
    // The store may work again (disk space, the directory back): worth a retry, unlike a 500.
    reply.status = 503;
    reply.body = err.text + "\n";
    co_return reply;
  }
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
