// The assistant's answer records and the reply readers; see inbox.h.
#include "core/services/assistant/inbox.h"

#include <ctime>
#include <set>

#include <unicode/uchar.h>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/assistant/assistant.h"
#include "core/services/agenttools/proposal_json.h"

namespace kestiva::services::assistant {

namespace {

// Turns the assistant's answer records into JSON and back, and prepares small pieces of text for
// the question loop. The readers lean on the In helpers, which leave a field at its default when
// the key is absent or null and return false on a wrong type; the Parse functions turn that false
// into a failed Result. The writers build on one another, from a source or focus up to a whole
// history turn. The last three functions rescue a cut-off model reply, build a full-text search
// expression and print a stored time. Nothing here keeps state between calls.
bool IsLetterOrDigit(char32_t c) {
  UChar32 u = static_cast<UChar32>(c);
  return (U_GET_GC_MASK(u) & U_GC_L_MASK) != 0 || u_charType(u) == U_DECIMAL_DIGIT_NUMBER;
}

const Error kBadRecord = Error::New("ask: the answer is not readable");

// True means "nothing wrong", not "found": with {"model":null} or no such key, out keeps its
// value, while {"model":5} returns false.
bool InText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool InBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// T follows the field being filled, so one reader serves both the int counts and the int64_t ids.
template <typename T>
bool InInt(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  auto v = ExactInteger<T>(*it);
  if (!v) return false;
  out = *v;
  return true;
}

// Entries read before a bad one stay in out, so a caller must drop the whole record on false, as
// both Parse functions do.
bool InProposals(const Json& j, std::vector<LearningProposal>& out) {
  auto it = j.find("proposals");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& p : *it) {
    if (!p.is_object()) return false;
    LearningProposal x;
    if (!InInt(p, "id", x.ID) || !InText(p, "text", x.Text) || !InText(p, "action", x.Action)) return false;
    out.push_back(std::move(x));
  }
  return true;
}

// Each element is dumped back to text because the proposal parser takes text. One entry it rejects
// fails the whole list.
bool InActions(const Json& j, std::vector<agenttools::ActionProposal>& out) {
  auto it = j.find("actions");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& a : *it) {
    auto p = agenttools::ParseActionProposal(DumpJSON(a));
    if (!p) return false;
    out.push_back(std::move(*p));
  }
  return true;
}

// Fills a local first, so out stays unset when one of the three texts has the wrong type.
bool InFocus(const Json& j, std::optional<AskFocus>& out) {
  auto it = j.find("focus");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  AskFocus f;
  if (!InText(*it, "emailId", f.EmailID) || !InText(*it, "messageId", f.MessageID) ||
      !InText(*it, "subject", f.Subject)) {
    return false;
  }
  out = f;
  return true;
}

OrderedJson ProposalsJSON(const std::vector<LearningProposal>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : list) out.push_back({{"id", p.ID}, {"text", p.Text}, {"action", p.Action}});
  return out;
}

OrderedJson ActionsJSON(const std::vector<agenttools::ActionProposal>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& a : list) out.push_back(agenttools::ToJSON(a));
  return out;
}

}  // namespace

OrderedJson ToJSON(const InboxItem& i) {
  return OrderedJson{{"emailId", i.EmailID}, {"sender", i.Sender}, {"subject", i.Subject}, {"date", i.Date},
                     {"unread", i.Unread},   {"tab", i.Tab},       {"preview", i.Preview}};
}

OrderedJson ToJSON(const AskSource& s) {
  OrderedJson j{{"emailId", s.EmailID}, {"subject", s.Subject}, {"sender", s.Sender}, {"date", s.Date}};
  if (!s.MessageID.empty()) j["messageId"] = s.MessageID;
  return j;
}

OrderedJson ToJSON(const AskFocus& f) {
  OrderedJson j{{"emailId", f.EmailID}};
  if (!f.MessageID.empty()) j["messageId"] = f.MessageID;
  j["subject"] = f.Subject;
  return j;
}

