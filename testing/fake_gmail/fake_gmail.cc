// The loopback Gmail REST API fake; see fake_gmail.h.
#include "testing/fake_gmail/fake_gmail.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/net/http_handler.h"
#include "core/net/http_router.h"
#include "core/net/http_server.h"
#include "testing/fake_gmail/mime_payload.h"

namespace kestiva::testing {

using nlohmann::json;

namespace {

// Keeps one mailbox in memory and serves it two ways: over HTTP as Gmail REST routes, and through
// direct calls by which a test seeds, scripts and inspects it. Both paths work on one shared State
// under its mutex. Store, Relabel and Erase carry out message changes for either path and write
// the history that users.history.list replays. Start wraps each route in Method, which counts the
// call, waits out a delay, checks token and user and plays a scripted failure before the route's
// own body runs. The destructor stops the server.
struct Message {
  std::string raw;
  std::vector<std::string> label_ids;
  std::string thread_id;
  // Id of the last history record that touched this message; Record stamps it and Resource reports
  // it as historyId.
  uint64_t history_id = 0;
  // Milliseconds since the Unix epoch. The after: and before: search terms compare it in whole
  // seconds.
  int64_t internal_date = 0;
  // Derived once from raw by Store; header lookups, searches, payloads and attachments read this
  // copy, so changing raw alone would leave them behind.
  fake_gmail::ParsedMessage parsed;
  std::string resource_override;  // served verbatim by messages.get when set
};

// One change to one message. The kind doubles as the JSON key under which users.history.list files
// the entry, so its spelling is part of the wire format.
struct HistoryRecord {
  uint64_t id = 0;
  std::string kind;  // messagesAdded, messagesDeleted, labelsAdded, labelsRemoved
  std::string message_id;
  // Copied when the change happens, because the message may be erased later and its record must
  // still name the thread.
  std::string thread_id;
  std::vector<std::string> labels;  // the labels added or removed
};

// One row of the sendAs listing. The status goes out as verificationStatus and is left out when
// empty; primary is true just for the account's own address, which Start adds.
struct SendAsEntry {
  std::string address;
  std::string status;
  bool primary = false;
};

// Maps an HTTP code to the status word of Google's error document. Codes without a case fall into
// two groups: 502 gives INTERNAL, 412 gives FAILED_PRECONDITION.
const char* StatusName(int code) {
  switch (code) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 503:
      return "UNAVAILABLE";
    default:
      return code >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
  }
}

void WriteJSON(net::ResponseWriter& w, int status, const json& body) {
  w.SetHeader("Content-Type", "application/json; charset=UTF-8");
  w.SetStatus(status);
  Ignore(w.Write(body.dump()));
}

// Answers {"error": {code, message, status}}, plus an "errors" array when a reason is given. The
// handlers return right after calling it, since a second answer on the same writer would spoil the
// first.
void WriteError(net::ResponseWriter& w, int code, const std::string& reason, const std::string& message) {
  json err = {{"code", code}, {"message", message}, {"status", StatusName(code)}};
  // A scripted failure may carry no reason; the "errors" array is then absent instead of holding a
  // blank one.
  if (!reason.empty()) {
    err["errors"] = json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}});
  }
  WriteJSON(w, code, {{"error", err}});
}

// Start turns each of these into a label whose id and name are both this string and whose type is
// "system"; the patch and delete routes refuse labels of that type.
const char* const kSystemLabels[] = {"INBOX",
                                     "SENT",
                                     "DRAFT",
                                     "TRASH",
                                     "SPAM",
                                     "IMPORTANT",
                                     "STARRED",
                                     "UNREAD",
                                     "CHAT",
                                     "CATEGORY_PERSONAL",
                                     "CATEGORY_SOCIAL",
                                     "CATEGORY_UPDATES",
                                     "CATEGORY_PROMOTIONS",
                                     "CATEGORY_FORUMS"};

}  // namespace

// Shared by the server object and the route handlers through a shared_ptr. The member functions
// take no lock themselves: the caller holds mu, and since std::mutex is not recursive, locking it
// again in here would deadlock.
struct FakeGmailServer::State {
  std::mutex mu;  // guards everything below
  std::string address;
  std::set<std::string> tokens;
  // Overrules token_check but not tokens, which is why AcceptToken takes a token out of this set
  // and RevokeToken puts it in.
  std::set<std::string> revoked;
  // Runs on a request's thread with mu held, so the predicate must not call a locking method of
  // the server object.
  std::function<bool(const std::string&)> token_check;
  std::vector<Label> labels;  // in the order labels.list returns them
  int next_label = 1;
  // Store's ids all have 16 digits from the starting value on, so the map's string order is also
  // the order of arrival.
  std::map<std::string, Message> messages;  // by hexadecimal id
  uint64_t next_message = 0x18c0000000000001ULL;
  // The mailbox's current history id. It moves by one for each recorded message change and also
  // when a label is created, patched or removed; the first change after start gets 1001.
  uint64_t history_id = 1000;
  // Per method, answers still to be played, oldest first; one request uses up one entry.
  std::map<std::string, std::deque<Failure>> failures;
  std::map<std::string, int> calls;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<HistoryRecord> history;
  uint64_t history_floor = 0;                 // start ids below it answer 404
  std::map<std::string, std::string> drafts;  // draft id → message id
  int next_draft = 1;
  std::vector<SendAsEntry> send_as;
  std::string watch_topic;
  bool watching = false;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> last_params;
  std::map<std::string, std::string> last_body;
  std::vector<FakeGmailServer::Listing> listings;
  bool loose_msgid = false;
  // In flight per method and the most seen at once; guarded by flight_mu
  // because a delayed request waits outside mu.
  std::mutex flight_mu;
  // The first map goes up and down with running requests; the second holds its high-water mark
  // until ResetCalls.
  std::map<std::string, int> in_flight, max_in_flight;

  // The pointer leads into the labels vector, so adding or erasing a label makes it invalid. Null
  // means there is no such label.
  Label* FindLabel(const std::string& id) {
    for (auto& l : labels) {
      if (l.id == id) return &l;
    }
    return nullptr;
  }
  // Gmail refuses a user label named like a system label in any case, and
  // two labels of the same name.
  bool NameTaken(const std::string& name, const std::string& except_id) const {
    for (const auto& l : labels) {
      // Skips the label being renamed, so that giving it its present name again is no conflict.
      if (l.id == except_id) continue;
      bool same = l.type == "system" ? EqualFold(l.name, name) : l.name == name;
      if (same) return true;
    }
    return false;
  }
  static bool EqualFold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      // The cast matters for bytes above 127: std::tolower is undefined for negative values, which
      // a plain char can hold.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }

