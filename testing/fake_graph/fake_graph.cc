// The loopback Graph server; see fake_graph.h.
#include "testing/fake_graph/fake_graph.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/net/http_client.h"
#include "core/net/http_handler.h"
#include "core/net/http_router.h"
#include "core/net/http_server.h"

namespace kestiva::testing {

namespace {

// A node of the mailbox's folder tree, kept flat in State::folders and linked upward by parent id.
// A lookup by name uses well_known, which stays empty for ordinary folders; the display name is
// not a lookup key.
struct Folder {
  std::string id;
  std::string parent;  // "" for the root
  std::string display;
  std::string well_known;
  int64_t total = 0;
};

// The outcome of serving one request, kept apart from the wire so that the same value can become
// an HTTP response (WriteReply) or one entry of a batch (ReplyJSON). A header named X-Raw-Body is
// an internal marker: it says that body holds a JSON string to be sent as plain text, and both
// writers strip it.
struct Reply {
  int status = 200;
  std::map<std::string, std::string> headers;
  Json body;  // null: no body
  // Makes WriteReply abort the connection in place of answering. ReplyJSON does not look at it, so
  // inside a batch a dropped reply appears as an ordinary entry with its status and body.
  bool drop = false;
};

using Msg = FakeGraphServer::Message;

// One entry of the change log behind the delta feeds. It names the folder in which something
// happened, not what happened: DeltaLocked compares the entry with the message's present state to
// decide between an item and a removal.
struct Change {
  int64_t seq;
  std::string folder_id;
  std::string message_id;
};

// An open upload session. It holds the message's id and not a pointer, because the messages vector
// can grow or shrink between two chunks. The bytes gather in got, and the attachment joins the
// message when they reach size.
struct Upload {
  std::string message_id;
  FakeGraphServer::Attachment att;
  int64_t size = 0;
  std::string got;
};

// A queued failure for a top-level request. An empty method matches any method, and an empty
// prefix any target; the handler removes the entry when it is used.
struct ScriptEntry {
  std::string method;
  std::string prefix;
  FakeGraphServer::Scripted s;
};

Json ErrorDoc(const std::string& code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}};
}

Reply ErrorReply(int status, const std::string& code, const std::string& message) {
  return {status, {}, ErrorDoc(code, message), false};
}

// Supplies the error code for a scripted failure that sets a status but no body. Statuses without
// a case of their own fall into two groups: 500 gives generalException, while 409 gives
// ErrorInvalidRequest.
std::string DefaultCode(int status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 401:
      return "InvalidAuthenticationToken";
    case 404:
      return "ErrorItemNotFound";
    case 429:
      return "ApplicationThrottled";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "GatewayTimeout";
    default:
      return status >= 500 ? "generalException" : "ErrorInvalidRequest";
  }
}

// Turns a scripted answer into a Reply. An empty body becomes an error document matching the
// status, a JSON body is sent as parsed, and other text travels as a JSON string with the raw
// marker, so that callers can be tested against answers that are not JSON.
Reply FromScript(const FakeGraphServer::Scripted& s) {
  Reply r;
  r.status = s.status;
  r.headers = s.headers;
  r.drop = s.drop;
  if (s.body.empty()) {
    r.body = ErrorDoc(DefaultCode(s.status), "scripted failure");
  } else {
    auto j = ParseJSON(s.body);
    r.body = j ? *j : Json(s.body);  // a non-JSON body is sent as its text
    if (!j) r.headers["X-Raw-Body"] = "1";
  }
  return r;
}

// substr clamps its length, so a text shorter than the prefix compares unequal, and an empty
// prefix matches everything. The scripts and Count rely on the latter.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Builds the header map that the Locked methods read through Get, which expects lower-case keys.
// Repeated headers are joined in order: two Prefer lines "a" and "b" become "a, b".
std::map<std::string, std::string> LowerHeaders(const net::HeaderFields& h) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : h.fields()) {
    std::string key = ToLowerASCII(k);
    if (out.count(key)) {
      out[key] += ", " + v;
    } else {
      out[key] = v;
    }
  }
  return out;
}

}  // namespace

// The whole mailbox plus the test's controls and records. Methods ending in Locked expect the
// caller to hold mu and do not take it themselves; since std::mutex is not recursive, calling a
// public FakeGraphServer method that locks from inside one of them must be avoided. Pointers
// returned by the Find methods point into vectors, so they hold only until the next insertion or
// removal.
struct FakeGraphServer::State {
  mutable std::mutex mu;  // guards every field below
  std::string origin;
  std::string token = "graph-token";
  // When set, it replaces the comparison with token; see the handler in Start.
  std::function<bool(const std::string&)> token_check;
  std::vector<Folder> folders;
  // One counter shared by folders, messages, attachments and subscriptions, so a number in an id
  // says nothing about how many items of that kind exist.
  int next_id = 1;
  int page_size = 100;
  std::deque<ScriptEntry> scripts;
  std::map<std::string, std::deque<Scripted>> sub_scripts;
  // How many times the sub-request with this id is still to be left out of a batch's answer.
  std::map<std::string, int> omit_subs;
  Duration delay{0};
  std::vector<Recorded> requests;
  std::vector<std::vector<std::string>> batches;
  // Requests being handled now, a batch counting as the number of its sub-requests. The maximum
  // beside it shows whether a client kept to its concurrency limit.
  int in_flight = 0;
  int max_in_flight = 0;
  // A fixed seed makes the shuffling of batch answers repeat from run to run for the same sequence
  // of batches.
  std::mt19937 rng{12345};

  // Messages and what the delta feeds read.
  std::vector<Msg> messages;
  // Number of the latest entry in changes. It doubles as the delta token: a link carrying the
  // value 7 asks for the entries numbered 8 and up.
  int64_t seq = 0;
  // Delta tokens with a lower number are answered with 410.
  int64_t min_valid_token = 0;
  std::vector<Change> changes;
  std::map<std::string, std::vector<Json>> delta_pages;  // skip token -> remaining items + link
  std::map<std::string, std::string> delta_final;        // skip token -> delta link
  // Shared by delta skip tokens ("s1") and upload sessions ("up2"); the differing prefixes and
  // separate maps keep them apart.
  int next_session = 1;
  std::string link_origin;  // "" = origin
  int message_page_size = 100;
  // Limit on the base64 text of a MIME draft as it arrives, not on the decoded message.
  size_t max_mime_body = 4000000;
  std::string me_mail = "user@example.com";
  std::vector<std::string> me_proxies;
  std::map<std::string, Upload> uploads;
  std::vector<FakeGraphServer::SubscriptionRecord> subscriptions;
  bool validate_subscriptions = false;
  std::vector<std::string> validations;
  std::vector<std::string> sent_ids;
  FakeGraphServer::Hook calendar_hook;

  // Root for the links of message lists and delta feeds, and the one handed to the calendar hook.
  // With link_origin set, those links point at another origin than the one the client called,
  // which lets a test see how the client treats them.
  std::string LinkRoot() const { return (link_origin.empty() ? origin : link_origin) + "/v1.0"; }

