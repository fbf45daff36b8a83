// Notices in Sent Items with marker properties, and change subscriptions.
//
// Markers are single-value extended properties in a property set of our
// own. Its GUID is part of the stored notice format: the hub that writes a
// notice and the device that looks for it must use the same one, in every
// version.
#include "core/mailprovider/graph/notices.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/mailprovider/graph/convert.h"
#include "core/mailprovider/graph/mime.h"
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

// InsertIntoSent and FindSentNotices both put a property's name directly after this prefix, so the
// trailing space is part of it. The string is allocated once and never freed, which keeps the
// reference valid even while other static objects are destroyed at exit.
const std::string& NoticePropPrefix() {
  static const std::string* p = new std::string("String {5f0c7a2e-9b41-4d6a-8e3f-2c7d1b9a6e54} Name ");
  return *p;
}

// Keeps a requested expiry between 5 and 4229 minutes from now, the latter being 70 hours and 29
// minutes. A request for a week ahead becomes now + 4229 minutes, and a time already past becomes
// now + 5 minutes.
TimePoint clampExpiry(TimePoint t, TimePoint now) {
  const TimePoint hi = now + std::chrono::minutes(4229);
  const TimePoint lo = now + std::chrono::minutes(5);
  if (t > hi) return hi;
  if (t < lo) return lo;
  return t;
}

namespace {

// Counted in bytes of decoded text, not in characters.
constexpr size_t kMaxNoticeBody = 65536;

// The separator goes in only once something has been written, so one address comes out bare and an
// empty list gives "", which callers take as no field to set.
std::string JoinAddrs(const Json& recipients) {
  std::string out;
  for (const auto& a : addrsFrom(recipients)) out += (out.empty() ? "" : ", ") + a;
  return out;
}

// Shared by creation and renewal. Both the id and a readable expiry are required, since a caller
// without them could not renew the subscription in time.
Result<Subscription> toSubscription(const Json& answer) {
  std::string id = JStr(answer, "id");
  if (id.empty()) return Fail(Error::New("graph: subscription response has no id"));
  std::string exp = JStr(answer, "expirationDateTime");
  auto t = ParseRFC3339(exp);
  if (!t) return Fail(Wrap("graph: subscription expiry " + Quote(exp), t.error()));
  return Subscription{id, *t};
}

}  // namespace

// Builds a Graph message in JSON from the raw notice and posts it straight into Sent Items, so
// nothing is mailed. The props become the markers by which FindSentNotices finds it again.
Error Provider::InsertIntoSent(const Context& ctx, const std::string& raw,
                               const std::map<std::string, std::string>& props) {
  if (Error err = connected(ctx)) return err;
  // A notice without markers could never be matched by the property filter, so it is refused
  // before anything is written.
  if (props.empty()) return Error::New("graph: insert into sent: no properties");
  std::string_view body_view;
  // body_view points into raw and copies nothing, which works because raw outlives every use of it
  // here.
  auto fields = readHeader(raw, &body_view);
  if (!fields) return Wrap("graph: insert into sent: parse", fields.error());
  const MIMEHeader& h = *fields;
  std::string subject = DecodeWords(FirstValue(h, "Subject"));
  std::string_view cut = body_view.substr(0, std::min(body_view.size(), kMaxNoticeBody));
  // One byte can take three characters in quoted-printable, as "=3D" does for "=", so up to 196608
  // encoded bytes are read to fill 65536 decoded ones. Mostly plain text then decodes to more than
  // the limit and is cut afterwards.
  std::string text = EqualFoldASCII(TrimSpace(FirstValue(h, "Content-Transfer-Encoding")), "quoted-printable")
                         ? DecodeQP(body_view.substr(0, std::min(body_view.size(), 3 * kMaxNoticeBody)))
                         : std::string(cut);
  // This cut may fall inside a multi-byte character, which is one reason the text passes through
  // ToValidUTF8 when the body is built.
  if (text.size() > kMaxNoticeBody) text.resize(kMaxNoticeBody);
  // A missing field and one that cannot be read both end as an empty list, and the check below
  // refuses either.
  auto from = ParseAddressList(FirstValue(h, "From")).value_or(std::vector<std::string>{});
  auto to = ParseAddressList(FirstValue(h, "To")).value_or(std::vector<std::string>{});
  if (from.size() != 1 || to.empty()) return Error::New("graph: insert into sent: need one From and a To");
  auto recipient = [](const std::string& a) { return Json{{"emailAddress", {{"name", ""}, {"address", a}}}}; };
  Json to_list = Json::array();
  for (const auto& a : to) to_list.push_back(recipient(a));
  // 0x0E07 is the MAPI message flags: read, and not a draft.
  Json ext = Json::array({Json{{"id", "Integer 0x0E07"}, {"value", "1"}}});
  // Each property's id is the shared prefix plus its key, so the key "X" is stored as the prefix
  // followed by X.
  for (const auto& [k, v] : props) ext.push_back({{"id", NoticePropPrefix() + k}, {"value", v}});
  Json body = {{"subject", subject},
               {"body", {{"contentType", "text"}, {"content", ToValidUTF8(text)}}},
               {"from", recipient(from[0])},
               {"sender", recipient(from[0])},
               {"toRecipients", to_list},
               {"isRead", true},
               {"singleValueExtendedProperties", ext}};
  std::string mid(TrimSpace(FirstValue(h, "Message-Id")));
  // Brackets are added only where they are missing: "a@b" becomes "<a@b>". Without a Message-Id
  // the field is left out altogether.
  if (!mid.empty()) body["internetMessageId"] = mid[0] == '<' ? mid : "<" + mid + ">";
  std::string text_body = DumpJSON(body);
  RequestOpts opts;
  // Repeating this POST could store the same notice twice, so the request is marked as one that
  // must not be treated as repeatable.
  opts.NonIdempotent = true;
  Json answer;
  if (Error err = SendJSONOpts(ctx, "POST", "/me/mailFolders/sentitems/messages", &answer, &text_body, opts)) {
    return Wrap("graph: insert into sent", err);
  }
  // An answer without an id gives no proof that the notice was stored, so it counts as a failure.
  if (JStr(answer, "id").empty()) return Error::New("graph: insert into sent: no id");
  return {};
}