  // ---- Messages.
  std::string HeaderOf(const Message& m, const std::string& name) const {
    // The first header of that name wins when a message repeats it; names compare without regard
    // to case.
    for (const auto& [n, v] : m.parsed.headers) {
      if (EqualFold(n, name)) return v;
    }
    return "";
  }
  // Reduces a message id to its bare form so that ids from headers and from searches compare
  // equal: " <a@b> " becomes "a@b". Text of nothing but blanks becomes empty.
  static std::string Bare(std::string id) {
    size_t b = id.find_first_not_of(" \t");
    size_t e = id.find_last_not_of(" \t");
    id = b == std::string::npos ? std::string() : id.substr(b, e - b + 1);
    if (!id.empty() && id.front() == '<') id.erase(0, 1);
    if (!id.empty() && id.back() == '>') id.pop_back();
    return id;
  }
  bool HasLabel(const Message& m, const std::string& label) const {
    return std::find(m.label_ids.begin(), m.label_ids.end(), label) != m.label_ids.end();
  }
  // Appends one history record under the next id. The message must be in the map at this point, or
  // the record gets no thread id: Store therefore calls this after inserting and Erase before
  // removing.
  void Record(const std::string& kind, const std::string& id, std::vector<std::string> labels = {}) {
    HistoryRecord r;
    // Incremented before use, so the newest record's id equals history_id, and a client that
    // starts from the reported historyId sees just what follows.
    r.id = ++history_id;
    r.kind = kind;
    r.message_id = id;
    auto it = messages.find(id);
    if (it != messages.end()) {
      r.thread_id = it->second.thread_id;
      it->second.history_id = r.id;
    }
    r.labels = std::move(labels);
    history.push_back(std::move(r));
  }
  // Stores a message; a reply joins the conversation of the message it
  // names in In-Reply-To or References, unless thread_id says otherwise.
  std::string Store(std::string raw, std::vector<std::string> label_ids, int64_t internal_date,
                    std::string thread_id = "") {
    char hex[24];
    // Ids count up from next_message: the first is "18c0000000000001", the second
    // "18c0000000000002". Sixteen digits and the terminator fit the buffer.
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(next_message++));
    Message m;
    m.raw = std::move(raw);
    m.label_ids = std::move(label_ids);
    // Zero or a negative date means "now"; the send, insert and draft paths pass 0.
    m.internal_date = internal_date > 0 ? internal_date : NowMillis();
    // Must come before the thread lookup below, which reads the headers from the parsed form.
    m.parsed = fake_gmail::ParseMIME(m.raw, hex);
    // A given thread id counts only if some stored message already belongs to it. An unknown one
    // is dropped and the headers decide, as if none had been given.
    if (thread_id.empty() || !ThreadExists(thread_id)) {
      // Without a known parent the message starts its own thread, named after its own id.
      thread_id = hex;
      std::vector<std::string> parents;
      std::string irt = Bare(HeaderOf(m, "In-Reply-To"));
      // Empty ids are kept out of the candidates, since one would match a stored message whose
      // Message-ID is empty too.
      if (!irt.empty()) parents.push_back(irt);
      std::string refs = HeaderOf(m, "References");
      size_t i = 0;
      // Splits References at blanks: "<a@x> <b@x>" yields a@x, then b@x. A run of blanks yields
      // empty pieces, which are skipped.
      while (i < refs.size()) {
        size_t j = refs.find_first_of(" \t", i);
        std::string r = Bare(refs.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (!r.empty()) parents.push_back(r);
        if (j == std::string::npos) break;
        i = j + 1;
      }
      // In-Reply-To is tried first, then References from left to right. The first candidate found
      // among the stored messages sets the thread, even if a later one belongs to another.
      for (const auto& p : parents) {
        for (const auto& [id, other] : messages) {
          if (EqualFold(Bare(HeaderOf(other, "Message-ID")), p)) {
            thread_id = other.thread_id;
            break;
          }
        }
        // A thread id that differs from the new message's own id means a parent was found; the
        // inner break leaves just the inner loop.
        if (thread_id != hex) break;
      }
    }
    m.thread_id = thread_id;
    // Inserted after the parent search, so a message that names itself cannot match itself, and
    // before Record, which needs the entry to read its thread and stamp its history id.
    messages[hex] = std::move(m);
    Record("messagesAdded", hex);
    return hex;
  }
  bool ThreadExists(const std::string& thread_id) const {
    for (const auto& [id, m] : messages) {
      if (m.thread_id == thread_id) return true;
    }
    return false;
  }
  void Erase(const std::string& id) {
    // Recorded first, while the message can still supply its thread id.
    Record("messagesDeleted", id);
    messages.erase(id);
    // Drops a draft whose message is gone, so that drafts.list does not name a missing message.
    std::erase_if(drafts, [&](const auto& d) { return d.second == id; });
  }
  // Applies a label change; records what really changed.
  void Relabel(const std::string& id, const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    // The message must exist: operator[] would otherwise create an empty one. Callers check with
    // count first.
    Message& m = messages[id];
    std::vector<std::string> added, removed;
    for (const auto& l : add) {
      // A label already present is skipped, which also absorbs duplicates within the add list; a
      // repeated request thus adds no history.
      if (!HasLabel(m, l)) {
        m.label_ids.push_back(l);
        added.push_back(l);
      }
    }
    // Removals run after additions, so a label named in both lists ends up absent.
    for (const auto& l : remove) {
      if (HasLabel(m, l)) {
        std::erase(m.label_ids, l);
        removed.push_back(l);
      }
    }
    // Additions and removals are separate records with separate ids. At history id 1005, a change
    // that adds STARRED and removes UNREAD writes 1006 and 1007, and the message keeps 1007.
    if (!added.empty()) Record("labelsAdded", id, added);
    if (!removed.empty()) Record("labelsRemoved", id, removed);
  }
  static int64_t NowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  json Resource(const std::string& id, const Message& m, const std::string& format,
                const std::vector<std::string>& wanted_headers) const {
    // The 64-bit values historyId and internalDate go out as decimal strings, as Google's JSON
    // writes them, while sizeEstimate is a number. These fields are common to the four formats.
    json j = {{"id", id},
              {"threadId", m.thread_id},
              {"labelIds", m.label_ids},
              {"snippet", m.parsed.snippet},
              {"historyId", std::to_string(m.history_id)},
              {"internalDate", std::to_string(m.internal_date)},
              {"sizeEstimate", m.raw.size()}};
    if (format == "raw") {
      j["raw"] = fake_gmail::EncodeB64URL(m.raw);
    } else if (format == "metadata") {
      json headers = json::array();
      for (const auto& [n, v] : m.parsed.headers) {
        // No requested names means keep all headers; otherwise a header stays when its name equals
        // one of them in any case.
        bool keep = wanted_headers.empty();
        for (const auto& w : wanted_headers) keep = keep || EqualFold(w, n);
        if (keep) headers.push_back({{"name", n}, {"value", v}});
      }
      j["payload"] = {{"partId", ""},
                      {"mimeType", m.parsed.payload.value("mimeType", "text/plain")},
                      {"filename", ""},
                      {"headers", headers},
                      {"body", {{"size", 0}}}};
    } else if (format != "minimal") {
      // Reached by "full" and by any format string not handled above; "minimal" adds nothing to
      // the common fields.
      j["payload"] = m.parsed.payload;
    }
    return j;
  }
  // One term of a search query against one message.
  bool TermMatches(const Message& m, std::string term) const {
    bool negate = false;
    // A lone "-" is left as text to search for; with more behind it, the dash turns the result
    // around at the end.
    if (term.size() > 1 && term[0] == '-') {
      negate = true;
      term.erase(0, 1);
    }
    auto unquote = [](std::string v) {
      std::string out;
      for (char c : v) {
        if (c != '"') out += c;
      }
      return out;
    };
    auto lower = [](std::string v) {
      for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return v;
    };
    auto contains = [&](const std::string& hay, const std::string& needle) {
      return lower(hay).find(lower(needle)) != std::string::npos;
    };
    bool hit;
    size_t colon = term.find(':');
    // The operator is compared in lower case, so "FROM:" works like "from:". A term without a
    // colon has no operator.
    std::string op = colon == std::string::npos ? "" : lower(term.substr(0, colon));
    std::string value = colon == std::string::npos ? unquote(term) : unquote(term.substr(colon + 1));
    if (op == "after" || op == "before") {
      int64_t secs = std::strtoll(value.c_str(), nullptr, 10);
      // Both take epoch seconds. "after" includes the given second and "before" excludes it: a
      // message at 1700000000999 ms counts as 1700000000, so after:1700000000 finds it and
      // before:1700000000 does not.
      hit = op == "after" ? m.internal_date / 1000 >= secs : m.internal_date / 1000 < secs;
    } else if (op == "rfc822msgid") {
      std::string have = Bare(HeaderOf(m, "Message-ID"));
      // Loose mode accepts a part of the id, with a guard against an empty value, which would be
      // found in any id; strict mode wants the whole id, ignoring case.
      hit = loose_msgid ? !value.empty() && lower(have).find(lower(Bare(value))) != std::string::npos
                        : EqualFold(have, Bare(value));
    } else if (op == "has" && value == "attachment") {
      // Judged by the attachments ParseMIME collected, not by any label or header.
      hit = !m.parsed.attachments.empty();
    } else if (op == "from" || op == "to" || op == "cc" || op == "bcc" || op == "subject") {
      std::string name = op == "subject" ? "Subject"
                         : op == "from"  ? "From"
                         : op == "to"    ? "To"
                         : op == "cc"    ? "Cc"
                                         : "Bcc";
      hit = contains(HeaderOf(m, name), value);
    } else if (op == "is") {
      // An unknown value such as is:foo matches no message, so its negated form -is:foo matches
      // them all.
      hit = value == "read"      ? !HasLabel(m, "UNREAD")
            : value == "unread"  ? HasLabel(m, "UNREAD")
            : value == "starred" ? HasLabel(m, "STARRED")
                                 : false;
    } else {
      // Plain words, and terms whose operator is not known here, are looked up in the raw source,
      // headers included and still encoded. For an unknown operator the whole term is the needle,
      // so "foo:bar" looks for that literal text.
      hit = contains(m.raw, colon == std::string::npos ? value : term);
    }
    // Inverts the hit for a negated term: hit and negate must differ for the term to hold.
    return hit != negate;
  }
  // Terms are separated by blanks outside double quotes; "a OR b" is one
  // clause that either term satisfies; all clauses must hold.
  bool QueryMatches(const Message& m, const std::string& q) const {
    std::vector<std::string> tokens;
    std::string cur;
    bool quoted = false;
    for (char c : q) {
      // The quotes stay in the token and just switch splitting off; TermMatches strips them. Thus
      // subject:"big plan" remains one token.
      if (c == '"') quoted = !quoted;
      if ((c == ' ' || c == '\t') && !quoted) {
        if (!cur.empty()) tokens.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is cleared before the next token is
        // built.
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) tokens.push_back(std::move(cur));
    std::vector<std::vector<std::string>> clauses;
    for (size_t i = 0; i < tokens.size(); ++i) {
      // OR joins the following token to the clause before it: from:ann OR from:bob is:unread gives
      // the clauses [from:ann, from:bob] and [is:unread]. An OR at the start or end of the query
      // has nothing to join and is searched as a word.
      if (tokens[i] == "OR" && !clauses.empty() && i + 1 < tokens.size()) {
        clauses.back().push_back(tokens[++i]);
      } else {
        clauses.push_back({tokens[i]});
      }
    }
    // An empty query has no clauses and so accepts every message.
    for (const auto& clause : clauses) {
      bool any = false;
      for (const auto& t : clause) any = any || TermMatches(m, t);
      if (!any) return false;
    }
    return true;
  }
  json LabelJSON(const Label& l, bool with_counts) const {
    json j = {{"id", l.id}, {"name", l.name}, {"type", l.type}};
    if (l.type == "user") {
      j["messageListVisibility"] = "show";
      j["labelListVisibility"] = "labelShow";
    }
    // Counting walks the whole mailbox; users.labels.get asks for it, while the listing and the
    // create and patch answers do without.
    if (with_counts) {
      int64_t total = 0, unread = 0;
      // Sets count each thread once. With two INBOX messages in one thread, one of them unread,
      // INBOX reports 2 messages, 1 unread, 1 thread and 1 unread thread.
      std::set<std::string> threads, unread_threads;
      for (const auto& [id, m] : messages) {
        bool has = false, is_unread = false;
        for (const auto& lid : m.label_ids) {
          has = has || lid == l.id;
          is_unread = is_unread || lid == "UNREAD";
        }
        if (!has) continue;
        ++total;
        threads.insert(m.thread_id);
        if (is_unread) {
          ++unread;
          unread_threads.insert(m.thread_id);
        }
      }
      j["messagesTotal"] = total;
      j["messagesUnread"] = unread;
      j["threadsTotal"] = threads.size();
      j["threadsUnread"] = unread_threads.size();
    }
    return j;
  }
};

namespace {

using State = FakeGmailServer::State;
using Body = std::function<void(State& st, net::ServerRequest& r, net::ResponseWriter& w)>;

// Counts the call, checks the user and the token, plays a scripted failure,
// then runs `body` under the state's lock.
net::Handler Method(const std::shared_ptr<State>& st, std::string name, Body body) {
  // The handler holds its own shared_ptr to the state, so the state lives at least as long as the
  // handler does.
  return [st, name = std::move(name), body = std::move(body)](net::ServerRequest& r, net::ResponseWriter& w) {
    {
      // Counted before the delay and before taking mu, so requests that sleep or queue for the
      // lock count as in flight.
      std::lock_guard flight(st->flight_mu);
      int now = ++st->in_flight[name];
      st->max_in_flight[name] = std::max(st->max_in_flight[name], now);
    }
    // Lowers the count on every way out of the handler. It is declared before the lock on mu
    // below, so that lock is released first and the two mutexes are not held together.
    struct Landed {
      State* st;
      const std::string& name;
      ~Landed() {
        std::lock_guard flight(st->flight_mu);
        --st->in_flight[name];
      }
    } landed{st.get(), name};
    std::chrono::milliseconds delay{0};
    {
      // Held just long enough to copy the delay. Sleeping under mu would make requests wait in
      // line instead of overlapping.
      std::lock_guard lock(st->mu);
      auto d = st->delays.find(name);
      if (d != st->delays.end()) delay = d->second;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // From here to the end requests run one at a time, so a route body sees and changes the
    // mailbox as one step.
    std::lock_guard lock(st->mu);
    // The call, its parameters and its body are noted before any check, so a request refused below
    // still shows up in Calls, LastParams and LastBody.
    ++st->calls[name];
    st->last_params[name] = r.query.pairs();
    st->last_body[name] = r.body;
    std::string user = r.PathValue("user");
    std::string auth = r.headers.Get("Authorization");
    const std::string prefix = "Bearer ";
    bool authorised = false;
    // The header must be longer than the prefix, so "Bearer " with no token behind it is refused.
    if (auth.size() > prefix.size() && auth.compare(0, prefix.size(), prefix) == 0) {
      std::string token = auth.substr(prefix.size());
      authorised =
          st->tokens.count(token) > 0 || (st->token_check && !st->revoked.count(token) && st->token_check(token));
    }
    // Comes before the scripted failures: a request with a bad token does not use one up.
    if (!authorised) {
      w.SetHeader("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
      return WriteError(w, 401, "authError", "Request had invalid authentication credentials.");
    }
    // The path may name the user as "me" or by the account's own address; the comparison is exact.
    if (user != "me" && user != st->address) {
      return WriteError(w, 403, "forbidden", "Delegation denied for " + st->address);
    }
    auto it = st->failures.find(name);
    if (it != st->failures.end() && !it->second.empty()) {
      FakeGmailServer::Failure f = std::move(it->second.front());
      // Removed before answering, so the next request gets the next scripted failure or the normal
      // answer. The route body is skipped, which leaves the mailbox as it was.
      it->second.pop_front();
      if (!f.retry_after.empty()) w.SetHeader("Retry-After", f.retry_after);
      return WriteError(w, f.status, f.reason, f.message);
    }
    body(*st, r, w);
  };
}

// The request's JSON body, or a 400 answered.
bool ReadBody(net::ServerRequest& r, net::ResponseWriter& w, json* out) {
  *out = json::parse(r.body, nullptr, false);
  // The parse call above has exceptions turned off, so malformed text arrives as a discarded
  // value. Valid JSON that is not an object, such as an array, is refused too.
  if (out->is_discarded() || !out->is_object()) {
    WriteError(w, 400, "parseError", "Invalid JSON payload received.");
    return false;
  }
  return true;
}

// Gives an empty string for a missing key as well as for a value of another type, so callers need
// one check for both.
std::string StringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text that is missing, not a number, zero or negative gives the default; larger values are
// capped, so "2000" becomes 500.
int PageSize(const std::string& text, int dflt) {
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v <= 0) return dflt;
  return static_cast<int>(std::min<long>(v, 500));
}

// The "raw" field of a body, decoded; a 400 answered when it is missing or
// not base64url.
bool ReadRaw(const json& body, net::ResponseWriter& w, std::string* raw) {
  std::string text = StringField(body, "raw");
  if (text.empty() || !fake_gmail::DecodeB64URL(text, raw)) {
    // Echoes at most the first 40 characters, so a large bad message is not sent back whole.
    WriteError(w, 400, "invalidArgument", "Invalid value for ByteString: " + text.substr(0, 40));
    return false;
  }
  return true;
}

// addLabelIds and removeLabelIds; every label must exist, and SENT and
// DRAFT cannot be changed by hand.
bool ReadLabelLists(State& st, const json& body, net::ResponseWriter& w, std::vector<std::string>* add,
                    std::vector<std::string>* remove) {
  // A missing list counts as empty. On false the 400 is already written and the output lists may
  // be half filled, so callers return without using them.
  for (auto [key, out] : {std::pair{"addLabelIds", add}, std::pair{"removeLabelIds", remove}}) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) continue;
    for (const auto& l : *it) {
      if (!l.is_string()) continue;
      std::string id = l.get<std::string>();
      // The lists are checked before a caller changes a message, so one bad label leaves all
      // messages untouched.
      if (!st.FindLabel(id) || id == "SENT" || id == "DRAFT") {
        WriteError(w, 400, "invalidArgument", "Invalid label: " + id);
        return false;
      }
      out->push_back(id);
    }
  }
  return true;
}

}  // namespace