  std::string NewIDLocked() {
    // Graph ids are base64: a "/" in one catches a caller that does not
    // escape ids as path segments.
    return "AAMkAGI2/" + std::to_string(next_id++) + "AAA=";
  }
  // Accepts a folder id, compared exactly, or a well-known name in any letter case. The check for
  // an empty well_known matters: without it an empty argument would match the first ordinary
  // folder, and the delta route on /me/messages, which passes "", would find a folder.
  Folder* FindLocked(const std::string& id_or_name) {
    for (auto& f : folders) {
      if (f.id == id_or_name || (!f.well_known.empty() && EqualFoldASCII(f.well_known, id_or_name))) return &f;
    }
    return nullptr;
  }
  // Counts direct children by scanning the flat list, so there is no stored count to keep in step
  // when folders are added or removed.
  int64_t ChildCountLocked(const std::string& id) const {
    return std::count_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.parent == id; });
  }
  Json FolderJSONLocked(const Folder& f) const {
    return Json{{"id", f.id},
                {"displayName", f.display},
                {"parentFolderId", f.parent.empty() ? "root" : f.parent},
                {"childFolderCount", ChildCountLocked(f.id)},
                {"unreadItemCount", 0},
                {"totalItemCount", f.total},
                {"isHidden", false}};
  }
  // Appends without checking for duplicate names or an existing parent; callers do that where they
  // need it. The push can move every Folder in memory, so a Folder pointer obtained earlier must
  // not be used after this call. That is why the id is returned and not a pointer.
  std::string AddLocked(const std::string& parent, const std::string& display, const std::string& wk, int64_t total) {
    Folder f;
    f.id = NewIDLocked();
    f.parent = parent;
    f.display = display;
    f.well_known = wk;
    f.total = total;
    folders.push_back(f);
    return f.id;
  }

  // Lists the direct children of a folder in the order they were added, one page at a time; an
  // empty parent means the top level.
  Reply ListLocked(const std::string& parent, const net::QueryValues& q, const std::string& self_path) {
    std::vector<const Folder*> kids;
    for (const auto& f : folders) {
      if (f.parent == parent) kids.push_back(&f);
    }
    int top = page_size;
    // The client's page size can shrink a page but not grow it. With page_size 100, a $top of 500
    // gives 100, and 0 or text that is not a number, which atoi reads as 0, gives 1.
    if (q.Has("$top")) top = std::clamp(std::atoi(q.Get("$top").c_str()), 1, page_size);
    size_t skip = q.Has("$skip") ? static_cast<size_t>(std::max(0, std::atoi(q.Get("$skip").c_str()))) : 0;
    Json value = Json::array();
    for (size_t i = skip; i < kids.size() && i < skip + static_cast<size_t>(top); ++i) {
      value.push_back(FolderJSONLocked(*kids[i]));
    }
    Json body{{"value", value}};
    if (skip + top < kids.size()) {
      std::string next =
          origin + "/v1.0" + self_path + "?$top=" + std::to_string(top) + "&$skip=" + std::to_string(skip + top);
      if (q.Has("$select")) next += "&$select=" + q.Get("$select");
      body["@odata.nextLink"] = next;
    }
    return {200, {}, body, false};
  }

  // ---- Messages ----------------------------------------------------------

  Msg* FindMsgLocked(const std::string& id) {
    for (auto& m : messages) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  // Logs a change for the folder's delta feed. Any step that adds, changes, moves or removes a
  // message has to be logged against the folder it concerns, and a removal must be logged while
  // the message's folder_id can still be read.
  void TouchLocked(const std::string& folder_id, const std::string& id) { changes.push_back({++seq, folder_id, id}); }
  std::string FolderIDLocked(const std::string& id_or_name) {
    Folder* f = FindLocked(id_or_name);
    return f ? f->id : "";
  }
  // Stores a message and logs it for the delta feed. An id set by the caller is overwritten. A
  // folder_id that is already set wins over the folder name, which is how a sent message or an
  // item posted to a folder reaches its place.
  std::string AddMsgLocked(Msg m) {
    // The id contains "+", "/" and "=", which exposes a caller that puts it unescaped into a path
    // or query.
    m.id = "AAMkAD+msg/" + std::to_string(next_id++) + "==";
    if (m.folder_id.empty()) m.folder_id = FolderIDLocked(m.folder);
    int n = 0;
    for (auto& a : m.attachments) {
      // The number is the message counter after its increment, followed by the attachment's
      // position, so several unnamed attachments of one message get distinct ids. Ids that came
      // with the message are kept, as when a draft is sent.
      if (a.id.empty()) a.id = "AAMkATT" + std::to_string(next_id) + "_" + std::to_string(n++) + "=";
    }
    // An unset time becomes the present, so messages added without one sort as the newest.
    if (m.received == TimePoint{}) m.received = std::chrono::system_clock::now();
    messages.push_back(m);
    TouchLocked(m.folder_id, m.id);
    return m.id;
  }

  static Json Recipient(const std::string& addr, const std::string& name = "") {
    return Json{{"emailAddress", {{"name", name}, {"address", addr}}}};
  }
  static Json Recipients(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(Recipient(x));
    return a;
  }
  // Cuts the time to whole seconds, the same precision that Matches uses for filters, so a time
  // read from an answer can be sent back in a filter.
  static std::string TimeText(TimePoint t) {
    return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
  }

  // Renders a message, then narrows it. The full object is built first and the fields named in
  // select are copied out of it; an empty select keeps everything. Extended properties are added
  // after the narrowing, so they appear whenever expand_ids asks for them, even if select does not
  // name them.
  Json MsgJSONLocked(const Msg& m, const std::string& select, const std::vector<std::string>& expand_ids) {
    Json headers = Json::array();
    for (const auto& [k, v] : m.headers) headers.push_back({{"name", k}, {"value", v}});
    Json j{{"id", m.id},
           {"subject", m.subject},
           {"toRecipients", Recipients(m.to)},
           {"ccRecipients", Recipients(m.cc)},
           {"bccRecipients", Recipients(m.bcc)},
           {"receivedDateTime", TimeText(m.received)},
           {"sentDateTime", m.sent.empty() ? Json() : Json(m.sent)},
           {"isRead", m.is_read},
           {"isDraft", m.is_draft},
           {"flag", {{"flagStatus", m.flagged ? "flagged" : "notFlagged"}}},
           {"internetMessageId", m.internet_message_id},
           {"conversationId", "conv-1"},
           {"conversationIndex", m.conversation_index},
           {"bodyPreview", m.preview},
           {"hasAttachments", !m.attachments.empty()},
           {"parentFolderId", m.folder_id},
           {"internetMessageHeaders", headers},
           {"body", {{"contentType", m.body_type}, {"content", m.body}}}};
    if (!m.from.empty() || !m.from_name.empty()) j["from"] = Recipient(m.from, m.from_name);
    if (!m.sender.empty()) j["sender"] = Recipient(m.sender);
    if (!select.empty()) {
      // The id is returned whether or not it was selected, so that callers can tell the items
      // apart.
      Json out{{"id", m.id}};
      size_t start = 0;
      while (start <= select.size()) {
        // Walks the comma-separated names without trimming blanks. For "subject,isRead" the first
        // comma is at 7, giving "subject", and the next search starts at 8; finding no comma there
        // ends the loop after "isRead". Unknown names and null values, such as an unset
        // sentDateTime, are left out silently.
        size_t comma = select.find(',', start);
        std::string key = select.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (j.contains(key) && !j[key].is_null()) out[key] = j[key];
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      j = out;
    }
    if (!expand_ids.empty()) {
      Json props = Json::array();
      for (const auto& [k, v] : m.ext_props) {
        // Property ids compare without regard to case, but the answer carries the stored spelling.
        // If nothing matches, the array is present and empty.
        for (const auto& want : expand_ids) {
          if (EqualFoldASCII(want, k)) props.push_back({{"id", k}, {"value", v}});
        }
      }
      j["singleValueExtendedProperties"] = props;
    }
    return j;
  }

  // One comparison of a $filter: field, operator, value (quotes removed,
  // doubled quotes undone).
  struct Clause {
    std::string field, op, value;
  };
  // Parses "a op v (and|or) b op w ..."; false when the text is not of that
  // form. The joiner must be the same throughout.
  static bool ParseClauses(std::string_view f, std::vector<Clause>* out, std::string* joiner) {
    size_t i = 0;
    auto skip = [&] {
      while (i < f.size() && f[i] == ' ') ++i;
    };
    auto word = [&] {
      skip();
      size_t st = i;
      while (i < f.size() && f[i] != ' ') ++i;
      return std::string(f.substr(st, i - st));
    };
    while (true) {
      Clause c;
      c.field = word();
      c.op = word();
      skip();
      // Reaching the end here means that the value is missing, as in "isRead eq".
      if (c.field.empty() || c.op.empty() || i >= f.size()) return false;
      if (f[i] == '\'') {
        ++i;
        while (true) {
          if (i >= f.size()) return false;
          if (f[i] == '\'') {
            // Inside quotes a doubled quote stands for one character: 'O''Brien' yields O'Brien. A
            // single quote ends the value, and running out of text before it makes the filter
            // invalid.
            if (i + 1 < f.size() && f[i + 1] == '\'') {
              c.value.push_back('\'');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          c.value.push_back(f[i++]);
        }
      } else {
        c.value = word();
      }
      out->push_back(c);
      skip();
      if (i >= f.size()) return true;
      std::string j = word();
      if (j != "and" && j != "or") return false;
      // Mixing "and" with "or" is refused because the clauses are later combined in one pass, with
      // no precedence between them.
      if (!joiner->empty() && *joiner != j) return false;
      *joiner = j;
    }
  }

  // Tests one clause against one message. A field or operator without a case here, or a time that
  // does not parse, sets ok to false; the caller must check ok before it trusts the result, since
  // false is returned for a plain mismatch too.
  static bool Matches(const Msg& m, const Clause& c, bool* ok) {
    if (c.field == "receivedDateTime") {
      auto t = ParseRFC3339(c.value);
      if (!t) {
        *ok = false;
        return false;
      }
      // Compares whole seconds, as clients see them. A message received at 5.7 s counts as 5 s, so
      // "ge" with second 5 matches it and "gt" with second 5 does not.
      auto r = std::chrono::time_point_cast<std::chrono::seconds>(m.received);
      if (c.op == "gt") return r > *t;
      if (c.op == "ge") return r >= *t;
      if (c.op == "lt") return r < *t;
    } else if (c.field == "internetMessageId" && c.op == "eq") {
      return m.internet_message_id == c.value;
    } else if (c.field == "isRead" && c.op == "eq") {
      return m.is_read == (c.value == "true");
    } else if (c.field == "flag/flagStatus" && c.op == "eq") {
      return (m.flagged ? "flagged" : "notFlagged") == c.value;
    }
    *ok = false;
    return false;
  }

  // Case-insensitive substring search in which every term has to hit. For "from:bob AND
  // subject:lunch" the first term looks for bob in the sender's address and name, the second for
  // lunch in the subject.
  static bool SearchMatches(const Msg& m, std::string q) {
    // $search="..." with \" inside: unwrap, then terms joined by " AND ".
    if (q.size() >= 2 && q.front() == '"' && q.back() == '"') q = q.substr(1, q.size() - 2);
    std::string unq;
    for (size_t i = 0; i < q.size(); ++i) {
      // Drops the backslash of an escaped quote and keeps the quote, which the term splitting
      // below still needs.
      if (q[i] == '\\' && i + 1 < q.size() && q[i + 1] == '"') continue;
      unq.push_back(q[i]);
    }
    size_t start = 0;
    while (start <= unq.size()) {
      size_t and_at = unq.find(" AND ", start);
      std::string term = unq.substr(start, and_at == std::string::npos ? std::string::npos : and_at - start);
      std::string prop, value = term;
      // A colon names a property if no quote stands before it. Thus subject:"a:b" searches the
      // subject for a:b, while "a:b" in quotes has no property and is looked for in subject, body
      // and sender address. Quotes are removed from the value only after this decision.
      if (size_t colon = term.find(':');
          colon != std::string::npos && term.substr(0, colon).find('"') == std::string::npos) {
        prop = term.substr(0, colon);
        value = term.substr(colon + 1);
      }
      std::erase(value, '"');
      std::string v = ToLowerASCII(value);
      auto has = [&](const std::string& hay) { return ToLowerASCII(hay).find(v) != std::string::npos; };
      auto any = [&](const std::vector<std::string>& xs) { return std::any_of(xs.begin(), xs.end(), has); };
      bool hit;
      if (prop == "from")
        hit = has(m.from) || has(m.from_name);
      else if (prop == "to")
        hit = any(m.to);
      else if (prop == "cc")
        hit = any(m.cc);
      else if (prop == "bcc")
        hit = any(m.bcc);
      else if (prop == "subject")
        hit = has(m.subject);
      else if (prop == "body")
        hit = has(m.body);
      else
        hit = has(m.subject) || has(m.body) || has(m.from);
      if (!hit) return false;
      if (and_at == std::string::npos) break;
      // Steps over " AND ", five characters long.
      start = and_at + 5;
    }
    return true;
  }

  // Lists messages newest first, across the mailbox when folder_id is empty. $filter and $search
  // are both applied when given, then the hits are sorted and cut to a page. The filter has two
  // forms: one extended-property match, recognised by its fixed opening text, or a chain of
  // clauses for ParseClauses.
  Reply ListMessagesLocked(const std::string& folder_id, const net::QueryValues& q,
                           const std::map<std::string, std::string>& h, const std::string& self_path) {
    std::vector<const Msg*> hits;
    std::string filter = q.Get("$filter");
    std::vector<std::string> expand_ids;
    if (q.Has("$expand")) {
      std::string e = q.Get("$expand");
      size_t p = 0;
      // Collects the property ids quoted after "id eq" in $expand. Moving on by 7 skips the
      // searched text including its opening quote, so each id is what lies up to the next quote.
      while ((p = e.find("id eq '", p)) != std::string::npos) {
        p += 7;
        size_t end = e.find('\'', p);
        if (end == std::string::npos) break;
        expand_ids.push_back(e.substr(p, end - p));
        p = end;
      }
    }
    std::string prop_id, prop_value;
    std::vector<Clause> clauses;
    std::string joiner;
    const std::string any_prefix = "singleValueExtendedProperties/Any(ep: ep/id eq '";
    if (!filter.empty() && filter.rfind(any_prefix, 0) == 0) {
      size_t a = any_prefix.size();
      size_t b = filter.find("' and ep/value eq '", a);
      if (b == std::string::npos || filter.size() < 2 || filter.substr(filter.size() - 2) != "')") {
        return ErrorReply(400, "BadRequest", "Invalid filter clause");
      }
      prop_id = filter.substr(a, b - a);
      // The 19 is the length of the text between id and value, and the 2 that of the closing quote
      // and parenthesis, which leaves just the value.
      prop_value = filter.substr(b + 19, filter.size() - 2 - (b + 19));
    } else if (!filter.empty() && !ParseClauses(filter, &clauses, &joiner)) {
      return ErrorReply(400, "BadRequest", "Invalid filter clause");
    }
    const bool searching = q.Has("$search");
    if (searching && ToLowerASCII(Get(h, "consistencylevel")) != "eventual") {
      return ErrorReply(400, "BadRequest", "Search requires the ConsistencyLevel header set to eventual.");
    }
    for (const auto& m : messages) {
      if (!folder_id.empty() && m.folder_id != folder_id) continue;
      if (!prop_id.empty()) {
        bool found = false;
        for (const auto& [k, v] : m.ext_props) found = found || (EqualFoldASCII(k, prop_id) && v == prop_value);
        if (!found) continue;
      }
      if (!clauses.empty()) {
        // Evaluates every clause even when the outcome is already settled, so that an unsupported
        // one is noticed: with "or", a match in the first clause must not hide a bad second one. A
        // single clause leaves joiner empty and takes the "and" branch.
        bool ok = true, all = true, any = false;
        for (const auto& c : clauses) {
          bool r = Matches(m, c, &ok);
          all = all && r;
          any = any || r;
        }
        if (!ok) return ErrorReply(400, "BadRequest", "Invalid filter clause");
        if (joiner == "or" ? !any : !all) continue;
      }
      if (searching && !SearchMatches(m, q.Get("$search"))) continue;
      hits.push_back(&m);
    }
    // Messages with equal times keep the order in which they were added, so pages do not shift
    // between requests.
    std::stable_sort(hits.begin(), hits.end(), [](const Msg* a, const Msg* b) { return a->received > b->received; });
    int top = message_page_size;
    if (q.Has("$top")) top = std::clamp(std::atoi(q.Get("$top").c_str()), 1, message_page_size);
    size_t skip = q.Has("$skip") ? static_cast<size_t>(std::max(0, std::atoi(q.Get("$skip").c_str()))) : 0;
    Json value = Json::array();
    for (size_t i = skip; i < hits.size() && i < skip + static_cast<size_t>(top); ++i) {
      value.push_back(MsgJSONLocked(*hits[i], q.Get("$select"), expand_ids));
    }
    Json body{{"value", value}};
    // The next link repeats the client's query with $skip replaced, so filter, search and
    // selection carry over. With 250 hits and pages of 100, skip 0 links to 100 and 100 links to
    // 200; at 200 the sum 300 is not below 250, so the last page has no link.
    if (skip + top < hits.size()) {
      std::vector<std::pair<std::string, std::string>> params;
      for (const auto& [k, v] : q.pairs()) {
        if (k != "$skip") params.emplace_back(k, v);
      }
      params.emplace_back("$skip", std::to_string(skip + top));
      std::string query;
      for (const auto& [k, v] : params) query += (query.empty() ? "" : "&") + Escape(k) + "=" + Escape(v);
      body["@odata.nextLink"] = LinkRoot() + self_path + "?" + query;
    }
    return {200, {}, body, false};
  }

  // Percent-encodes a path segment or query part byte by byte. The folder id AAMkAGI2/1AAA=
  // becomes AAMkAGI2%2F1AAA%3D, which ServeLocked decodes back into one segment. "$" is kept so
  // that names such as $skip stay readable in links.
  static std::string Escape(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }
  // Looks up a header in the map from LowerHeaders or a batch entry; a missing header reads as
  // empty text.
  static std::string Get(const std::map<std::string, std::string>& h, const std::string& lower_name) {
    auto it = h.find(lower_name);
    return it == h.end() ? "" : it->second;
  }

  // Serves a folder's delta feed in three ways. A skip token continues a round already begun, a
  // delta token yields what changed since that number, and neither starts a full listing. The last
  // two fix their closing link here, before paging, so a change made while the client pages turns
  // up in its next round.
  Reply DeltaLocked(const Folder& f, const net::QueryValues& q, const std::map<std::string, std::string>& h) {
    int page = 100;
    std::string prefer = Get(h, "prefer");
    // The page size comes from the Prefer header, as in "odata.maxpagesize=2", whose name and
    // equals sign take 18 characters; values below 1 become 1.
    if (size_t p = prefer.find("odata.maxpagesize="); p != std::string::npos) {
      page = std::max(1, std::atoi(prefer.c_str() + p + 18));
    }
    std::vector<Json> items;
    const std::string self = "/me/mailFolders/" + Escape(f.id) + "/messages/delta";
    if (q.Has("$skiptoken")) {
      auto it = delta_pages.find(q.Get("$skiptoken"));
      if (it == delta_pages.end()) return ErrorReply(410, "SyncStateNotFound", "The sync state was not found.");
      items = it->second;
      // Read before the erase, because the iterator supplies the key. A skip token works once:
      // asking for the same page again gets 410.
      std::string final_link = delta_final[it->first];
      delta_pages.erase(it);
      return DeltaPageLocked(std::move(items), final_link, page, self);
    }
    std::string final_link = LinkRoot() + self + "?$deltatoken=" + std::to_string(seq);
    if (q.Has("$deltatoken")) {
      int64_t t = std::atoll(q.Get("$deltatoken").c_str());
      if (t < min_valid_token) return ErrorReply(410, "SyncStateNotFound", "The sync state was not found.");
      std::vector<std::string> touched;
      for (const auto& c : changes) {
        if (c.seq > t && c.folder_id == f.id &&
            std::find(touched.begin(), touched.end(), c.message_id) == touched.end()) {
          touched.push_back(c.message_id);
        }
      }
      for (const auto& id : touched) {
        Msg* m = FindMsgLocked(id);
        // Present state decides the entry. A message still in this folder is sent as an item; one
        // that has moved elsewhere is removed with reason "changed", and one that no longer exists
        // with "deleted". After a move, the source feed therefore shows a removal and the
        // destination feed an item.
        if (m && m->folder_id == f.id) {
          items.push_back(MsgJSONLocked(*m, "id,isRead,flag", {}));
        } else {
          items.push_back(Json{{"id", id}, {"@removed", {{"reason", m ? "changed" : "deleted"}}}});
        }
      }
    } else {
      for (const auto& m : messages) {
        if (m.folder_id == f.id) items.push_back(MsgJSONLocked(m, "id,isRead,flag", {}));
      }
    }
    return DeltaPageLocked(std::move(items), final_link, page, self);
  }

  // Sends the first page and parks the rest under a new skip token. With 5 items and a page of 2,
  // the pages hold 2, 2 and 1 items; the first two carry a next link and the last one the delta
  // link. The parked items are finished JSON, so later changes to the messages do not alter them.
  Reply DeltaPageLocked(std::vector<Json> items, const std::string& final_link, int page, const std::string& self) {
    Json value = Json::array();
    size_t n = std::min(items.size(), static_cast<size_t>(page));
    for (size_t i = 0; i < n; ++i) value.push_back(items[i]);
    Json body{{"value", value}};
    if (n < items.size()) {
      std::string token = "s" + std::to_string(next_session++);
      delta_pages[token] = std::vector<Json>(items.begin() + n, items.end());
      delta_final[token] = final_link;
      body["@odata.nextLink"] = LinkRoot() + self + "?$skiptoken=" + token;
    } else {
      body["@odata.deltaLink"] = final_link;
    }
    return {200, {}, body, false};
  }

  static void InitGMime() {
    static std::once_flag once;
    // Several servers and their request threads may get here at once, so the library's setup runs
    // under a once flag.
    std::call_once(once, [] { g_mime_init(); });
  }
  // Returns the mailbox addresses of one header kind. Entries that are not mailboxes, such as
  // named groups, are skipped, members included, and a missing list gives an empty result.
  static std::vector<std::string> GAddrs(GMimeMessage* msg, GMimeAddressType t) {
    std::vector<std::string> out;
    InternetAddressList* l = g_mime_message_get_addresses(msg, t);
    for (int i = 0; l && i < internet_address_list_length(l); ++i) {
      InternetAddress* ia = internet_address_list_get_address(l, i);
      if (INTERNET_ADDRESS_IS_MAILBOX(ia))
        out.emplace_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)));
    }
    return out;
  }

  // A draft from base64 MIME, read with GMime.
  Reply CreateFromMIMELocked(const std::string& body) {
    if (body.size() > max_mime_body) {
      return ErrorReply(413, "ErrorMessageSizeExceeded", "The message exceeds the maximum supported size.");
    }
    auto raw = encryption::Base64Decode(body);
    if (!raw) return ErrorReply(400, "ErrorMimeContentInvalidBase64String", "Invalid base64 string for MIME content.");
    InitGMime();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw->data(), raw->size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* gm = g_mime_parser_construct_message(parser, nullptr);
    // The parsed message is independent of these two, so they are released before the validity
    // check and the early return leaks nothing.
    g_object_unref(parser);
    g_object_unref(stream);
    if (!gm) return ErrorReply(400, "ErrorMimeContentInvalid", "The MIME content is not valid.");
    Msg m;
    m.folder = "drafts";
    m.is_draft = true;
    m.raw = *raw;
    if (const char* s = g_mime_message_get_subject(gm)) m.subject = s;
    // GMime gives the id without angle brackets, while the stored form, which filters compare
    // with, has them.
    if (const char* id = g_mime_message_get_message_id(gm)) m.internet_message_id = "<" + std::string(id) + ">";
    // Uses next_id without advancing it; AddMsgLocked takes the same number for the message's own
    // id just afterwards, so the made-up value is unique too.
    if (m.internet_message_id.empty()) m.internet_message_id = "<fake-" + std::to_string(next_id) + "@graph.example>";
    auto from = GAddrs(gm, GMIME_ADDRESS_TYPE_FROM);
    if (!from.empty()) m.from = from[0];
    m.to = GAddrs(gm, GMIME_ADDRESS_TYPE_TO);
    m.cc = GAddrs(gm, GMIME_ADDRESS_TYPE_CC);
    GMimeHeaderList* hl = g_mime_object_get_header_list(GMIME_OBJECT(gm));
    for (int i = 0; hl && i < g_mime_header_list_get_count(hl); ++i) {
      GMimeHeader* hd = g_mime_header_list_get_header_at(hl, i);
      const char* v = g_mime_header_get_raw_value(hd);
      std::string value = v ? std::string(TrimSpace(v)) : "";
      m.headers.emplace_back(g_mime_header_get_name(hd), value);
    }
    // The strings above were copied into the Msg first, since GMime's pointers belong to gm.
    g_object_unref(gm);
    std::string id = AddMsgLocked(std::move(m));
    return {201, {}, MsgJSONLocked(*FindMsgLocked(id), "", {}), false};
  }

  // Serves the message routes under both /me/messages and a folder. k is the index in seg just
  // past "messages": 2 for the first form and 4 for the second, so seg[k] is a message id or
  // "delta" and seg[k + 1] an action. An empty folder_id means no restriction to a folder.
  Reply ServeMessagesLocked(const std::string& method, const std::vector<std::string>& seg, size_t k,
                            const std::string& folder_id, const net::QueryValues& q, const std::string& body,
                            const std::map<std::string, std::string>& h, const std::string& self_path) {
    auto parsed = [&]() -> std::optional<Json> {
      auto j = ParseJSON(body);
      if (!j || !j->is_object()) return std::nullopt;
      return *j;
    };
    if (seg.size() == k) {
      if (method == "GET") return ListMessagesLocked(folder_id, q, h, self_path);
      if (method != "POST") return ErrorReply(405, "BadRequest", "method not allowed");
      // A post outside a folder is read as base64 MIME whatever its content type; inside a folder
      // only text/plain is, and other posts are JSON.
      if (folder_id.empty() || ToLowerASCII(Get(h, "content-type")).rfind("text/plain", 0) == 0) {
        return CreateFromMIMELocked(body);
      }
      auto j = parsed();
      if (!j) return ErrorReply(400, "ErrorInvalidRequest", "bad body");
      Msg m;
      m.folder_id = folder_id;
      m.subject = j->value("subject", "");
      if (j->contains("body") && (*j)["body"].is_object()) {
        m.body = (*j)["body"].value("content", "");
        m.body_type = (*j)["body"].value("contentType", "text");
      }
      auto addr = [](const Json& r) -> std::string {
        if (!r.is_object() || !r.contains("emailAddress") || !r["emailAddress"].is_object()) return "";
        return r["emailAddress"].value("address", "");
      };
      m.from = addr(j->value("from", Json()));
      m.sender = addr(j->value("sender", Json()));
      if (j->contains("toRecipients") && (*j)["toRecipients"].is_array()) {
        for (const auto& r : (*j)["toRecipients"]) m.to.push_back(addr(r));
      }
      m.is_read = j->value("isRead", false);
      m.internet_message_id = j->value("internetMessageId", "");
      if (m.internet_message_id.empty()) m.internet_message_id = "<fake-" + std::to_string(next_id) + "@graph.example>";
      if (j->contains("singleValueExtendedProperties") && (*j)["singleValueExtendedProperties"].is_array()) {
        for (const auto& p : (*j)["singleValueExtendedProperties"]) {
          m.ext_props[p.value("id", "")] = p.value("value", "");
        }
      }
      // Without the message-flags property an item created in a folder is a
      // draft.
      m.is_draft = !m.ext_props.count("Integer 0x0E07");
      std::string id = AddMsgLocked(std::move(m));
      return {201, {}, MsgJSONLocked(*FindMsgLocked(id), "", {}), false};
    }
    if (seg[k] == "delta") {
      Folder* f = FindLocked(folder_id);
      if (!f || method != "GET") return ErrorReply(400, "BadRequest", "delta needs a folder");
      return DeltaLocked(*f, q, h);
    }
    Msg* m = FindMsgLocked(seg[k]);
    // Under a folder path, a message that lives in another folder is answered like one that does
    // not exist.
    if (!m || (!folder_id.empty() && m->folder_id != folder_id)) {
      return ErrorReply(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    }
    // A copy, because the erase calls below shift messages within the vector while comparing with
    // this value, and m itself stops being usable once the message is gone.
    const std::string id = m->id;
    if (seg.size() == k + 1) {
      if (method == "GET") return {200, {}, MsgJSONLocked(*m, q.Get("$select"), {}), false};
      if (method == "DELETE") {
        // Logged before the erase, while m still points at the message and its folder can be read.
        TouchLocked(m->folder_id, id);
        std::erase_if(messages, [&](const Msg& x) { return x.id == id; });
        return {204, {}, Json(), false};
      }
      if (method == "PATCH") {
        auto j = parsed();
        if (!j) return ErrorReply(400, "ErrorInvalidRequest", "bad body");
        if (j->contains("isRead")) m->is_read = (*j)["isRead"].is_boolean() && (*j)["isRead"].get<bool>();
        if (j->contains("flag")) {
          const Json& fl = (*j)["flag"];
          if (!fl.is_object() || !fl.contains("flagStatus")) {
            return ErrorReply(400, "ErrorInvalidRequest", "flagStatus is required");
          }
          m->flagged = fl["flagStatus"] == "flagged";
        }
        if (j->contains("bccRecipients") && (*j)["bccRecipients"].is_array()) {
          m->bcc.clear();
          for (const auto& r : (*j)["bccRecipients"]) m->bcc.push_back(r["emailAddress"].value("address", ""));
        }
        // Any accepted patch is logged, even if it set the values already there, so the message
        // appears in the next delta round.
        TouchLocked(m->folder_id, id);
        return {200, {}, MsgJSONLocked(*m, "", {}), false};
      }
      return ErrorReply(405, "BadRequest", "method not allowed");
    }
    const std::string& op = seg[k + 1];
    if (op == "move" && method == "POST") {
      auto j = parsed();
      if (!j || !j->contains("destinationId") || !(*j)["destinationId"].is_string()) {
        return ErrorReply(400, "ErrorInvalidRequest", "destinationId is required");
      }
      // The destination may be given as an id or as a well-known name such as "archive".
      Folder* dest = FindLocked((*j)["destinationId"].get<std::string>());
      if (!dest) return ErrorReply(404, "ErrorItemNotFound", "The specified folder could not be found in the store.");
      // A move touches two feeds, so it is logged twice: under the old folder, which then reports
      // a removal, and under the new one, which reports the item. The message keeps its id.
      TouchLocked(m->folder_id, id);
      m->folder_id = dest->id;
      TouchLocked(m->folder_id, id);
      return {201, {}, MsgJSONLocked(*m, "", {}), false};
    }
    if (op == "permanentDelete" && method == "POST") {
      TouchLocked(m->folder_id, id);
      std::erase_if(messages, [&](const Msg& x) { return x.id == id; });
      return {204, {}, Json(), false};
    }
    if (op == "send" && method == "POST") {
      if (!m->is_draft) return ErrorReply(400, "ErrorInvalidOperation", "Only drafts can be sent.");
      // The sent message is a new item in Sent Items, with an id of its own
      // even among immutable ids: the draft's id is not found any more, as a
      // repeated send learns.
      Msg sent = *m;
      // The copy above has to be made first: after the erase, m no longer points at the draft. The
      // draft's folder gets the log entry for the removal, and AddMsgLocked logs the arrival in
      // the sent folder.
      TouchLocked(m->folder_id, id);
      std::erase_if(messages, [&](const Msg& x) { return x.id == id; });
      sent.is_draft = false;
      sent.folder_id = FolderIDLocked("sentitems");
      sent_ids.push_back(AddMsgLocked(std::move(sent)));
      return {202, {}, Json(), false};
    }
    // The stored MIME bytes go out as text through the raw marker, not quoted as JSON.
    if (op == "$value" && method == "GET") return {200, {{"X-Raw-Body", "1"}}, Json(m->raw), false};
    if (op != "attachments") return ErrorReply(400, "BadRequest", "Resource not found for the segment.");
    if (seg.size() == k + 2) {
      if (method == "GET") {
        Json value = Json::array();
        // The listing leaves out contentId; a caller that needs it has to fetch the attachment by
        // itself.
        for (const auto& a : m->attachments) {
          Json aj{{"@odata.type", a.odata_type},
                  {"id", a.id},
                  {"name", a.name},
                  {"contentType", a.content_type},
                  {"size", a.data.size()},
                  {"isInline", a.is_inline}};
          value.push_back(aj);
        }
        return {200, {}, Json{{"value", value}}, false};
      }
      if (method == "POST") {
        auto j = parsed();
        if (!j) return ErrorReply(400, "ErrorInvalidRequest", "bad body");
        FakeGraphServer::Attachment a;
        a.name = j->value("name", "");
        a.content_type = j->value("contentType", "");
        a.content_id = j->value("contentId", "");
        a.is_inline = j->value("isInline", false);
        auto data = encryption::Base64Decode(j->value("contentBytes", ""));
        if (!data) return ErrorReply(400, "ErrorInvalidRequest", "contentBytes is not base64");
        a.data = *data;
        a.id = "AAMkATT" + std::to_string(next_id++) + "=";
        m->attachments.push_back(a);
        return {201, {}, Json{{"id", a.id}, {"name", a.name}}, false};
      }
    }
    // Opens a session for a large attachment. Nothing is added to the message yet; UploadLocked
    // does that when the declared size has arrived.
    if (seg.size() == k + 3 && seg[k + 2] == "createUploadSession" && method == "POST") {
      auto j = parsed();
      if (!j || !j->contains("AttachmentItem") || !(*j)["AttachmentItem"].is_object()) {
        return ErrorReply(400, "ErrorInvalidRequest", "AttachmentItem is required");
      }
      const Json& it = (*j)["AttachmentItem"];
      Upload up;
      up.message_id = id;
      up.att.name = it.value("name", "");
      up.att.content_type = it.value("contentType", "");
      up.att.content_id = it.value("contentId", "");
      up.att.is_inline = it.value("isInline", false);
      up.size = it.value("size", int64_t{0});
      std::string sid = "up" + std::to_string(next_session++);
      uploads[sid] = up;
      // The upload URL names another origin, as the real service's does.
      std::string port = origin.substr(origin.rfind(':'));
      return {201,
              {},
              Json{{"uploadUrl", "http://localhost" + port + "/upload/" + sid + "?authtoken=secret-upload"}},
              false};
    }
    const FakeGraphServer::Attachment* att = nullptr;
    for (const auto& a : m->attachments) {
      if (a.id == seg[k + 2]) att = &a;
    }
    if (!att) return ErrorReply(404, "ErrorItemNotFound", "The attachment was not found.");
    if (seg.size() == k + 3 && method == "GET") {
      Json aj{{"@odata.type", att->odata_type},
              {"id", att->id},
              {"name", att->name},
              {"contentType", att->content_type},
              {"size", att->data.size()},
              {"isInline", att->is_inline},
              {"contentId", att->content_id}};
      return {200, {}, aj, false};
    }
    if (seg.size() == k + 4 && seg[k + 3] == "$value" && method == "GET") {
      return {200, {{"X-Raw-Body", "1"}}, Json(att->data), false};
    }
    return ErrorReply(400, "BadRequest", "Resource not found for the segment.");
  }

  // Takes one chunk of an upload. For a size of 10, "bytes 0-5/10" with 6 bytes is accepted and
  // reports that byte 6 comes next; "bytes 6-9/10" with 4 bytes completes it. A repeated or
  // skipped chunk, another total, or a body whose length differs from the range gets 416 and
  // leaves the session unchanged.
  Reply UploadLocked(const std::string& sid, const std::string& range, const std::string& body) {
    auto it = uploads.find(sid);
    if (it == uploads.end()) return ErrorReply(404, "ErrorItemNotFound", "upload session not found");
    Upload& up = it->second;
    long long a = -1, b = -1, total = -1;
    if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total) != 3 ||
        a != static_cast<long long>(up.got.size()) || b < a || total != up.size ||
        static_cast<long long>(body.size()) != b - a + 1) {
      return ErrorReply(416, "InvalidRange", "The Content-Range does not continue the upload.");
    }
    up.got += body;
    if (static_cast<int64_t>(up.got.size()) < up.size) {
      return {200, {}, Json{{"nextExpectedRanges", {std::to_string(up.got.size()) + "-"}}}, false};
    }
    // Looked up again by id, since the message may have been deleted or sent while the chunks were
    // arriving.
    Msg* m = FindMsgLocked(up.message_id);
    if (!m) return ErrorReply(404, "ErrorItemNotFound", "message gone");
    up.att.data = std::move(up.got);
    up.att.id = "AAMkATT" + std::to_string(next_id++) + "=";
    m->attachments.push_back(std::move(up.att));
    // Comes last because up refers into this map entry.
    uploads.erase(it);
    return {201, {}, Json::object(), false};
  }

  // Creates, renews and deletes subscriptions. The address check happens earlier, in the request
  // handler, because it must run without the lock; a subscription created through a batch
  // therefore skips it.
  Reply ServeSubsLocked(const std::string& method, const std::vector<std::string>& seg, const std::string& body) {
    // Parsed up front for every method, but the result is checked only where a body is needed, so
    // a DELETE with an empty body works.
    auto j = ParseJSON(body);
    if (seg.size() == 1 && method == "POST") {
      if (!j || !j->is_object()) return ErrorReply(400, "ExtensionError", "bad body");
      FakeGraphServer::SubscriptionRecord r;
      r.id = "sub-" + std::to_string(next_id++);
      r.change_type = j->value("changeType", "");
      r.notification_url = j->value("notificationUrl", "");
      r.lifecycle_url = j->value("lifecycleNotificationUrl", "");
      r.resource = j->value("resource", "");
      r.expiration = j->value("expirationDateTime", "");
      r.client_state = j->value("clientState", "");
      r.tls = j->value("latestSupportedTlsVersion", "");
      subscriptions.push_back(r);
      return {201, {}, SubJSON(r), false};
    }
    if (seg.size() != 2) return ErrorReply(400, "BadRequest", "Resource not found for the segment.");
    auto it = std::find_if(subscriptions.begin(), subscriptions.end(), [&](const auto& s) { return s.id == seg[1]; });
    if (it == subscriptions.end()) {
      return ErrorReply(404, "ResourceNotFound", "The object was not found.");
    }
    if (method == "DELETE") {
      subscriptions.erase(it);
      return {204, {}, Json(), false};
    }
    if (method == "PATCH") {
      if (!j || !j->is_object()) return ErrorReply(400, "ExtensionError", "bad body");
      // Only the expiry can be changed, and a patch without one keeps the old value.
      it->expiration = j->value("expirationDateTime", it->expiration);
      return {200, {}, SubJSON(*it), false};
    }
    return ErrorReply(405, "BadRequest", "method not allowed");
  }

  static Json SubJSON(const FakeGraphServer::SubscriptionRecord& r) {
    // Graph writes expiry times with seven fractional digits.
    std::string exp = r.expiration;
    // A 20-character time ending in Z has whole seconds; its first 19 characters are kept and the
    // fraction is put before the Z. Other forms pass through as given, and the stored record keeps
    // the client's own spelling.
    if (exp.size() == 20 && exp.back() == 'Z') exp = exp.substr(0, 19) + ".0000000Z";
    return Json{{"id", r.id},
                {"resource", r.resource},
                {"changeType", r.change_type},
                {"notificationUrl", r.notification_url},
                {"expirationDateTime", exp},
                {"clientState", r.client_state}};
  }

  // Serves one request of the mailbox (outer or inside $batch); target is
  // the path and query under the service root, h its headers by lower-case
  // name.
  Reply ServeLocked(const std::string& method, const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& h) {
    std::string raw_path = target.substr(0, target.find('?'));
    std::string raw_query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    net::QueryValues q = net::QueryValues::Parse(raw_query);
    std::vector<std::string> seg;
    size_t start = 1;
    // Splits on "/" first and decodes afterwards. In the other order an id with an escaped slash,
    // such as AAMkAGI2%2F1AAA%3D, would fall apart into two segments. Starting at 1 skips the
    // leading slash.
    while (start <= raw_path.size()) {
      size_t slash = raw_path.find('/', start);
      if (slash == std::string::npos) slash = raw_path.size();
      auto d = net::PercentDecode(raw_path.substr(start, slash - start), false);
      if (!d) return ErrorReply(400, "BadRequest", "bad escape");
      seg.push_back(*d);
      start = slash + 1;
    }
    if (!seg.empty() && seg[0] == "subscriptions") return ServeSubsLocked(method, seg, body);
    if (seg.empty() || seg[0] != "me") return ErrorReply(400, "BadRequest", "Resource not found for the segment.");
    if (seg.size() == 1 && method == "GET") {
      return {
          200,
          {},
          Json{{"id", "user-1"}, {"userPrincipalName", me_mail}, {"mail", me_mail}, {"proxyAddresses", me_proxies}}};
    }
    if (seg[1] == "messages") return ServeMessagesLocked(method, seg, 2, "", q, body, h, "/me/messages");
    if (calendar_hook) {
      std::map<std::string, std::string> query;
      for (const auto& [k, v] : q.pairs()) query.emplace(k, v);
      // The hook sees paths under /me other than messages, before the folder routes, and an empty
      // result passes the request on. It runs while mu is held, so it must not call server methods
      // that take the lock. For a repeated query name it gets the first value.
      if (auto r = calendar_hook(method, seg, query, body, LinkRoot())) {
        Reply out{r->status, r->headers, Json()};
        if (!r->body.empty()) out.body = Json::parse(r->body, nullptr, false);
        return out;
      }
    }
    if (seg[1] != "mailFolders") return ErrorReply(400, "BadRequest", "Resource not found for the segment.");
    std::string parent;
    Folder* f = nullptr;
    if (seg.size() >= 3) {
      // Accepts an id or a well-known name, so /me/mailFolders/inbox works; the routes below go on
      // with the resolved f->id.
      f = FindLocked(seg[2]);
      if (!f) return ErrorReply(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    }
    auto parsed = [&]() -> std::optional<Json> {
      auto j = ParseJSON(body);
      if (!j || !j->is_object()) return std::nullopt;
      return *j;
    };
    if (seg.size() >= 4 && seg[3] == "messages") {
      // The segment was decoded above and is escaped again, so that a next link built from this
      // path reads back as the same folder.
      return ServeMessagesLocked(method, seg, 4, f->id, q, body, h, "/me/mailFolders/" + Escape(seg[2]) + "/messages");
    }
    if (seg.size() == 2 || (seg.size() == 4 && seg[3] == "childFolders")) {
      // A copy and not a reference into f, because AddLocked below can move the folders in memory.
      parent = f ? f->id : "";
      std::string self_path = f ? "/me/mailFolders/" + seg[2] + "/childFolders" : "/me/mailFolders";
      if (method == "GET") return ListLocked(parent, q, self_path);
      if (method == "POST") {
        auto j = parsed();
        if (!j || !j->contains("displayName") || !(*j)["displayName"].is_string()) {
          return ErrorReply(400, "ErrorInvalidRequest", "displayName is required");
        }
        std::string name = (*j)["displayName"].get<std::string>();
        for (const auto& g : folders) {
          // Names clash only among siblings and regardless of case: "Team" and "team" cannot share
          // a parent but may sit in different folders.
          if (g.parent == parent && EqualFoldASCII(g.display, name)) {
            return ErrorReply(409, "ErrorFolderExists", "A folder with the specified name already exists.");
          }
        }
        std::string id = AddLocked(parent, name, "", 0);
        return {201, {}, FolderJSONLocked(*FindLocked(id)), false};
      }
      return ErrorReply(405, "BadRequest", "method not allowed");
    }
    if (seg.size() == 3) {
      if (method == "GET") return {200, {}, FolderJSONLocked(*f), false};
      if (method == "PATCH") {
        auto j = parsed();
        if (!j) return ErrorReply(400, "ErrorInvalidRequest", "bad body");
        if (j->contains("displayName") && (*j)["displayName"].is_string()) f->display = (*j)["displayName"];
        return {200, {}, FolderJSONLocked(*f), false};
      }
      return ErrorReply(405, "BadRequest", "method not allowed");
    }
    return ErrorReply(400, "BadRequest", "Resource not found for the segment.");
  }
};