// Asks for sent messages whose Header property equals Value, then turns each into a header map
// plus its marker values. Finding nothing gives an empty list and not an error.
Result<std::vector<SentItem>> Provider::FindSentNotices(const Context& ctx, const SentNoticeQuery& q) {
  if (Error err = connected(ctx)) return Fail(err);
  // The value goes into the filter as it is, so values that could end the
  // literal are refused.
  if (q.Value.find_first_of("'\\") != std::string::npos || q.Header.empty()) {
    return Fail(Error::New("graph: find sent notices: bad query"));
  }
  // PropNames only chooses which markers come back with each message. The filter always uses
  // Header and Value, and with no names given Header itself is fetched.
  std::vector<std::string> markers = q.PropNames.empty() ? std::vector<std::string>{q.Header} : q.PropNames;
  for (const auto& m : markers) {
    if (m.find_first_of("'\\") != std::string::npos) return Fail(Error::New("graph: find sent notices: bad query"));
  }
  const std::string& prefix = NoticePropPrefix();
  std::string expand;
  // For markers A and B this gives "id eq '<prefix>A' or id eq '<prefix>B'", where <prefix> stands
  // for the shared property prefix.
  for (const auto& m : markers) expand += (expand.empty() ? "" : " or ") + ("id eq '" + prefix + m + "'");
  // A limit from 1 to 25 is passed on. Anything else, including 0 and 26, falls back to 10 and is
  // not moved to the nearest bound.
  std::string path =
      "/me/mailFolders/sentitems/messages?" +
      FormQuery({{"$filter", "singleValueExtendedProperties/Any(ep: ep/id eq '" + prefix + q.Header +
                                 "' and ep/value eq '" + q.Value + "')"},
                 {"$select",
                  "id,subject,from,toRecipients,ccRecipients,bccRecipients,internetMessageId,internetMessageHeaders,"
                  "isDraft,parentFolderId"},
                 {"$expand", "singleValueExtendedProperties($filter=" + expand + ")"},
                 {"$top", q.Limit >= 1 && q.Limit <= 25 ? std::to_string(q.Limit) : "10"}});
  Json page;
  if (Error err = GetJSON(ctx, path, &page)) return Fail(Wrap("graph: find sent notices", err));
  std::vector<SentItem> out;
  if (!page.is_object() || !page.value("value", Json()).is_array()) return out;
  for (const auto& m : page["value"]) {
    if (!m.is_object()) continue;
    SentItem it;
    if (auto hs = m.find("internetMessageHeaders"); hs != m.end() && hs->is_array()) {
      // Fields that occur several times keep their values in the order received, under one
      // canonical name, so the lookups and overwrites below hit them whatever case Graph returned.
      for (const auto& hd : *hs) it.Header[CanonicalFieldName(JStr(hd, "name"))].push_back(JStr(hd, "value"));
    }
    // From and To are taken from Graph's own address fields alone. The raw values are erased first
    // so that they do not linger when those fields are empty. Cc and Bcc differ: their raw value
    // stays unless Graph gives addresses.
    it.Header.erase("From");
    std::vector<std::string> from_addrs = addrsFrom(Json::array({m.value("from", Json())}));
    std::string from = from_addrs.empty() ? "" : from_addrs.front();
    if (!from.empty()) it.Header["From"] = {from};
    it.Header.erase("To");
    if (std::string to = JoinAddrs(m.value("toRecipients", Json())); !to.empty()) it.Header["To"] = {to};
    if (std::string cc = JoinAddrs(m.value("ccRecipients", Json())); !cc.empty()) it.Header["Cc"] = {cc};
    if (std::string bcc = JoinAddrs(m.value("bccRecipients", Json())); !bcc.empty()) it.Header["Bcc"] = {bcc};
    it.Header["Subject"] = {JStr(m, "subject")};
    if (std::string mid = JStr(m, "internetMessageId"); !mid.empty()) it.Header["Message-Id"] = {mid};
    if (auto ps = m.find("singleValueExtendedProperties"); ps != m.end() && ps->is_array()) {
      for (const auto& p : *ps) {
        std::string pid = JStr(p, "id");
        // The prefix is compared without regard to case because the GUID may come back in another
        // case than it was sent. The name behind it keeps its case and must not be empty.
        if (pid.size() > prefix.size() && EqualFoldASCII(pid.substr(0, prefix.size()), prefix)) {
          it.Props[pid.substr(prefix.size())] = JStr(p, "value");
        }
      }
    }
    it.ID = JStr(m, "id");
    // Only an isDraft that is really true clears the flag. A missing or non-boolean value counts
    // as sent.
    it.InSent = !(m.value("isDraft", Json(false)).is_boolean() && m.value("isDraft", false));
    out.push_back(std::move(it));
  }
  return out;
}