// Builds the state, registers the routes and starts listening. On failure the half-built object is
// destroyed with no server in it, which the destructor allows for.
Result<std::unique_ptr<FakeGmailServer>> FakeGmailServer::Start(std::string address, std::string host) {
  std::unique_ptr<FakeGmailServer> s(new FakeGmailServer());
  s->address_ = address;
  s->host_ = std::move(host);
  s->state_ = std::make_shared<State>();
  // The routes capture this shared state and not the server object.
  auto st = s->state_;
  st->address = std::move(address);
  for (const char* id : kSystemLabels) st->labels.push_back(Label{id, id, "system"});
  st->send_as.push_back({st->address, "", true});

  net::Router router;
  router.Handle("GET /gmail/v1/users/{user}/profile",
                Method(st, "users.getProfile", [](State& st, net::ServerRequest&, net::ResponseWriter& w) {
                  // A thread has no entry of its own; it is counted through the distinct thread
                  // ids of the messages.
                  std::set<std::string> threads;
                  for (const auto& [id, m] : st.messages) threads.insert(m.thread_id);
                  WriteJSON(w, 200,
                            {{"emailAddress", st.address},
                             {"messagesTotal", st.messages.size()},
                             {"threadsTotal", threads.size()},
                             {"historyId", std::to_string(st.history_id)}});
                }));
  router.Handle("GET /gmail/v1/users/{user}/labels",
                Method(st, "users.labels.list", [](State& st, net::ServerRequest&, net::ResponseWriter& w) {
                  json list = json::array();
                  for (const auto& l : st.labels) list.push_back(st.LabelJSON(l, false));
                  WriteJSON(w, 200, {{"labels", list}});
                }));
  router.Handle("GET /gmail/v1/users/{user}/labels/{id}",
                Method(st, "users.labels.get", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  const Label* l = st.FindLabel(r.PathValue("id"));
                  if (!l) return WriteError(w, 404, "notFound", "Requested entity was not found.");
                  WriteJSON(w, 200, st.LabelJSON(*l, true));
                }));
  router.Handle("POST /gmail/v1/users/{user}/labels",
                Method(st, "users.labels.create", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  json body;
                  if (!ReadBody(r, w, &body)) return;
                  std::string name = StringField(body, "name");
                  if (name.empty()) return WriteError(w, 400, "invalidArgument", "Invalid label name");
                  if (st.NameTaken(name, "")) {
                    return WriteError(w, 409, "duplicate", "Label name exists or conflicts");
                  }
                  // The number comes from a counter shared with AddUserLabel and is not reused
                  // after a deletion, so an old id cannot come to mean a new label.
                  Label l{"Label_" + std::to_string(st.next_label++), name, "user"};
                  st.labels.push_back(l);
                  // Label changes move the mailbox's history id but write no record: history.list
                  // then reports a higher historyId with no entry for the step.
                  ++st.history_id;
                  WriteJSON(w, 200, st.LabelJSON(l, false));
                }));
  router.Handle("PATCH /gmail/v1/users/{user}/labels/{id}",
                Method(st, "users.labels.patch", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  json body;
                  if (!ReadBody(r, w, &body)) return;
                  Label* l = st.FindLabel(r.PathValue("id"));
                  if (!l) return WriteError(w, 404, "notFound", "Requested entity was not found.");
                  if (l->type == "system") return WriteError(w, 400, "invalidArgument", "Invalid label: " + l->id);
                  std::string name = StringField(body, "name");
                  // A body without a name leaves the label as it is; the answer is still 200 and
                  // the history id moves.
                  if (!name.empty()) {
                    if (st.NameTaken(name, l->id)) {
                      return WriteError(w, 409, "duplicate", "Label name exists or conflicts");
                    }
                    l->name = name;
                  }
                  ++st.history_id;
                  WriteJSON(w, 200, st.LabelJSON(*l, false));
                }));
  router.Handle("DELETE /gmail/v1/users/{user}/labels/{id}",
                Method(st, "users.labels.delete", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  Label* l = st.FindLabel(r.PathValue("id"));
                  if (!l) return WriteError(w, 404, "notFound", "Requested entity was not found.");
                  if (l->type == "system") return WriteError(w, 400, "invalidArgument", "Invalid label: " + l->id);
                  // Copied because l points into the vector that the next line erases from.
                  std::string id = l->id;
                  std::erase_if(st.labels, [&](const Label& x) { return x.id == id; });
                  // Takes the label off the messages too, with no labelsRemoved record and no
                  // change to their own history ids.
                  for (auto& [mid, m] : st.messages) std::erase(m.label_ids, id);
                  ++st.history_id;
                  w.SetStatus(204);
                }));

  // ---- Messages.
  router.Handle("GET /gmail/v1/users/{user}/messages",
                Method(st, "users.messages.list", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  std::string q = r.query.Get("q");
                  std::vector<std::string> labels = r.query.Values("labelIds");
                  std::string named;
                  for (const auto& l : labels) named += (named.empty() ? "" : ",") + l;
                  // Notes what was asked before searching, for Listings and Queries; several
                  // labels are joined in request order, as in "INBOX,UNREAD".
                  st.listings.push_back({std::move(named), q});
                  bool spam_trash = r.query.Get("includeSpamTrash") == "true";
                  int max = PageSize(r.query.Get("maxResults"), 100);
                  // The page token is a decimal offset into the hits, which are worked out anew
                  // for each request. A mailbox that changes between two pages therefore shifts
                  // what the next page shows.
                  size_t offset = static_cast<size_t>(std::strtoull(r.query.Get("pageToken").c_str(), nullptr, 10));
                  std::vector<std::string> hits;
                  for (auto it = st.messages.rbegin(); it != st.messages.rend(); ++it) {
                    const Message& m = it->second;
                    if (!spam_trash && (st.HasLabel(m, "SPAM") || st.HasLabel(m, "TRASH"))) continue;
                    bool all = true;
                    // A message must carry every requested label; with none requested, all pass.
                    for (const auto& l : labels) all = all && st.HasLabel(m, l);
                    if (!all || !st.QueryMatches(m, q)) continue;
                    hits.push_back(it->first);
                  }
                  // Hex ids of one length sort like their values, newest last.
                  std::sort(hits.begin(), hits.end(), [](const std::string& a, const std::string& b) {
                    return a.size() != b.size() ? a.size() > b.size() : a > b;
                  });
                  // The estimate is the exact number of hits over all pages, not the size of this
                  // page.
                  json out = {{"resultSizeEstimate", hits.size()}};
                  json list = json::array();
                  for (size_t i = offset; i < hits.size() && list.size() < static_cast<size_t>(max); ++i) {
                    list.push_back({{"id", hits[i]}, {"threadId", st.messages[hits[i]].thread_id}});
                  }
                  if (!list.empty()) out["messages"] = list;
                  // With 250 hits and pages of 100, the tokens are "100" and "200", and the last
                  // page of 50 has none. An offset past the end gives an empty page without a
                  // token.
                  if (offset + list.size() < hits.size()) out["nextPageToken"] = std::to_string(offset + list.size());
                  WriteJSON(w, 200, out);
                }));
  router.Handle("GET /gmail/v1/users/{user}/messages/{id}",
                Method(st, "users.messages.get", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  auto it = st.messages.find(r.PathValue("id"));
                  if (it == st.messages.end()) return WriteError(w, 404, "notFound", "Requested entity was not found.");
                  // A resource set by the test goes out byte for byte, ahead of the format check,
                  // so the requested format has no effect on it.
                  if (!it->second.resource_override.empty()) {
                    w.SetHeader("Content-Type", "application/json; charset=UTF-8");
                    w.SetStatus(200);
                    Ignore(w.Write(it->second.resource_override));
                    return;
                  }
                  std::string format = r.query.Has("format") ? r.query.Get("format") : "full";
                  if (format != "full" && format != "metadata" && format != "minimal" && format != "raw") {
                    return WriteError(w, 400, "invalidArgument", "Invalid value for format: " + format);
                  }
                  WriteJSON(w, 200, st.Resource(it->first, it->second, format, r.query.Values("metadataHeaders")));
                }));
  router.Handle(
      "GET /gmail/v1/users/{user}/messages/{id}/attachments/{aid}",
      Method(st, "users.messages.attachments.get", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
        auto it = st.messages.find(r.PathValue("id"));
        if (it == st.messages.end()) return WriteError(w, 404, "notFound", "Requested entity was not found.");
        auto a = it->second.parsed.attachments.find(r.PathValue("aid"));
        // Attachment ids hold within their message: they are looked up in the map ParseMIME filled
        // for it. An unknown one answers 400, whereas an unknown message answers 404.
        if (a == it->second.parsed.attachments.end()) {
          return WriteError(w, 400, "invalidArgument", "Invalid attachment token");
        }
        // The size is that of the decoded bytes, not of the longer base64url text sent as data.
        WriteJSON(w, 200, {{"size", a->second.size()}, {"data", fake_gmail::EncodeB64URL(a->second)}});
      }));
  router.Handle("POST /gmail/v1/users/{user}/messages/{id}/modify",
                Method(st, "users.messages.modify", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  json body;
                  if (!ReadBody(r, w, &body)) return;
                  std::string id = r.PathValue("id");
                  if (!st.messages.count(id)) return WriteError(w, 404, "notFound", "Requested entity was not found.");
                  std::vector<std::string> add, remove;
                  // Both lists are validated in full before Relabel runs, so a refused request
                  // changes nothing.
                  if (!ReadLabelLists(st, body, w, &add, &remove)) return;
                  st.Relabel(id, add, remove);
                  const Message& m = st.messages[id];
                  WriteJSON(w, 200, {{"id", id}, {"threadId", m.thread_id}, {"labelIds", m.label_ids}});
                }));
  router.Handle("POST /gmail/v1/users/{user}/messages/batchModify",
                Method(st, "users.messages.batchModify", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  json body;
                  if (!ReadBody(r, w, &body)) return;
                  auto ids = body.find("ids");
                  if (ids == body.end() || !ids->is_array() || ids->empty()) {
                    return WriteError(w, 400, "invalidArgument", "No message ids specified");
                  }
                  if (ids->size() > 1000) return WriteError(w, 400, "invalidArgument", "Too many ids");
                  std::vector<std::string> add, remove;
                  if (!ReadLabelLists(st, body, w, &add, &remove)) return;
                  for (const auto& id : *ids) {
                    // Unknown ids and entries that are not strings are passed over; the request
                    // still succeeds with 204.
                    if (id.is_string() && st.messages.count(id.get<std::string>())) {
                      st.Relabel(id.get<std::string>(), add, remove);
                    }
                  }
                  w.SetStatus(204);
                }));
  router.Handle("POST /gmail/v1/users/{user}/messages/{id}/trash",
                Method(st, "users.messages.trash", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  std::string id = r.PathValue("id");
                  if (!st.messages.count(id)) return WriteError(w, 404, "notFound", "Requested entity was not found.");
                  // Adds TRASH and leaves the other labels alone. For a message already in the
                  // trash nothing is recorded.
                  st.Relabel(id, {"TRASH"}, {});
                  const Message& m = st.messages[id];
                  WriteJSON(w, 200, {{"id", id}, {"threadId", m.thread_id}, {"labelIds", m.label_ids}});
                }));
  router.Handle("POST /gmail/v1/users/{user}/messages/send",
                Method(st, "users.messages.send", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  json body;
                  std::string raw;
                  if (!ReadBody(r, w, &body) || !ReadRaw(body, w, &raw)) return;
                  // The threadId of the body is a wish: Store follows it when that thread exists
                  // and otherwise goes by the reply headers. The answer carries the thread
                  // actually chosen.
                  std::string id = st.Store(std::move(raw), {"SENT"}, 0, StringField(body, "threadId"));
                  const Message& m = st.messages[id];
                  WriteJSON(w, 200, {{"id", id}, {"threadId", m.thread_id}, {"labelIds", m.label_ids}});
                }));
  router.Handle("POST /gmail/v1/users/{user}/messages",
                Method(st, "users.messages.insert", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  json body;
                  std::string raw;
                  if (!ReadBody(r, w, &body) || !ReadRaw(body, w, &raw)) return;
                  std::vector<std::string> labels;
                  if (auto l = body.find("labelIds"); l != body.end() && l->is_array()) {
                    for (const auto& x : *l) {
                      // Entries that are not strings are dropped, and the labels are stored as
                      // given.
                      if (x.is_string()) labels.push_back(x.get<std::string>());
                    }
                  }
                  std::string id = st.Store(std::move(raw), labels, 0);
                  const Message& m = st.messages[id];
                  WriteJSON(w, 200, {{"id", id}, {"threadId", m.thread_id}, {"labelIds", m.label_ids}});
                }));

  // ---- Drafts.
  router.Handle(
      "POST /gmail/v1/users/{user}/drafts",
      Method(st, "users.drafts.create", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
        json body;
        if (!ReadBody(r, w, &body)) return;
        auto msg = body.find("message");
        std::string raw;
        if (msg == body.end() || !msg->is_object() || !ReadRaw(*msg, w, &raw)) {
          // ReadRaw has already answered a bad "raw" with its own 400, so this one is written just
          // when the message object itself is missing; each case gets a single answer.
          if (msg == body.end() || !msg->is_object()) {
            WriteError(w, 400, "invalidArgument", "Missing draft message");
          }
          return;
        }
        std::string mid = st.Store(std::move(raw), {"DRAFT"}, 0);
        std::string did = "r" + std::to_string(st.next_draft++);
        st.drafts[did] = mid;
        WriteJSON(
            w, 200,
            {{"id", did},
             {"message",
              {{"id", mid}, {"threadId", st.messages[mid].thread_id}, {"labelIds", st.messages[mid].label_ids}}}});
      }));
  router.Handle("GET /gmail/v1/users/{user}/drafts",
                Method(st, "users.drafts.list", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  int max = PageSize(r.query.Get("maxResults"), 100);
                  size_t offset = static_cast<size_t>(std::strtoull(r.query.Get("pageToken").c_str(), nullptr, 10));
                  json list = json::array();
                  size_t i = 0;
                  // The map orders draft ids as strings, so "r10" comes before "r2". The page
                  // token is an offset into that order.
                  for (const auto& [did, mid] : st.drafts) {
                    if (i++ < offset) continue;
                    if (list.size() >= static_cast<size_t>(max)) break;
                    list.push_back({{"id", did}, {"message", {{"id", mid}, {"threadId", st.messages[mid].thread_id}}}});
                  }
                  json out = {{"resultSizeEstimate", st.drafts.size()}};
                  if (!list.empty()) out["drafts"] = list;
                  if (offset + list.size() < st.drafts.size())
                    out["nextPageToken"] = std::to_string(offset + list.size());
                  WriteJSON(w, 200, out);
                }));
  router.Handle("DELETE /gmail/v1/users/{user}/drafts/{id}",
                Method(st, "users.drafts.delete", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  auto it = st.drafts.find(r.PathValue("id"));
                  if (it == st.drafts.end()) return WriteError(w, 404, "notFound", "Requested entity was not found.");
                  // Copied before Erase, which drops the draft's map entry and would leave a
                  // reference into it dangling.
                  std::string mid = it->second;
                  // Deleting a draft deletes its message as well, recorded as messagesDeleted.
                  st.Erase(mid);
                  w.SetStatus(204);
                }));

  // ---- Threads, history, settings, push.
  router.Handle("GET /gmail/v1/users/{user}/threads/{id}",
                Method(st, "users.threads.get", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
                  std::string tid = r.PathValue("id");
                  std::string format = r.query.Has("format") ? r.query.Get("format") : "full";
                  json msgs = json::array();
                  // Walks in id order, so the messages of the thread come out oldest first.
                  for (const auto& [id, m] : st.messages) {
                    if (m.thread_id == tid)
                      msgs.push_back(st.Resource(id, m, format, r.query.Values("metadataHeaders")));
                  }
                  // A thread exists through its messages, so an unknown id and a thread whose last
                  // message was deleted look the same.
                  if (msgs.empty()) return WriteError(w, 404, "notFound", "Requested entity was not found.");
                  WriteJSON(w, 200, {{"id", tid}, {"historyId", std::to_string(st.history_id)}, {"messages", msgs}});
                }));
  router.Handle(
      "GET /gmail/v1/users/{user}/history",
      Method(st, "users.history.list", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
        std::string start_text = r.query.Get("startHistoryId");
        if (start_text.empty()) return WriteError(w, 400, "invalidArgument", "Missing startHistoryId");
        uint64_t start = std::strtoull(start_text.c_str(), nullptr, 10);
        // The floor itself is still accepted. After ExpireHistory(1005), a start of 1004 answers
        // 404, while 1005 returns the records from 1006 on.
        if (start < st.history_floor) {
          return WriteError(w, 404, "notFound", "Requested entity was not found.");
        }
        int max = PageSize(r.query.Get("maxResults"), 100);
        size_t offset = static_cast<size_t>(std::strtoull(r.query.Get("pageToken").c_str(), nullptr, 10));
        // Pointers into st.history; they stay valid because mu is held and nothing here adds or
        // removes records.
        std::vector<const HistoryRecord*> recs;
        for (const auto& h : st.history) {
          // The start id is exclusive: it names the last change the client already knows.
          if (h.id > start) recs.push_back(&h);
        }
        json list = json::array();
        for (size_t i = offset; i < recs.size() && list.size() < static_cast<size_t>(max); ++i) {
          const HistoryRecord& h = *recs[i];
          json msg = {{"id", h.message_id}, {"threadId", h.thread_id}};
          json entry = {{"message", msg}};
          // Present for label changes and holding just the labels that were added or removed, not
          // the message's full set.
          if (!h.labels.empty()) entry["labelIds"] = h.labels;
          list.push_back(
              {{"id", std::to_string(h.id)}, {"messages", json::array({msg})}, {h.kind, json::array({entry})}});
        }
        // The mailbox's current id even on an early page, where the records listed may stop well
        // short of it.
        json out = {{"historyId", std::to_string(st.history_id)}};
        if (!list.empty()) out["history"] = list;
        if (offset + list.size() < recs.size()) out["nextPageToken"] = std::to_string(offset + list.size());
        WriteJSON(w, 200, out);
      }));
  router.Handle("GET /gmail/v1/users/{user}/settings/sendAs",
                Method(st, "users.settings.sendAs.list", [](State& st, net::ServerRequest&, net::ResponseWriter& w) {
                  json list = json::array();
                  for (const auto& e : st.send_as) {
                    json j = {{"sendAsEmail", e.address}, {"displayName", ""}, {"isPrimary", e.primary}};
                    if (!e.status.empty()) j["verificationStatus"] = e.status;
                    list.push_back(j);
                  }
                  WriteJSON(w, 200, {{"sendAs", list}});
                }));
  router.Handle(
      "POST /gmail/v1/users/{user}/watch",
      Method(st, "users.watch", [](State& st, net::ServerRequest& r, net::ResponseWriter& w) {
        json body;
        if (!ReadBody(r, w, &body)) return;
        std::string topic = StringField(body, "topicName");
        if (topic.empty()) return WriteError(w, 400, "invalidArgument", "Invalid topicName");
        st.watch_topic = topic;
        st.watching = true;
        // Seven days ahead, that is 604,800,000 ms from now, sent as a string like other 64-bit
        // values.
        int64_t expiration = State::NowMillis() + int64_t{7} * 24 * 3600 * 1000;
        WriteJSON(w, 200, {{"historyId", std::to_string(st.history_id)}, {"expiration", std::to_string(expiration)}});
      }));
  router.Handle("POST /gmail/v1/users/{user}/stop",
                Method(st, "users.stop", [](State& st, net::ServerRequest&, net::ResponseWriter& w) {
                  // The topic is kept, so WatchTopic still reports the last one after a stop.
                  st.watching = false;
                  w.SetStatus(204);
                }));
  // Paths without a route skip Method: they are not counted, need no token and use up no scripted
  // failure.
  router.SetFallback([](net::ServerRequest&, net::ResponseWriter& w) {
    WriteError(w, 404, "notFound", "Requested entity was not found.");
  });

  net::HttpServerOptions opts;
  opts.host = s->host_;
  opts.log_prefix = "fake gmail: ";
  auto server = net::HttpServer::Start(opts, router.AsHandler());
  if (!server) return Fail(Wrap("fake gmail: listen", server.error()));
  s->server_ = std::move(*server);
  return s;
}