namespace {

// Sends a Reply over HTTP. A null body ends with status and headers alone, as for 204. The raw
// marker is dropped from the headers and selects plain text; it must accompany a string body,
// since get<std::string> throws for other types.
void WriteReply(net::ResponseWriter& w, const Reply& r) {
  if (r.drop) {
    w.Abort();
    return;
  }
  bool raw = r.headers.count("X-Raw-Body") > 0;
  for (const auto& [k, v] : r.headers) {
    if (k != "X-Raw-Body") w.SetHeader(k, v);
  }
  w.SetStatus(r.status);
  if (r.body.is_null()) return;
  w.SetHeader("Content-Type", raw ? "text/plain" : "application/json");
  Ignore(w.Write(raw ? r.body.get<std::string>() : DumpJSON(r.body)));
}

// Shapes a Reply as one entry of a batch's "responses". Raw bodies are embedded as JSON strings
// here, because the entry itself is JSON.
Json ReplyJSON(const std::string& id, const Reply& r) {
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) {
    if (k != "X-Raw-Body") headers[k] = v;
  }
  if (!r.body.is_null()) headers["Content-Type"] = "application/json";
  Json j{{"id", id}, {"status", r.status}, {"headers", headers}};
  if (!r.body.is_null()) j["body"] = r.body;
  return j;
}

