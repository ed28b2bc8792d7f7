#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/logsafe.hpp"
#include "base/offload.hpp"
#include "base/timetext.hpp"
#include "client.hpp"
#include "config.hpp"
#include "handlers.hpp"
#include "http/accept.hpp"
#include "http/coro.hpp"
#include "http/form.hpp"
#include "http/multipart.hpp"
#include "jsonpost.hpp"
#include "metrics.hpp"
#include "paste.hpp"

namespace quippa {

namespace {

// The answer to a submission that was not stored: 503, since the client may try again (the disk
// may have room again, a body may come whole the next time).
http::Reply notStored(std::string_view text, bool json) {
  if (json) return jsonError(503, text);
  http::Reply reply;
  reply.status = 503;
  reply.body = std::string(text) + "\n";
  return reply;
}

// A refused submission in the usual error form, or in JSON.
http::Reply refused(unsigned status, std::string_view text, bool json) {
  return json ? jsonError(status, text) : http::errorReply(status, text);
}

// The most a submission reads of a body beyond what its decoders took.
constexpr uint64_t kMaxUnread = uint64_t{1} << 20;

constexpr std::string_view kUnsupported =
    "unsupported content type: send a form, JSON or text/plain";
constexpr std::string_view kAcceptPost =
    "application/x-www-form-urlencoded, multipart/form-data, application/json, text/plain";

// Stores the paste `form` gives, on `storePool`, and answers with its link (in JSON when `json`).
boost::asio::awaitable<http::Reply> storeForm(BlockingPool& storePool, Store& pastes,
                                              Metrics& counters, http::Request& req,
                                              const http::Form& form, bool json) {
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
    if (pConf.logPasteText)
      log::info("   title: {}\npaste: {}\n", logSafe(title), logSafe(content));
    else log::info("   title: {}\npaste: ({} bytes)\n", logSafe(title), content.size());
    log::at(err ? log::Level::error : log::Level::info, "   ID: {}; err: {}\n", id, err);
  };
  LoopCounters& loopCounters = counters.of(req);
  if (Error refusedErr = co_await offload(storePool, work)) {
    // No thread to store it on: this submission fails, and the client should not reuse the
    // connection meanwhile.
    loopCounters.countSubmission(SubmissionOutcome::rejected);
    http::Reply reply = notStored("cannot store the paste...sorry", json);
    reply.close = true;
    co_return reply;
  }