FakeGmailServer::~FakeGmailServer() {
  // There is no server when Start failed to listen. Otherwise Stop is given one second.
  if (server_) Ignore(server_->Stop(std::chrono::seconds(1)));
}

// Gives scheme, host and port without a path; the routes themselves begin with /gmail/v1. It needs
// a started server, because the port is read from it.
std::string FakeGmailServer::BaseURL() const { return "http://" + host_ + ":" + std::to_string(server_->port()); }

void FakeGmailServer::AcceptToken(std::string token) {
  std::lock_guard lock(state_->mu);
  // Comes before the insert, which moves the token away.
  state_->revoked.erase(token);
  state_->tokens.insert(std::move(token));
}

void FakeGmailServer::RevokeToken(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.erase(token);
  // Remembered and not merely erased, because a predicate set by AcceptTokensWhere could otherwise
  // let the token in again.
  state_->revoked.insert(token);
}

void FakeGmailServer::AcceptTokensWhere(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(state_->mu);
  state_->token_check = std::move(check);
}

std::string FakeGmailServer::AddUserLabel(std::string name) {
  std::lock_guard lock(state_->mu);
  // Takes its number from the same counter as users.labels.create, so ids from both ways do not
  // collide. The name is not compared with existing labels.
  Label l{"Label_" + std::to_string(state_->next_label++), std::move(name), "user"};
  state_->labels.push_back(l);
  ++state_->history_id;
  return l.id;
}