net::Client NoticeClient() {
  net::ClientOptions o;
  o.control = nullptr;  // the receiver is the test's own loopback server
  o.timeout = std::chrono::seconds(10);
  return net::Client(o);
}

// Each distinct address of the new subscription must echo a validation
// token; none when the fake does not validate.
std::optional<Reply> ValidateSubscription(FakeGraphServer::State& st, const std::string& body) {
  {
    // Held just long enough to read the switch; the posts below must run without it, as the
    // receiver may call the fake in return.
    std::lock_guard lock(st.mu);
    if (!st.validate_subscriptions) return std::nullopt;
  }
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;  // the route refuses it
  std::vector<std::string> urls;
  for (const char* k : {"notificationUrl", "lifecycleNotificationUrl"}) {
    std::string u = j->value(k, "");
    // The same address given for both purposes is checked once.
    if (!u.empty() && std::find(urls.begin(), urls.end(), u) == urls.end()) urls.push_back(u);
  }
  net::Client client = NoticeClient();
  // Atomic because several handler threads may validate at the same time; the growing number keeps
  // an earlier answer from passing for a later token.
  static std::atomic<int> serial{0};
  for (const auto& u : urls) {
    {
      std::lock_guard lock(st.mu);
      // Recorded before the attempt, so failed validations are listed as well.
      st.validations.push_back(u);
    }
    const std::string token = "Validation: Testing client application reachability " + std::to_string(++serial);
    net::Request v;
    v.method = "POST";
    // The address may already have a query, in which case the token is appended with "&". The
    // receiver has to send back the decoded text, since the comparison below is with the unescaped
    // token.
    v.url = u + (u.find('?') == std::string::npos ? "?" : "&") + "validationToken=" + net::PercentEncode(token, true);
    v.headers.Set("Content-Type", "text/plain; charset=utf-8");
    auto got = client.Do(Context::Background(), std::move(v));
    if (!got || got->status != 200 || got->body != token) {
      return ErrorReply(400, "InvalidRequest",
                        "Subscription validation request failed. Notification endpoint must respond with 200 OK "
                        "to validation request.");
    }
  }
  return std::nullopt;
}

}  // namespace