// Empty arguments leave their field out of the request instead of sending an empty string. The
// expiry returned is the one Graph answered with, so callers should schedule renewal by it and not
// by the time they asked for.
Result<Subscription> Provider::CreateSubscription(const Context& ctx, const std::string& notification_url,
                                                  const std::string& lifecycle_url, const std::string& client_state,
                                                  TimePoint expiry) {
  if (Error err = connected(ctx)) return Fail(err);
  OrderedJson body = {{"changeType", "created,updated,deleted"}};
  if (!notification_url.empty()) body["notificationUrl"] = notification_url;
  if (!lifecycle_url.empty()) body["lifecycleNotificationUrl"] = lifecycle_url;
  body["resource"] = "me/messages";
  // The context's clock supplies the current time, so the limits follow that clock and a test can
  // control them.
  body["expirationDateTime"] = graphTime(clampExpiry(expiry, ctx.clock().Now()));
  if (!client_state.empty()) body["clientState"] = client_state;
  body["latestSupportedTlsVersion"] = "v1_2";
  std::string text = DumpJSON(body);
  Json answer;
  if (Error err = SendJSONOpts(ctx, "POST", "/subscriptions", &answer, &text, {})) {
    return Fail(Wrap("graph: create subscription", err));
  }
  return toSubscription(answer);
}

Result<Subscription> Provider::RenewSubscription(const Context& ctx, const std::string& id, TimePoint expiry) {
  if (Error err = connected(ctx)) return Fail(err);
  std::string text = DumpJSON(Json{{"expirationDateTime", graphTime(clampExpiry(expiry, ctx.clock().Now()))}});
  Json answer;
  if (Error err = SendJSONOpts(ctx, "PATCH", "/subscriptions/" + PathEscape(id), &answer, &text, {})) {
    return Fail(Wrap("graph: renew subscription", err));
  }
  // The caller's id is filled in when the answer has none, because toSubscription would otherwise
  // refuse a renewal that succeeded. The expiry is still required from Graph.
  if (answer.is_object() && JStr(answer, "id").empty()) answer["id"] = id;
  return toSubscription(answer);
}

Error Provider::DeleteSubscription(const Context& ctx, const std::string& id) {
  if (Error err = connected(ctx)) return err;
  Error err = SendJSONOpts(ctx, "DELETE", "/subscriptions/" + PathEscape(id), nullptr, nullptr, {});
  // A subscription that has already expired or been removed answers 404, which is the state the
  // caller wanted.
  if (!err || IsNotFound(err)) return {};
  return Wrap("graph: delete subscription", err);
}

}  // namespace kestiva::mailprovider::graph