// Takes the label off the list alone; messages that carry the id keep it, unlike with the
// users.labels.delete route.
void FakeGmailServer::RemoveLabel(const std::string& id) {
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->labels, [&](const Label& x) { return x.id == id; });
  ++state_->history_id;
}

std::vector<FakeGmailServer::Label> FakeGmailServer::Labels() const {
  std::lock_guard lock(state_->mu);
  return state_->labels;
}

std::string FakeGmailServer::AddMessage(std::string raw, std::vector<std::string> label_ids) {
  // A date of 0 makes Store use the current time. No lock is taken here, as the overload called
  // takes it and a second lock would deadlock.
  return AddMessage(std::move(raw), std::move(label_ids), 0);
}

std::string FakeGmailServer::AddMessage(std::string raw, std::vector<std::string> label_ids, int64_t internal_date_ms) {
  std::lock_guard lock(state_->mu);
  return state_->Store(std::move(raw), std::move(label_ids), internal_date_ms);
}

void FakeGmailServer::DeleteMessage(const std::string& id) {
  std::lock_guard lock(state_->mu);
  // The check keeps an unknown id from writing a messagesDeleted record for a message that was not
  // there.
  if (state_->messages.count(id)) state_->Erase(id);
}

void FakeGmailServer::ModifyLabels(const std::string& id, const std::vector<std::string>& add,
                                   const std::vector<std::string>& remove) {
  std::lock_guard lock(state_->mu);
  // Without the check, Relabel would create an empty message under an unknown id.
  if (state_->messages.count(id)) state_->Relabel(id, add, remove);
}