void FakeGraphServer::SetValidateSubscriptions(bool on) {
  std::lock_guard lock(state_->mu);
  state_->validate_subscriptions = on;
}

std::vector<std::string> FakeGraphServer::Validations() const {
  std::lock_guard lock(state_->mu);
  return state_->validations;
}

// Posts one notification to the subscriber and returns its HTTP status, or 0 when the subscription
// is unknown, has no address, or the request fails. The record is copied under the lock and the
// post is made without it, so the receiver can query the fake before answering.
int FakeGraphServer::NotifySubscription(const std::string& id, const std::string& lifecycle_event) {
  SubscriptionRecord sub;
  {
    std::lock_guard lock(state_->mu);
    auto it = std::find_if(state_->subscriptions.begin(), state_->subscriptions.end(),
                           [&](const auto& s) { return s.id == id; });
    if (it == state_->subscriptions.end()) return 0;
    sub = *it;
  }
  Json note = {{"subscriptionId", sub.id},
               {"subscriptionExpirationDateTime", sub.expiration},
               {"clientState", sub.client_state},
               {"tenantId", "tenant-1"}};
  if (lifecycle_event.empty()) {
    note["changeType"] = "updated";
    note["resource"] = sub.resource;
  } else {
    note["lifecycleEvent"] = lifecycle_event;
  }
  // A lifecycle event goes to the lifecycle address if there is one and otherwise to the ordinary
  // address.
  const std::string url = lifecycle_event.empty() || sub.lifecycle_url.empty() ? sub.notification_url
                                                                               : sub.lifecycle_url;
  if (url.empty()) return 0;
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = Json{{"value", Json::array({note})}}.dump();
  net::Client client = NoticeClient();
  auto got = client.Do(Context::Background(), std::move(req));
  return got ? got->status : 0;
}

