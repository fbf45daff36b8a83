// Graph message conversion and shared text helpers; see convert.h.
#include "core/mailprovider/graph/convert.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/mailheader/decode.h"
#include "core/mailprovider/graph/folders.h"
#include "core/oauth/oauth.h"

namespace kestiva::mailprovider::graph {

// Absent, null and wrongly typed values all read as "", so {"id": 5} looks the same as no id at
// all. The type test has to come before get, which throws on anything but a string.
std::string JStr(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

namespace {

// Only a JSON true counts; the string "yes" reads as false. get stands last in the chain because
// it throws on other types.
bool Bool(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// (name, address) of a recipient object; both empty when it is not one.
std::pair<std::string, std::string> NameAddr(const Json& r) {
  if (!r.is_object()) return {};
  auto ea = r.find("emailAddress");
  if (ea == r.end() || !ea->is_object()) return {};
  return {JStr(*ea, "name"), JStr(*ea, "address")};
}

}  // namespace

// The cast cuts the fraction off instead of rounding, so 09:30:00.999 becomes 09:30:00.
std::string graphTime(TimePoint t) { return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t)); }

std::string normalizeTime(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return "";
  auto t = ParseRFC3339(s);
  if (!t) return "";
  return graphTime(*t);
}

std::string stripAngles(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '<') s.remove_prefix(1);
  // Emptiness is tested again because a lone "<" leaves nothing after the line above, and back()
  // on an empty view is undefined. The two ends are handled independently, so "<a@b" also gives
  // "a@b".
  if (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return std::string(TrimSpace(s));
}

std::vector<std::string> parseReferences(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Each pass skips blanks and then takes one token, so i advances every time and the loop ends.
  // Line breaks from folded headers count as blanks.
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // With trailing blanks the last pass ends at i == start and has no token to add.
    if (i > start) {
      std::string id = stripAngles(s.substr(start, i - start));
      if (!id.empty()) out.push_back(std::move(id));
    }
  }
  return out;
}

std::vector<std::string> addrsFrom(const Json& recipients) {
  std::vector<std::string> out;
  if (!recipients.is_array()) return out;
  for (const auto& r : recipients) {
    // NameAddr returns a temporary and the trimmed view points into it, so the text is copied into
    // a string within the same expression. An entry that is not a recipient object gives an empty
    // address and is dropped.
    std::string a(TrimSpace(NameAddr(r).second));
    if (!a.empty()) out.push_back(std::move(a));
  }
  return out;
}

ProviderMessage convertMessage(const Json& m) {
  ProviderMessage p;
  // value() below throws on anything but an object, so this return is what keeps a malformed
  // resource from raising an exception.
  if (!m.is_object()) return p;
  if (auto id = encodeMessageID(JStr(m, "id"))) p.MessageID = *id;
  p.Subject = mailheader::StripLineBreaks(JStr(m, "subject"));
  auto from = NameAddr(m.value("from", Json()));
  // The sender steps in only when from has neither name nor address. A from with just a name is
  // kept as it is, and the two are not mixed.
  if (from.first.empty() && from.second.empty()) from = NameAddr(m.value("sender", Json()));
  p.FromName = from.first;
  p.FromEmail = from.second;
  p.To = addrsFrom(m.value("toRecipients", Json()));
  p.Cc = addrsFrom(m.value("ccRecipients", Json()));
  p.RFCMessageID = stripAngles(JStr(m, "internetMessageId"));
  p.Preview = JStr(m, "bodyPreview");
  p.IsSeen = Bool(m, "isRead");
  p.IsDraft = Bool(m, "isDraft");
  if (auto f = m.find("flag"); f != m.end() && f->is_object()) {
    p.IsFlagged = EqualFoldASCII(JStr(*f, "flagStatus"), "flagged");
  }
  p.HasAttachments = Bool(m, "hasAttachments");
  p.ReceivedAt = normalizeTime(JStr(m, "receivedDateTime"));
  p.Date = normalizeTime(JStr(m, "sentDateTime"));
  // A missing or unreadable sent time takes the received time; when that is empty too, Date stays
  // empty.
  if (p.Date.empty()) p.Date = p.ReceivedAt;
  // These flags record that a header was seen, not that it had a value, so the first occurrence
  // wins even when it is empty. Testing the field for emptiness instead would let a second
  // In-Reply-To replace an empty first one.
  bool irt = false, refs = false, lu = false, lup = false, prec = false;
  if (auto hs = m.find("internetMessageHeaders"); hs != m.end() && hs->is_array()) {
    for (const auto& h : *hs) {
      std::string name = JStr(h, "name"), value = JStr(h, "value");
      if (!irt && EqualFoldASCII(name, "In-Reply-To")) {
        irt = true;
        p.InReplyTo = stripAngles(value);
      } else if (!refs && EqualFoldASCII(name, "References")) {
        refs = true;
        p.References = parseReferences(value);
      } else if (!lu && EqualFoldASCII(name, "List-Unsubscribe")) {
        lu = true;
        p.ListUnsubscribe = value;
      } else if (!lup && EqualFoldASCII(name, "List-Unsubscribe-Post")) {
        lup = true;
        p.ListUnsubscribePost = value;
      } else if (!prec && EqualFoldASCII(name, "Precedence")) {
        prec = true;
        p.Precedence = value;
      }
    }
  }
  return p;
}

std::vector<std::string> graphSelfAddresses(std::string_view mail, const std::vector<std::string>& proxies) {
  std::vector<std::string> out;
  std::string m = ToLowerASCII(TrimSpace(mail));
  if (m.find('@') != std::string::npos) out.push_back(m);
  for (const auto& raw : proxies) {
    std::string_view p = TrimSpace(raw);
    // A bare "smtp:" is exactly five characters long and has no address behind the prefix. Proxies
    // of other kinds, such as X500 or sip, fail the prefix test.
    if (p.size() <= 5 || !EqualFoldASCII(p.substr(0, 5), "smtp:")) continue;
    std::string a = ToLowerASCII(TrimSpace(p.substr(5)));
    if (a.find('@') != std::string::npos) out.push_back(std::move(a));
  }
  return out;
}

std::string FormQuery(std::vector<std::pair<std::string, std::string>> params) { return oauth::FormEncode(params); }

std::string messagesPath(std::string_view folder_id, std::string_view select, std::string_view filter) {
  // Values are put in unescaped because FormQuery encodes them; escaping here would encode them
  // twice. The folder id goes into the path instead and gets PathEscape, which turns a slash into
  // %2F.
  std::vector<std::pair<std::string, std::string>> q = {
      {"$select", std::string(select)}, {"$top", "100"}, {"$orderby", "receivedDateTime desc"}};
  if (!TrimSpace(filter).empty()) q.emplace_back("$filter", std::string(filter));
  return "/me/mailFolders/" + PathEscape(folder_id) + "/messages?" + FormQuery(std::move(q));
}

std::string ODataQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    // The surrounding quotes are the caller's to add, and the text must pass through here only
    // once, since a second pass would double the quotes again.
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

}  // namespace kestiva::mailprovider::graph