  if (err) {
    loopCounters.countStoreFailure(err.code);
  } else {
    loopCounters.pastesStored.add();
    loopCounters.countSubmission(SubmissionOutcome::stored);
  }
  if (err) co_return notStored(err.text, json);
  const std::string link = pConf.linkScheme + "://" + pConf.serverName + "/" + id;
  http::Reply reply = json ? jsonLinks(id, link) : http::Reply{};
  reply.logId = id;
  if (json) co_return reply;
  if (form.get("show") == "1") {
    reply.body = fmt::format("<html><body>Link: <a href='{}'>{}</a></body></html>", link, link);
  } else {
    reply.body = link + "\n";
  }
  co_return reply;
}

// How a submission's body is read, by its Content-Type: as the paste itself (`json`, `text`), by
// the form decoders (a form's type, and a type that does not parse), or refused (`other`).
enum class PostBody { form, json, text, other };

PostBody postBodyOf(const http::Request& req) {
  std::string_view typeText = req.headers.get("Content-Type");
  if (typeText.empty()) typeText = "application/octet-stream";
  auto [type, typeErr] = http::parseMediaType(typeText);
  if (typeErr) return PostBody::form;
  if (type.type == "application/json") return PostBody::json;
  if (type.type == "text/plain") return PostBody::text;
  if (type.type == "application/x-www-form-urlencoded") return PostBody::form;
  return type.type == "multipart/form-data" ? PostBody::form : PostBody::other;
}

// A client that prefers JSON to the plain and HTML answers gets JSON, where the switch allows.
bool prefersJson(const http::Request& req) {
  if (!pConf.standardHttp) return false;
  return http::Accept::of(req.headers)
      .prefers("application/json", {"text/plain; charset=utf-8", "text/html; charset=utf-8"});
}

// Stores a JSON body (`text` false) or a plain-text one as the paste and answers. None for an empty
// body, which is then read as the forms read it.
boost::asio::awaitable<std::optional<http::Reply>> storeBody(BlockingPool& storePool, Store& pastes,
                                                             Metrics& counters, http::Request& req,
                                                             bool text, bool wantsJson) {
  LoopCounters& loopCounters = counters.of(req);
  std::string body;
  Error readErr = co_await http::readBody(req, http::maxUrlEncodedBody, body);
  const bool json = !text || wantsJson;
  if (readErr) {
    loopCounters.countSubmission(SubmissionOutcome::cut);
    co_return notStored("cannot store the paste...sorry", json);
  }
  if (body.size() > http::maxUrlEncodedBody) {
    loopCounters.countSubmission(SubmissionOutcome::rejected);
    http::Reply reply = refused(413, "request body too large", json);
    reply.close = true;  // the rest of the body is not read
    co_return reply;
  }
  if (body.empty()) co_return std::nullopt;
  http::Form form;
  if (text) form.add("paste", std::move(body));
  else if (Error err = parseJsonPost(body, form)) {
    loopCounters.countSubmission(SubmissionOutcome::rejected);
    co_return refused(400, err.text, true);
  }
  co_return co_await storeForm(storePool, pastes, counters, req, form, json);
}

// Any other type's body would be dropped while a link is handed out: it is refused instead. None
// for an empty body, which is then read as the forms read it.
boost::asio::awaitable<std::optional<http::Reply>> refuseOtherBody(http::Request& req,
                                                                   LoopCounters& loopCounters,
                                                                   bool wantsJson) {
  char first[1];
  auto [n, readErr] = co_await req.body->read(first, sizeof first);
  if (readErr) {
    loopCounters.countSubmission(SubmissionOutcome::cut);
    co_return notStored("cannot store the paste...sorry", wantsJson);
  }
  if (n == 0) co_return std::nullopt;
  // As for a form, a body cut off mid-way is answered as one not stored.
  auto [whole, restErr] = co_await http::dropRestOfBody(req, kMaxUnread);
  loopCounters.countSubmission(restErr ? SubmissionOutcome::cut : SubmissionOutcome::rejected);
  if (restErr) co_return notStored("cannot store the paste...sorry", wantsJson);
  http::Reply reply = refused(415, kUnsupported, wantsJson);
  reply.set("Accept-Post", std::string(kAcceptPost));
  reply.close = !whole;
  co_return reply;
}

}  // namespace

// GCC flags this frame, wrongly (see http/coro.hpp).
QUIPPA_FRAME_WARNING_OFF
boost::asio::awaitable<http::Reply> handlePutPaste(BlockingPool& storePool, Store& pastes,
                                                   Metrics& counters, http::Request& req) {
  const bool wantsJson = prefersJson(req);
  const PostBody kind = postBodyOf(req);
  LoopCounters& loopCounters = counters.of(req);
  // A JSON or plain-text body is the paste; an empty one is read as the forms read it.
  if (kind == PostBody::json || kind == PostBody::text) {
    const bool text = kind == PostBody::text;
    auto reply = co_await storeBody(storePool, pastes, counters, req, text, wantsJson);
    if (reply) co_return std::move(*reply);
  }
  if (kind == PostBody::other) {
    auto reply = co_await refuseOtherBody(req, loopCounters, wantsJson);
    if (reply) co_return std::move(*reply);
  }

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
    if (e->kind == Error::Kind::transport) {
      loopCounters.countSubmission(SubmissionOutcome::cut);
      co_return notStored("cannot store the paste...sorry", wantsJson);
    }
  }
  if ((urlErr && multipartErr) || !whole) {
    loopCounters.countSubmission(whole ? SubmissionOutcome::frontPage
                                       : SubmissionOutcome::rejected);
    http::Reply front = co_await handleIndex(req);
    front.close = !whole;  // a rest too long to read: the connection cannot carry another request
    co_return front;
  }
  co_return co_await storeForm(storePool, pastes, counters, req, form, wantsJson);
}
QUIPPA_FRAME_WARNING_ON

}  // namespace quippa