// Seeds the standard folders, installs one handler for every path, and starts listening on
// loopback. The handler records a request, applies a scripted failure if one matches, checks the
// token, and then serves the request or the parts of a batch.
Result<std::unique_ptr<FakeGraphServer>> FakeGraphServer::Start() {
  std::unique_ptr<FakeGraphServer> s(new FakeGraphServer());
  s->state_ = std::make_shared<State>();
  // The handler captures this shared pointer, so the state lives as long as the handler does and
  // not just as long as the FakeGraphServer object.
  auto st = s->state_;
  {
    std::lock_guard lock(st->mu);
    static const std::pair<const char*, const char*> kWellKnown[] = {
        {"Inbox", "inbox"},          {"Drafts", "drafts"},
        {"Sent Items", "sentitems"}, {"Deleted Items", "deleteditems"},
        {"Junk Email", "junkemail"}, {"Archive", "archive"},
        {"Outbox", "outbox"},        {"Conversation History", "conversationhistory"}};
    for (const auto& [display, wk] : kWellKnown) st->AddLocked("", display, wk, 0);
    // Copies the id, because the pointer from FindLocked may be invalid once AddLocked has grown
    // the vector.
    std::string conv = st->FindLocked("conversationhistory")->id;
    st->AddLocked(conv, "Team Chat", "", 0);
    st->AddLocked("", "Sync Issues", "syncissues", 0);
  }

  net::Router router;
  router.Handle("/", [st](net::ServerRequest& req, net::ResponseWriter& w) {
    std::string target = req.target;
    // Upload links lie outside /v1.0, so they are handled before the version check. Scripts, the
    // delay and the token check do not apply to them.
    if (StartsWith(target, "/upload/") && req.method == "PUT") {
      // Pre-authorised upload URLs: the token in the link is the
      // credential; an Authorization header is recorded, not required.
      Reply r;
      {
        std::lock_guard lock(st->mu);
        st->requests.push_back({req.method, target, req.headers.Get("Authorization"), {}, std::string()});
        std::string sid =
            target.substr(8, target.find('?') == std::string::npos ? std::string::npos : target.find('?') - 8);
        ++st->in_flight;
        st->max_in_flight = std::max(st->max_in_flight, st->in_flight);
        r = st->UploadLocked(sid, req.headers.Get("Content-Range"), req.body);
        --st->in_flight;
      }
      WriteReply(w, r);
      return;
    }
    if (!StartsWith(target, "/v1.0/")) {
      WriteReply(w, ErrorReply(400, "BadRequest", "Invalid version."));
      return;
    }
    // Removes "/v1.0" but keeps the slash: "/v1.0/me/messages" becomes "/me/messages". Scripts,
    // records and Count therefore use targets without the version.
    target = target.substr(5);
    const bool is_batch = req.method == "POST" && StartsWith(target, "/$batch");
    Json batch;
    int weight = 1;
    if (is_batch) {
      auto j = ParseJSON(req.body);
      if (j && j->is_object() && j->contains("requests") && (*j)["requests"].is_array()) {
        batch = *j;
        // A batch of 5 adds 5 to the requests in flight. An empty or malformed batch still counts
        // as 1, and done must later subtract the same number.
        weight = std::max<int>(1, static_cast<int>((*j)["requests"].size()));
      }
    }
    Duration delay;
    std::optional<Reply> scripted;
    bool serve_first = false;
    {
      std::lock_guard lock(st->mu);
      Recorded rec{req.method, target, req.headers.Get("Authorization"), req.headers.Values("Prefer"), req.body};
      // Upload chunks are not kept whole in the record.
      if (rec.body.size() > 65536) rec.body.resize(65536);
      st->requests.push_back(rec);
      st->in_flight += weight;
      st->max_in_flight = std::max(st->max_in_flight, st->in_flight);
      delay = st->delay;
      // The oldest matching entry wins and is used up, so two queued failures for one prefix hit
      // two successive requests. This comes before the token check, so a scripted answer is given
      // even to a request with a bad token.
      for (auto it = st->scripts.begin(); it != st->scripts.end(); ++it) {
        if ((it->method.empty() || it->method == req.method) && StartsWith(target, it->prefix)) {
          scripted = FromScript(it->s);
          serve_first = it->s.after_serving;
          st->scripts.erase(it);
          break;
        }
      }
    }
    // Sleeps without the lock. Holding it would run requests one after another and keep the
    // concurrency counters from seeing any overlap.
    if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
    // Must be called once on every way out from here on, and only after the lock has been
    // released, because it takes the lock itself.
    auto done = [&] {
      std::lock_guard lock(st->mu);
      st->in_flight -= weight;
    };
    if (scripted) {
      // Does the work and then discards its answer for the scripted one. The client sees a failure
      // although the change was made, which is the case a retry has to cope with.
      if (serve_first) {
        std::lock_guard lock(st->mu);
        Ignore(st->ServeLocked(req.method, target, req.body, LowerHeaders(req.headers)));
      }
      done();
      WriteReply(w, *scripted);
      return;
    }
    std::string token;
    std::function<bool(const std::string&)> check;
    {
      // Copies both out, so that the test's check runs without the lock.
      std::lock_guard lock(st->mu);
      token = st->token;
      check = st->token_check;
    }
    std::string auth = req.headers.Get("Authorization");
    // A check, when set, replaces the fixed token; it gets the text after "Bearer ", 7 characters
    // in.
    bool token_ok = check ? auth.rfind("Bearer ", 0) == 0 && check(auth.substr(7)) : auth == "Bearer " + token;
    if (!token_ok) {
      done();
      WriteReply(w, ErrorReply(401, "InvalidAuthenticationToken", "Access token validation failure."));
      return;
    }
    // Matches the collection itself, with or without a query, and not a path such as
    // "/subscriptions/sub-4".
    if (!is_batch && req.method == "POST" && (target == "/subscriptions" || StartsWith(target, "/subscriptions?"))) {
      // The handshake runs before the fake's lock: the receiver may call
      // the fake back while it answers.
      if (auto refused = ValidateSubscription(*st, req.body)) {
        done();
        WriteReply(w, *refused);
        return;
      }
    }
    if (!is_batch) {
      Reply r;
      {
        std::lock_guard lock(st->mu);
        r = st->ServeLocked(req.method, target, req.body, LowerHeaders(req.headers));
      }
      done();
      WriteReply(w, r);
      return;
    }
    if (batch.is_null()) {
      done();
      WriteReply(w, ErrorReply(400, "BadRequest", "Invalid batch payload format."));
      return;
    }
    const Json& subs = batch["requests"];
    if (subs.size() > 20) {
      done();
      WriteReply(w, ErrorReply(400, "BadRequest", "The number of batch requests exceeds the limit of 20."));
      return;
    }
    Json responses = Json::array();
    {
      // Held for the whole batch, so no other request changes the mailbox between its parts, which
      // run in the order given.
      std::lock_guard lock(st->mu);
      std::vector<std::string> ids;
      for (const auto& sub : subs) {
        std::string id = sub.value("id", "");
        // Recorded before the omission and script checks, so Batches shows what the client sent,
        // including parts left unanswered.
        ids.push_back(id);
        std::string method = sub.value("method", "GET");
        std::string url = sub.value("url", "");
        // An omitted part is not executed and has no entry in the answer. It is tested before the
        // scripts, so a failure queued for the same id waits for that id's next appearance.
        if (auto o = st->omit_subs.find(id); o != st->omit_subs.end() && o->second > 0) {
          --o->second;
          continue;
        }
        if (auto sc = st->sub_scripts.find(id); sc != st->sub_scripts.end() && !sc->second.empty()) {
          Reply r = FromScript(sc->second.front());
          sc->second.pop_front();
          responses.push_back(ReplyJSON(id, r));
          continue;
        }
        // Addresses inside a batch are relative to the service root, with or without a leading
        // slash; ServeLocked expects the slash.
        if (!StartsWith(url, "/")) url = "/" + url;
        std::string sub_body = sub.contains("body") ? DumpJSON(sub["body"]) : "";
        // Parts see only headers of their own. Prefer or ConsistencyLevel on the outer request
        // does not reach them.
        std::map<std::string, std::string> sub_headers;
        if (sub.contains("headers") && sub["headers"].is_object()) {
          for (const auto& [hk, hv] : sub["headers"].items()) {
            if (hv.is_string()) sub_headers[ToLowerASCII(hk)] = hv.get<std::string>();
          }
        }
        responses.push_back(ReplyJSON(id, st->ServeLocked(method, url, sub_body, sub_headers)));
      }
      st->batches.push_back(ids);
      // Mixes the order of the answers, so a client that pairs them by position instead of by id
      // is caught.
      std::shuffle(responses.begin(), responses.end(), st->rng);
    }
    done();
    // The batch itself answers 200 even if parts failed; their statuses are in the entries.
    WriteReply(w, Reply{200, {}, Json{{"responses", responses}}, false});
  });

  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.log_prefix = "fake graph: ";
  opts.max_connections_per_client = 0;
  auto server = net::HttpServer::Start(opts, router.AsHandler());
  if (!server) return Fail(Wrap("fake graph: listen", server.error()));
  s->server_ = std::move(*server);
  {
    std::lock_guard lock(st->mu);
    // The port is known only after the start. Clients learn the address when Start returns, so
    // links are not built with an empty origin.
    st->origin = "http://127.0.0.1:" + std::to_string(s->server_->port());
  }
  return s;
}