bool FakeGmailServer::HasMessage(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  return state_->messages.count(id) > 0;
}

std::string FakeGmailServer::Raw(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->messages.find(id);
  return it == state_->messages.end() ? std::string() : it->second.raw;
}

std::vector<std::string> FakeGmailServer::LabelsOf(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->messages.find(id);
  return it == state_->messages.end() ? std::vector<std::string>() : it->second.label_ids;
}

std::string FakeGmailServer::ThreadOf(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->messages.find(id);
  return it == state_->messages.end() ? std::string() : it->second.thread_id;
}

// Ids in map order, which is the order of arrival; users.messages.list gives the reverse, newest
// first.
std::vector<std::string> FakeGmailServer::MessageIDs() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [id, m] : state_->messages) out.push_back(id);
  return out;
}

// Changes what messages.get answers and nothing else: searches, thread listings and labels still
// use the stored message, and no history is written. Empty text brings the normal answer back.
void FakeGmailServer::SetMessageResource(const std::string& id, std::string json_text) {
  std::lock_guard lock(state_->mu);
  auto it = state_->messages.find(id);
  if (it != state_->messages.end()) it->second.resource_override = std::move(json_text);
}

// Does the same as the drafts.create route, with the same counter, and returns the draft's id, not
// the message's.
std::string FakeGmailServer::AddDraft(std::string raw) {
  std::lock_guard lock(state_->mu);
  std::string mid = state_->Store(std::move(raw), {"DRAFT"}, 0);
  std::string did = "r" + std::to_string(state_->next_draft++);
  state_->drafts[did] = mid;
  return did;
}