// "sources" is written even when empty, as []; the other lists and the optional records leave
// their key out, which ParseInboxAnswer reads back as empty or unset.
OrderedJson ToJSON(const InboxAnswer& a) {
  OrderedJson sources = OrderedJson::array();
  for (const auto& s : a.Sources) sources.push_back(ToJSON(s));
  OrderedJson j{{"answer", a.Answer}, {"sources", sources}, {"model", a.Model}};
  if (!a.Proposals.empty()) j["proposals"] = ProposalsJSON(a.Proposals);
  if (!a.Actions.empty()) j["actions"] = ActionsJSON(a.Actions);
  if (a.PendingDownload) {
    j["pendingDownload"] = {{"emailId", a.PendingDownload->EmailID}, {"subject", a.PendingDownload->Subject}};
  }
  if (a.Focus) j["focus"] = ToJSON(*a.Focus);
  return j;
}

OrderedJson ToJSON(const EmailAnswer& a) {
  OrderedJson j{{"answer", a.Answer},   {"readCount", a.ReadCount}, {"threadCount", a.ThreadCount},
                {"partial", a.Partial}, {"model", a.Model}};
  if (!a.Proposals.empty()) j["proposals"] = ProposalsJSON(a.Proposals);
  if (!a.Actions.empty()) j["actions"] = ActionsJSON(a.Actions);
  return j;
}

OrderedJson ToJSON(const GroupAnswer& a) {
  OrderedJson sources = OrderedJson::array();
  for (const auto& s : a.Sources) sources.push_back(ToJSON(s));
  return OrderedJson{{"answer", a.Answer},
                     {"sources", sources},
                     {"readCount", a.ReadCount},
                     {"considered", a.Considered},
                     {"model", a.Model}};
}

// The nested answer has the EmailAnswer shape, so an inbox turn also carries readCount,
// threadCount and partial, which AskInboxHistory leaves at 0 and false.
OrderedJson ToJSON(const AskHistoryTurn& t) {
  OrderedJson j{{"question", t.Question}, {"answer", ToJSON(t.Answer)}};
  if (t.Focus) j["focus"] = ToJSON(*t.Focus);
  return j;
}

Result<InboxAnswer> ParseInboxAnswer(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(kBadRecord);
  InboxAnswer a;
  bool ok = InText(*j, "answer", a.Answer) && InText(*j, "model", a.Model) && InProposals(*j, a.Proposals) &&
            InActions(*j, a.Actions) && InFocus(*j, a.Focus);
  // Testing ok here and in the loop condition keeps the first failure: nothing later can set it
  // back to true.
  if (auto s = j->find("sources"); ok && s != j->end() && !s->is_null()) {
    ok = s->is_array();
    for (size_t i = 0; ok && i < s->size(); ++i) {
      const Json& e = (*s)[i];
      AskSource x;
      ok = e.is_object() && InText(e, "emailId", x.EmailID) && InText(e, "subject", x.Subject) &&
           InText(e, "sender", x.Sender) && InText(e, "date", x.Date) && InText(e, "messageId", x.MessageID);
      if (ok) a.Sources.push_back(std::move(x));
    }
  }
  if (auto d = j->find("pendingDownload"); ok && d != j->end() && d->is_object()) {
    DownloadNeeded n;
    ok = InText(*d, "emailId", n.EmailID) && InText(*d, "subject", n.Subject);
    a.PendingDownload = n;
  }
  if (!ok) return Fail(kBadRecord);
  return a;
}

Result<EmailAnswer> ParseEmailAnswer(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(kBadRecord);
  EmailAnswer a;
  if (!InText(*j, "answer", a.Answer) || !InInt(*j, "readCount", a.ReadCount) ||
      !InInt(*j, "threadCount", a.ThreadCount) || !InBool(*j, "partial", a.Partial) || !InText(*j, "model", a.Model) ||
      !InProposals(*j, a.Proposals) || !InActions(*j, a.Actions)) {
    return Fail(kBadRecord);
  }
  return a;
}