FakeGraphServer::~FakeGraphServer() {
  // server_ is empty when Start failed to listen, as the half-built object is destroyed then too.
  if (server_) Ignore(server_->Stop(std::chrono::seconds(1)));
}

std::string FakeGraphServer::Origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
std::string FakeGraphServer::BaseURL() const { return Origin() + "/v1.0"; }

void FakeGraphServer::SetAccessToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
}

void FakeGraphServer::AcceptTokensWhere(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(state_->mu);
  state_->token_check = std::move(check);
}

// parent is an id or well-known name, or empty for the top level. An unknown parent adds nothing
// and returns "". Unlike the HTTP route, this allows two siblings with the same name.
std::string FakeGraphServer::AddFolder(const std::string& parent, const std::string& display_name, int64_t total) {
  std::lock_guard lock(state_->mu);
  std::string pid;
  if (!parent.empty()) {
    Folder* p = state_->FindLocked(parent);
    if (!p) return "";
    pid = p->id;
  }
  return state_->AddLocked(pid, display_name, "", total);
}

// Compares the exact lower-case name, unlike FindLocked, which ignores case.
std::string FakeGraphServer::WellKnownID(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  for (const auto& f : state_->folders) {
    if (f.well_known == name) return f.id;
  }
  return "";
}