// Forgets the records below the given id and refuses start ids below it. The mailbox's current
// history id does not move.
void FakeGmailServer::ExpireHistory(uint64_t oldest_kept) {
  std::lock_guard lock(state_->mu);
  state_->history_floor = oldest_kept;
  std::erase_if(state_->history, [&](const HistoryRecord& h) { return h.id < oldest_kept; });
}

void FakeGmailServer::SetLooseMessageIDSearch(bool loose) {
  std::lock_guard lock(state_->mu);
  state_->loose_msgid = loose;
}

void FakeGmailServer::AddSendAs(std::string address, std::string verification_status) {
  std::lock_guard lock(state_->mu);
  state_->send_as.push_back({std::move(address), std::move(verification_status), false});
}

std::string FakeGmailServer::WatchTopic() const {
  std::lock_guard lock(state_->mu);
  return state_->watch_topic;
}

bool FakeGmailServer::Watching() const {
  std::lock_guard lock(state_->mu);
  return state_->watching;
}

// Parameters of the latest request to the method, refused ones included; empty when there was none
// since the last ResetCalls.
std::vector<std::pair<std::string, std::string>> FakeGmailServer::LastParams(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->last_params.find(method);
  return it == state_->last_params.end() ? std::vector<std::pair<std::string, std::string>>() : it->second;
}

