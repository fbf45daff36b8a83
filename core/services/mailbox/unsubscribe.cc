// Leaving a mailing list from its List-Unsubscribe header: a one-click
// POST over HTTPS where the list allows it, else the list's web page for
// the browser, else an unsubscribe e-mail through the send pipeline.
//
// The one-click request goes to an address that the mail names, so it runs
// through the guarded client: public addresses only, and a redirect is
// followed only to https, at most twice.
#include <re2/re2.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/notes.h"
#include "core/net/http_handler.h"
#include "core/services/mailbox/internal.h"
#include "core/services/mailbox/mailbox.h"

namespace kestiva::services::mailbox {

using namespace std::chrono_literals;

namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// The first value of `key` in a query string, percent escapes decoded and
// "+" read as a space; nullopt when the text is not a valid query.
std::optional<std::map<std::string, std::string>> ParseQueryFirstValues(std::string_view q) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= q.size()) {
    size_t end = q.find_first_of("&", start);
    if (end == std::string_view::npos) end = q.size();
    std::string_view pair = q.substr(start, end - start);
    if (!pair.empty()) {
      if (pair.find(';') != std::string_view::npos) return std::nullopt;
      size_t eq = pair.find('=');
      auto k = net::PercentDecode(pair.substr(0, eq), true);
      auto v = net::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (!k || !v) return std::nullopt;
      out.emplace(*k, *v);  // the first value wins
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> parseListUnsubscribe(const std::string& header) {
  static const RE2 kEntry("<([^>]+)>");
  std::string web, mail;
  std::string text = ToValidUTF8(header);
  re2::StringPiece input(text);
  std::string entry;
  while (RE2::FindAndConsume(&input, kEntry, &entry)) {
    std::string t(TrimSpace(entry));
    if (web.empty() && (StartsWithFold(t, "https://") || StartsWithFold(t, "http://"))) {
      web = t;
    } else if (mail.empty() && StartsWithFold(t, "mailto:")) {
      mail = t;
    }
  }
  return {web, mail};
}

bool oneClickAllowed(const std::string& web_target, const std::string& post_value) {
  return !web_target.empty() && ToLowerASCII(post_value).find("one-click") != std::string::npos &&
         StartsWithFold(web_target, "https://");
}

MailtoParts parseMailto(const std::string& target) {
  MailtoParts out;
  std::string_view rest = target;
  if (rest.size() >= 7 && StartsWithFold(rest, "mailto:")) rest.remove_prefix(7);
  size_t q = rest.find('?');
  out.address = std::string(TrimSpace(rest.substr(0, q)));
  if (q == std::string_view::npos) return out;
  std::string_view query = rest.substr(q + 1);
  if (query.empty()) return out;
  if (auto values = ParseQueryFirstValues(query)) {
    if (auto it = values->find("subject"); it != values->end()) out.subject = it->second;
    if (auto it = values->find("body"); it != values->end()) out.body = it->second;
  }
  return out;
}

net::ClientOptions unsubscribeClientOptions() {
  net::ClientOptions o = net::Transport();
  o.timeout = 12s;
  o.connect_timeout = 15s;
  o.keep_alive = 30s;
  o.tls_handshake_timeout = 10s;
  o.expect_continue_timeout = 1s;
  o.max_idle_conns = 10;
  o.max_idle_conns_per_host = 4;
  o.idle_conn_timeout = 90s;
  o.control = net::PublicAddressesOnly();
  o.user_agent = "Kestiva";
  // Never from https down to http, and at most two hops.
  o.redirect_policy = [](const net::Request& next, const std::vector<std::string>& via) -> Error {
    if (!StartsWithFold(next.url, "https://") || via.size() >= 3) return net::ErrUseLastResponse;
    return Error();
  };
  return o;
}

bool oneClickPOST(const std::string& target, const net::ClientOptions& client_options) {
  if (target.empty()) return false;
  net::Client client(client_options);
  net::Request req;
  req.method = "POST";
  req.url = target;
  req.body = "List-Unsubscribe=One-Click";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("User-Agent", "Kestiva");
  auto resp = client.Do(Context::Background(), std::move(req));
  if (!resp) {
    Logf("unsubscribe: one-click %s: %s", RedactURL(target).c_str(), C(resp.error()));
    return false;
  }
  return resp->status >= 200 && resp->status <= 299;
}

Result<UnsubscribeResult> MailboxActions::Unsubscribe(const std::string& email_id) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) return Fail(Errorf("unsubscribe: email %s not found", C(email_id)));
  auto lu = db::GetListUnsubscribe(DB(), email_id);
  if (!lu) return Fail(Around("unsubscribe: read header: ", lu.error()));
  UnsubscribeResult none{"none", "", false};
  if (TrimSpace(lu->header).empty()) return none;
  auto [web, mail] = parseListUnsubscribe(lu->header);
  if (oneClickAllowed(web, lu->post)) {
    net::ClientOptions o = unsubscribeClientOptions();
    if (opts_.tune_unsubscribe_client) opts_.tune_unsubscribe_client(o);
    if (oneClickPOST(web, o)) return UnsubscribeResult{"one-click", "", true};
  }
  if (!web.empty()) return UnsubscribeResult{"url", web, false};
  if (!mail.empty()) return sendMailtoUnsubscribe(e->AccountID, mail);
  return none;
}

Result<UnsubscribeResult> MailboxActions::sendMailtoUnsubscribe(int64_t account_id, const std::string& mailto) {
  MailtoParts m = parseMailto(mailto);
  if (m.address.empty()) return UnsubscribeResult{"none", "", false};
  // The mail would go out from the account, which nothing here can send.
  if (Error err = RefuseIfRemovedElsewhere(DB(), account_id)) return Fail(err);
  ComposeRequest req;
  req.AccountID = account_id;
  req.To = {m.address};
  req.Subject = TrimSpace(m.subject).empty() ? "Unsubscribe" : m.subject;
  req.Body = TrimSpace(m.body).empty() ? "Please unsubscribe me from this list." : m.body;
  Error err = opts_.send_compose ? opts_.send_compose(req) : Error::New("send pipeline not wired");
  if (err) return Fail(Around("unsubscribe: send mailto to " + m.address + ": ", err));
  return UnsubscribeResult{"mailto", "", true};
}

}  // namespace kestiva::services::mailbox