// A null list counts as no rows. One unreadable row fails the whole list instead of being left
// out, so row positions never shift silently.
Result<std::vector<InboxItem>> ParseInboxItems(const Json& list) {
  std::vector<InboxItem> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail(Error::New("ask: the view's rows are not a list"));
  for (const Json& e : list) {
    InboxItem i;
    if (!e.is_object() || !InText(e, "emailId", i.EmailID) || !InText(e, "sender", i.Sender) ||
        !InText(e, "subject", i.Subject) || !InText(e, "date", i.Date) || !InBool(e, "unread", i.Unread) ||
        !InText(e, "tab", i.Tab) || !InText(e, "preview", i.Preview)) {
      return Fail(Error::New("ask: the view's rows are not readable"));
    }
    out.push_back(std::move(i));
  }
  return out;
}

// Scans by hand because a reply cut off inside a string is no longer valid JSON. The copy ends at
// the first unescaped quote or at the end of the text, so {"answer":"Two new gives "Two new".
std::optional<std::string> salvageTruncatedAnswer(std::string_view text) {
  size_t at = text.find("\"answer\"");
  if (at == std::string_view::npos) return std::nullopt;
  // 8 is the length of "answer" with its two quotes.
  size_t i = at + 8;
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  skip();
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  ++i;
  std::string out;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // The cut can fall right after a backslash; there is then no character to decode, and the lone
    // backslash is dropped.
    if (++i >= text.size()) break;
    char c = text[i];
    // Quote, backslash and slash stand for themselves after a backslash, so only the control
    // letters need mapping.
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  std::string t(TrimSpace(out));
  // Nothing, rather than an empty answer, lets askInboxAgent fall back to the raw reply.
  if (t.empty()) return std::nullopt;
  return t;
}

// Lower-casing comes first so that stop words and repeats compare equal. If neither word is a stop
// word, "Invoice 42, invoice 2025" becomes "invoice* OR 2025*": 42 is too short and the second
// invoice is a repeat.
std::string askMatchExpr(std::string_view question) {
  std::string lower = ToLowerUnicode(question);
  std::vector<std::string> kept;
  std::set<std::string> seen;
  const auto& stop = db::AskStopWords();
  size_t i = 0;
  while (i < lower.size() && kept.size() < 8) {
    size_t len = 0;
    // Decoding whole characters and stepping by their length keeps word borders from falling
    // inside a multi-byte character.
    char32_t r = DecodeRune(lower, i, &len);
    if (!IsLetterOrDigit(r)) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < lower.size()) {
      size_t l = 0;
      char32_t c = DecodeRune(lower, i, &l);
      if (!IsLetterOrDigit(c)) break;
      i += l;
    }
    std::string word = lower.substr(start, i - start);
    // The length is in bytes, so a single Chinese character of three UTF-8 bytes is kept while
    // "ok" is not.
    if (word.size() >= 3 && !stop.count(word) && seen.insert(word).second) kept.push_back(word + "*");
  }
  std::string out;
  for (const auto& w : kept) out += (out.empty() ? "" : " OR ") + w;
  return out;
}

// Adds the stored offset to the instant and prints the sum as if it were UTC, which gives the
// sender's wall clock. 2025-03-05T09:07:00+01:00 is 08:07 UTC, plus 3600 seconds, so "5 Mar 2025
// 09:07".
std::string askContextTime(const std::string& stored) {
  auto t = ParseRFC3339(stored);
  if (!t) return stored;
  std::string s(TrimSpace(stored));
  int offset = 0;
  // Recognises an offset by its sign six places and its colon three places from the end. A time
  // ending in Z has neither, so its offset stays 0.
  if (s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') && s[s.size() - 3] == ':') {
    int h = std::atoi(s.substr(s.size() - 5, 2).c_str()), m = std::atoi(s.substr(s.size() - 2, 2).c_str());
    // For -05:30 this is (5 * 60 + 30) * 60 * -1 = -19800 seconds.
    offset = (h * 60 + m) * 60 * (s[s.size() - 6] == '-' ? -1 : 1);
  }
  std::time_t secs = std::chrono::system_clock::to_time_t(*t) + offset;
  std::tm tm{};
  // The UTC conversion keeps this computer's own time zone out of the result.
  gmtime_r(&secs, &tm);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%d %s %d %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min);
  return buf;
}

}  // namespace kestiva::services::assistant
