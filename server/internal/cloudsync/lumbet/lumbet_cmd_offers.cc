// The two offers a message itself carries: its calendar invitation,
// answered through the provider's calendar or by reply mail, and its
// list's unsubscribe. The one-click unsubscribe is a POST the hub makes
// to an address the sender chose, so it goes only over https, only to
// public addresses (every connection, redirects included), with a fixed
// body and no credential.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/net/http_client.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/lumbet/reader.h"
#include "core/services/mailbox/mailbox.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_mail.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

// Reading stops once this many bytes have arrived, since only the status decides the result.
constexpr size_t kOneClickBodyRead = 65536;
// A marker, not a real failure: on_chunk returns it to end the transfer, and guardedOneClickPOST()
// recognises it with Is().
const Error kBodyEnough = Error::New("one-click: answer body read far enough");

// Whether the address is https with a host.
bool httpsWithHost(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || !EqualFoldASCII(url.substr(0, sep), "https")) return false;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host contains colons, so it is handled before the port is cut off at the first ':'.
  // "[::1]" passes, and "[]" has its bracket at index 1 and fails.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    return close != std::string_view::npos && close > 1;
  }
  rest = rest.substr(0, rest.find(':'));
  return !rest.empty();
}

Result<std::optional<OrderedJson>> rsvp(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  if (!env.user().Mail || !env.us) return Fail(readerError(kReaderNotAvailable));
  auto invite = services::lumbet::LumbetInvitationForEmail(env.user().Mail.get(), env.db(), m->ID);
  if (!invite) return Fail(readerError("This message has no invitation to answer."));
  // Tested before Answerable because a cancelled meeting is not answerable either, and the user
  // should read the more exact reason.
  if (invite->Cancelled) return Fail(readerError("This meeting was cancelled, so there is nothing to answer."));
  if (!invite->Answerable) return Fail(readerError("Kestiva cannot answer this invitation. Open it in your calendar."));

  if (!env.us->rsvp) return Fail(readerError(kReaderNotAvailable));
  services::calendar::SendCalendarRSVPRequest req;
  req.AccountID = invite->AccountID;
  req.ICalUID = invite->ICalUID;
  req.RecurrenceID = invite->RecurrenceID;
  req.Answer = cmd.answer;
  auto sent = env.us->rsvp->SendCalendarRSVP(&req);
  if (!sent) {
    // The service's error is told apart by its text. If that wording changes, an unknown answer
    // falls through to the "Try again later" refusal.
    if (sent.error().Message().find("unsupported answer") != std::string::npos) {
      return Fail(readerError("Kestiva does not know that answer."));
    }
    env.logf("lumbet-reader: rsvp %s: %s", m->ID.c_str(), sent.error().Message().c_str());
    return Fail(readerError("Kestiva cannot send your answer now. Try again later."));
  }
  env.afterChange(m->AccountID);
  OrderedJson out;
  // Taken from the service's result, not from the word the phone sent.
  out["answer"] = sent->PartStat;
  out["organizer"] = sent->Organizer;
  out["via"] = sent->Via;
  return std::optional<OrderedJson>(std::move(out));
}

Result<std::optional<OrderedJson>> unsubscribe(ReaderEnv& env, const LumbetReaderCommand& cmd,
                                               const LumbetReaderHooks& hooks) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  if (!env.user().Mailbox) return Fail(readerError(kReaderNotAvailable));
  net::ClientOptions options = guardedOneClickOptions();
  // The hook runs after the defaults are filled in, so what it sets wins. The tests use it to
  // trust their own CA and to reach a loopback server.
  if (hooks.TuneOneClick) hooks.TuneOneClick(options);
  // The callback holds `options` by reference, so it may only be called while this function is
  // running.
  auto done = services::lumbet::UnsubscribeFromLumbet(
      env.user().Mailbox.get(), m->ID, [&options](const std::string& url) { return guardedOneClickPOST(url, options); });
  if (!done) {
    env.logf("lumbet-reader: unsubscribe %s: %s", m->ID.c_str(), done.error().Message().c_str());
    return Fail(readerError("Kestiva cannot send the unsubscribe request now. Try again later."));
  }
  // A message without an unsubscribe option arrives as a successful result with the method "none",
  // so it needs its own check after the error check.
  if (done->Method == "none") return Fail(readerError("This message has no unsubscribe option."));
  OrderedJson out;
  out["method"] = done->Method;
  out["done"] = done->Done;
  // With a URL and `done` false, the page is left for the phone to open, for example after the
  // list refused the POST.
  if (!done->URL.empty()) out["url"] = done->URL;
  return std::optional<OrderedJson>(std::move(out));
}

}  // namespace

net::ClientOptions guardedOneClickOptions() {
  net::ClientOptions o = net::Transport();
  o.timeout = std::chrono::seconds(12);
  o.connect_timeout = std::chrono::seconds(8);
  o.tls_handshake_timeout = std::chrono::seconds(8);
  o.keep_alive = std::chrono::seconds(30);
  o.control = net::PublicAddressesOnly();
  o.user_agent = "Kestiva";
  // No connection is kept for the next sender's address.
  o.max_idle_conns = 0;
  o.max_body_bytes = 0;  // the answer is read up to its own limit below
  // At most three requests in the chain, each to https; past that the
  // redirect answer itself is the final one.
  o.redirect_policy = [](const net::Request& next, const std::vector<std::string>& via) -> Error {
    // `via` holds the requests already made. In a chain of four, the first three are sent; then
    // `via.size()` is 3 and the third 302 becomes the final answer, which is no success. A
    // redirect to plain http ends the same way.
    if (!httpsWithHost(next.url) || via.size() >= 3) return net::ErrUseLastResponse;
    return Error();
  };
  return o;
}

bool guardedOneClickPOST(const std::string& url, const net::ClientOptions& options) {
  // The redirect policy sees only the later hops, so the first address has to be checked here.
  if (!httpsWithHost(url)) return false;
  net::Client client(options);
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.body = "List-Unsubscribe=One-Click";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("User-Agent", "Kestiva");
  int status = 0;
  size_t read = 0;
  // The status is saved as soon as the head arrives, because a transfer stopped by on_chunk
  // returns an error and no response to read it from.
  req.on_head = [&status](const net::Response& head) -> Error {
    status = head.status;
    return {};
  };
  req.on_chunk = [&read](std::string_view chunk) -> Error {
    read += chunk.size();
    return read >= kOneClickBodyRead ? kBodyEnough : Error();
  };
  auto resp = client.Do(Context::Background(), std::move(req));
  if (!resp) {
    // Stopping early is not a failure: a 200 with a body of 4 MiB still counts, through the status
    // that on_head saved.
    if (!Is(resp.error(), kBodyEnough)) {
      Logf("lumbet-reader: one-click %s: %s", RedactURL(url).c_str(), resp.error().Message().c_str());
      return false;
    }
  } else {
    status = resp->status;
  }
  // A redirect that was not followed leaves its 3xx here and counts as refused.
  return status >= 200 && status <= 299;
}

void routeOfferCommands(LumbetReader& reader) {
  LumbetReader* r = &reader;
  reader.route("rsvp", rsvp);
  // The hooks are fetched at each command, so setHooks() also works after routing. The captured
  // pointer requires the reader to stay at the same address.
  reader.route("unsubscribe", [r](ReaderEnv& env, const LumbetReaderCommand& cmd) {
    return unsubscribe(env, cmd, r->hooks());
  });
}

}  // namespace kestiva::server::cloudsync
