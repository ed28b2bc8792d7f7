#include <string>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/offload.hpp"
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

// The answer to a submission that was not stored: 503, since the client may try again (the disk
// may have room again, a body may come whole the next time).
http::Reply notStored(std::string_view text) {
  http::Reply reply;
  reply.status = 503;
  reply.body = std::string(text) + "\n";
  return reply;
}

// The most a submission reads of a body beyond what its decoders took.
constexpr uint64_t kMaxUnread = uint64_t{1} << 20;

}  // namespace

boost::asio::awaitable<http::Reply> handlePutPaste(BlockingPool& storePool, Store& pastes, Metrics& counters,
                                                   http::Request& req) {
  http::Form form;
  Error urlErr = co_await http::decodeUrlEncodedForm(req, form);
  // A file uploaded as "paste" is the paste when no ordinary field gives one.
  Error multipartErr = co_await http::decodeMultipartForm(req, 2 * uint64_t{pConf.maxSize}, form,
                                                          http::FileField{"paste", pConf.maxSize});
  // The whole body must have arrived, also where the decoders stopped reading (at the closing
  // delimiter, or a type neither reads), before any answer that a client may take for stored. What
  // they left is read up to a bound: a longer rest is a body too large to read, as the decoders'
  // own limits are, and the connection closes after the reply.
  auto [whole, restErr] = co_await http::dropRestOfBody(req, kMaxUnread);
  // A body cut off or abandoned mid-way is neither a paste nor a form: the client learns that
  // nothing was stored (the connection then closes; one that broke its framing is refused).
  for (const Error* e : {&urlErr, &multipartErr, &restErr}) {
    if (e->kind == Error::Kind::transport) co_return notStored("cannot store the paste...sorry");
  }
  if ((urlErr && multipartErr) || !whole) {
    http::Reply front = co_await handleIndex(req);
    front.close = !whole;  // a rest too long to read: the connection cannot carry another request
    co_return front;
  }

  // From here on everything writes to the disk: on the store pool.
  std::string id;
  Error err;
  const std::string client = clientAddress(req);
  auto work = [&] {
    log::info("Received new POST from {}\n", client);
    // The title as the store keeps it, so the record shows what was stored.
    std::string title = headerValue(form.get("title"));
    std::string date = submissionTimeText();
    std::string lang(form.get("lang"));
    std::string_view paste = form.get("paste");
    std::string content(paste.substr(0, std::min<size_t>(paste.size(), pConf.maxSize)));
    auto stored = pastes.store(title, date, content, pConf.pasteDir, lang);
    id = std::move(stored.value);
    err = std::move(stored.err);
    if (pConf.logPasteText) log::info("   title: {}\npaste: {}\n", logSafe(title), logSafe(content));
    else log::info("   title: {}\npaste: ({} bytes)\n", logSafe(title), content.size());
    log::at(err ? log::Level::error : log::Level::info, "   ID: {}; err: {}\n", id, err);
  };
  if (Error refused = co_await offload(storePool, work)) {
    // No thread to store it on: this submission fails, and the client should not reuse the
    // connection meanwhile.
    http::Reply reply = notStored("cannot store the paste...sorry");
    reply.close = true;
    co_return reply;
  }

  LoopCounters& loopCounters = counters.of(req);
  if (err) loopCounters.countStoreFailure(err.code);
  else loopCounters.pastesStored.add();
  if (err) co_return notStored(err.text);
  http::Reply reply;
  const std::string link = pConf.linkScheme + "://" + pConf.serverName + "/" + id;
  if (form.get("show") == "1") {
    reply.body = fmt::format("<html><body>Link: <a href='{}'>{}</a></body></html>", link, link);
  } else {
    reply.body = link + "\n";
  }
  co_return reply;
}

}  // namespace quippa