// Takes no lock itself because LastParams does, and works on the copy that returns. When a
// parameter is repeated, the first value is given.
std::string FakeGmailServer::LastParam(const std::string& method, const std::string& name) const {
  for (const auto& [k, v] : LastParams(method)) {
    if (k == name) return v;
  }
  return "";
}

std::string FakeGmailServer::LastBody(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->last_body.find(method);
  return it == state_->last_body.end() ? std::string() : it->second;
}

std::vector<std::string> FakeGmailServer::Queries() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const Listing& l : state_->listings) out.push_back(l.q);
  return out;
}

std::vector<FakeGmailServer::Listing> FakeGmailServer::Listings() const {
  std::lock_guard lock(state_->mu);
  return state_->listings;
}

uint64_t FakeGmailServer::HistoryID() const {
  std::lock_guard lock(state_->mu);
  return state_->history_id;
}

// The next recorded change gets id + 1. Records already written keep their ids, and the floor
// stays where it was.
void FakeGmailServer::SetHistoryID(uint64_t id) {
  std::lock_guard lock(state_->mu);
  state_->history_id = id;
}

// Failures for one method queue up: two calls make the next two authorised requests fail, in the
// order given.
void FakeGmailServer::FailNext(const std::string& method, Failure f) {
  std::lock_guard lock(state_->mu);
  state_->failures[method].push_back(std::move(f));
}

int FakeGmailServer::Calls(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->calls.find(method);
  return it == state_->calls.end() ? 0 : it->second;
}

// Clears what was observed but not what was scripted: pending failures, delays and the mailbox
// itself stay.
void FakeGmailServer::ResetCalls() {
  {
    // The inner block releases mu before flight_mu is taken, in keeping with Method, which does
    // not hold both either.
    std::lock_guard lock(state_->mu);
    state_->calls.clear();
    state_->listings.clear();
    state_->last_params.clear();
    state_->last_body.clear();
  }
  std::lock_guard flight(state_->flight_mu);
  // The running counts in in_flight are left alone, because requests still under way will lower
  // them when they finish. A new peak starts with the next arrival: if two are running then, it
  // records 3.
  state_->max_in_flight.clear();
}

// Applies to requests that read the delay after this call, and stays until it is set again; zero
// turns it off.
void FakeGmailServer::SetDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delays[method] = delay;
}

// Takes flight_mu and not mu, so it can answer while a route body is running.
int FakeGmailServer::MaxInFlight(const std::string& method) const {
  std::lock_guard flight(state_->flight_mu);
  auto it = state_->max_in_flight.find(method);
  return it == state_->max_in_flight.end() ? 0 : it->second;
}

}  // namespace kestiva::testing