void FakeGraphServer::RemoveFolder(const std::string& id_or_name) {
  std::lock_guard lock(state_->mu);
  Folder* f = state_->FindLocked(id_or_name);
  if (!f) return;
  std::vector<std::string> doomed{f->id};
  // Gathers the whole subtree by letting the list grow while it is walked: removing the
  // conversation history folder starts with its id, then adds its child "Team Chat", whose own
  // children would follow. The size must be read anew on each pass.
  for (size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& g : state_->folders) {
      if (g.parent == doomed[i]) doomed.push_back(g.id);
    }
  }
  std::erase_if(state_->folders,
                [&](const Folder& g) { return std::find(doomed.begin(), doomed.end(), g.id) != doomed.end(); });
}

std::string FakeGraphServer::DisplayName(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  Folder* f = state_->FindLocked(id);
  return f ? f->display : "";
}

std::string FakeGraphServer::ParentOf(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  Folder* f = state_->FindLocked(id);
  return f ? f->parent : "";
}

std::vector<std::string> FakeGraphServer::FindFolders(const std::string& display_name) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& f : state_->folders) {
    if (f.display == display_name) out.push_back(f.id);
  }
  return out;
}

void FakeGraphServer::SetPageSize(int n) {
  std::lock_guard lock(state_->mu);
  state_->page_size = std::max(1, n);
}

std::string FakeGraphServer::AddMessage(Message m) {
  std::lock_guard lock(state_->mu);
  return state_->AddMsgLocked(std::move(m));
}

std::optional<FakeGraphServer::Message> FakeGraphServer::GetMessage(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  Message* m = state_->FindMsgLocked(id);
  if (!m) return std::nullopt;
  return *m;
}

std::vector<std::string> FakeGraphServer::MessageIDs(const std::string& folder) const {
  std::lock_guard lock(state_->mu);
  std::string fid = state_->FolderIDLocked(folder);
  std::vector<const Message*> in;
  for (const auto& m : state_->messages) {
    if (m.folder_id == fid) in.push_back(&m);
  }
  // The same order as the HTTP listing: newest first, ties as added.
  std::stable_sort(in.begin(), in.end(), [](const Message* a, const Message* b) { return a->received > b->received; });
  std::vector<std::string> out;
  for (const auto* m : in) out.push_back(m->id);
  return out;
}

void FakeGraphServer::DeleteMessageNow(const std::string& id) {
  std::lock_guard lock(state_->mu);
  Message* m = state_->FindMsgLocked(id);
  if (!m) return;
  state_->TouchLocked(m->folder_id, id);
  std::erase_if(state_->messages, [&](const Message& x) { return x.id == id; });
}

// Changes nothing if the message or the folder is unknown. Otherwise it logs both folders as the
// HTTP move does, so delta readers see the same result.
void FakeGraphServer::MoveMessageNow(const std::string& id, const std::string& folder) {
  std::lock_guard lock(state_->mu);
  Message* m = state_->FindMsgLocked(id);
  std::string fid = state_->FolderIDLocked(folder);
  if (!m || fid.empty()) return;
  state_->TouchLocked(m->folder_id, id);
  m->folder_id = fid;
  state_->TouchLocked(fid, id);
}

void FakeGraphServer::SetReadNow(const std::string& id, bool read) {
  std::lock_guard lock(state_->mu);
  Message* m = state_->FindMsgLocked(id);
  if (!m) return;
  m->is_read = read;
  state_->TouchLocked(m->folder_id, id);
}

void FakeGraphServer::ExpireDeltaTokens() {
  std::lock_guard lock(state_->mu);
  state_->min_valid_token = state_->seq + 1;
  state_->delta_pages.clear();
}

void FakeGraphServer::SetCalendarHook(Hook hook) {
  std::lock_guard lock(state_->mu);
  state_->calendar_hook = std::move(hook);
}

void FakeGraphServer::SetLinkOrigin(std::string origin) {
  std::lock_guard lock(state_->mu);
  state_->link_origin = std::move(origin);
}

void FakeGraphServer::SetMessagePageSize(int n) {
  std::lock_guard lock(state_->mu);
  state_->message_page_size = std::max(1, n);
}

void FakeGraphServer::SetMe(std::string mail, std::vector<std::string> proxies) {
  std::lock_guard lock(state_->mu);
  state_->me_mail = std::move(mail);
  state_->me_proxies = std::move(proxies);
}

void FakeGraphServer::SetMaxMIMEBody(size_t n) {
  std::lock_guard lock(state_->mu);
  state_->max_mime_body = n;
}

std::vector<FakeGraphServer::SubscriptionRecord> FakeGraphServer::Subscriptions() const {
  std::lock_guard lock(state_->mu);
  return state_->subscriptions;
}

std::vector<std::string> FakeGraphServer::SentIDs() const {
  std::lock_guard lock(state_->mu);
  return state_->sent_ids;
}

// Queues an answer for the next request that matches. The prefix is compared with the target
// without "/v1.0", for example "/me/messages".
void FakeGraphServer::FailNext(const std::string& method, const std::string& path_prefix, Scripted s) {
  std::lock_guard lock(state_->mu);
  state_->scripts.push_back({method, path_prefix, std::move(s)});
}

// Queues by the id of the batch part; several for one id are used in order, one for each
// appearance.
void FakeGraphServer::FailNextSub(const std::string& id, Scripted s) {
  std::lock_guard lock(state_->mu);
  state_->sub_scripts[id].push_back(std::move(s));
}

void FakeGraphServer::OmitNextSub(const std::string& id) {
  std::lock_guard lock(state_->mu);
  ++state_->omit_subs[id];
}

void FakeGraphServer::SetDelay(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->delay = d;
}

std::vector<FakeGraphServer::Recorded> FakeGraphServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Counts recorded top-level requests; the parts of a batch are not counted singly. An empty method
// counts all of them.
size_t FakeGraphServer::Count(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lock(state_->mu);
  return std::count_if(state_->requests.begin(), state_->requests.end(), [&](const Recorded& r) {
    return (method.empty() || r.method == method) && StartsWith(r.target, path_prefix);
  });
}

// Counts reads that resume from an earlier round's delta link. First listings carry no token, and
// continuation pages carry a skip token, so neither is counted.
size_t FakeGraphServer::DeltasFromALink() const {
  std::lock_guard lock(state_->mu);
  return std::count_if(state_->requests.begin(), state_->requests.end(), [](const Recorded& r) {
    return r.method == "GET" && r.target.find("/messages/delta?") != std::string::npos &&
           r.target.find("deltatoken=") != std::string::npos;
  });
}

std::vector<std::vector<std::string>> FakeGraphServer::Batches() const {
  std::lock_guard lock(state_->mu);
  return state_->batches;
}

int FakeGraphServer::MaxInFlight() const {
  std::lock_guard lock(state_->mu);
  return state_->max_in_flight;
}

// Leaves in_flight alone, since requests still running will subtract their weight from it. Queued
// scripts, sent ids and validations are kept too.
void FakeGraphServer::ResetRecords() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
  state_->batches.clear();
  state_->max_in_flight = 0;
}

}  // namespace kestiva::testing
