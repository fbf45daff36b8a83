// The loopback Gmail REST API fake; see fake_gmail.h.
#include "testing/fake_gmail/fake_gmail.h"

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

namespace kestiva::testing {

using nlohmann::json;

namespace {

struct Message {
  std::string raw;
  std::vector<std::string> label_ids;
  std::string thread_id;
  uint64_t history_id = 0;
};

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

void WriteError(net::ResponseWriter& w, int code, const std::string& reason, const std::string& message) {
  json err = {{"code", code}, {"message", message}, {"status", StatusName(code)}};
  if (!reason.empty()) {
    err["errors"] = json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}});
  }
  WriteJSON(w, code, {{"error", err}});
}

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

struct FakeGmailServer::State {
  std::mutex mu;  // guards everything below
  std::string address;
  std::set<std::string> tokens;
  std::vector<Label> labels;  // in the order labels.list returns them
  int next_label = 1;
  std::map<std::string, Message> messages;  // by hexadecimal id
  uint64_t next_message = 0x18c0000000000001ULL;
  uint64_t history_id = 1000;
  std::map<std::string, std::deque<Failure>> failures;
  std::map<std::string, int> calls;
  std::map<std::string, std::chrono::milliseconds> delays;
  // In flight per method and the most seen at once; guarded by flight_mu
  // because a delayed request waits outside mu.
  std::mutex flight_mu;
  std::map<std::string, int> in_flight, max_in_flight;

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
      if (l.id == except_id) continue;
      bool same = l.type == "system" ? EqualFold(l.name, name) : l.name == name;
      if (same) return true;
    }
    return false;
  }
  static bool EqualFold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  json LabelJSON(const Label& l, bool with_counts) const {
    json j = {{"id", l.id}, {"name", l.name}, {"type", l.type}};
    if (l.type == "user") {
      j["messageListVisibility"] = "show";
      j["labelListVisibility"] = "labelShow";
    }
    if (with_counts) {
      int64_t total = 0, unread = 0;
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
  return [st, name = std::move(name), body = std::move(body)](net::ServerRequest& r, net::ResponseWriter& w) {
    {
      std::lock_guard flight(st->flight_mu);
      int now = ++st->in_flight[name];
      st->max_in_flight[name] = std::max(st->max_in_flight[name], now);
    }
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
      std::lock_guard lock(st->mu);
      auto d = st->delays.find(name);
      if (d != st->delays.end()) delay = d->second;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(st->mu);
    ++st->calls[name];
    std::string user = r.PathValue("user");
    std::string auth = r.headers.Get("Authorization");
    const std::string prefix = "Bearer ";
    bool authorised = auth.size() > prefix.size() && auth.compare(0, prefix.size(), prefix) == 0 &&
                      st->tokens.count(auth.substr(prefix.size())) > 0;
    if (!authorised) {
      w.SetHeader("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
      return WriteError(w, 401, "authError", "Request had invalid authentication credentials.");
    }
    if (user != "me" && user != st->address) {
      return WriteError(w, 403, "forbidden", "Delegation denied for " + st->address);
    }
    auto it = st->failures.find(name);
    if (it != st->failures.end() && !it->second.empty()) {
      FakeGmailServer::Failure f = std::move(it->second.front());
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
  if (out->is_discarded() || !out->is_object()) {
    WriteError(w, 400, "parseError", "Invalid JSON payload received.");
    return false;
  }
  return true;
}

std::string StringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::unique_ptr<FakeGmailServer>> FakeGmailServer::Start(std::string address) {
  std::unique_ptr<FakeGmailServer> s(new FakeGmailServer());
  s->address_ = address;
  s->state_ = std::make_shared<State>();
  auto st = s->state_;
  st->address = std::move(address);
  for (const char* id : kSystemLabels) st->labels.push_back(Label{id, id, "system"});

  net::Router router;
  router.Handle("GET /gmail/v1/users/{user}/profile",
                Method(st, "users.getProfile", [](State& st, net::ServerRequest&, net::ResponseWriter& w) {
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
                  Label l{"Label_" + std::to_string(st.next_label++), name, "user"};
                  st.labels.push_back(l);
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
                  std::string id = l->id;
                  std::erase_if(st.labels, [&](const Label& x) { return x.id == id; });
                  for (auto& [mid, m] : st.messages) std::erase(m.label_ids, id);
                  ++st.history_id;
                  w.SetStatus(204);
                }));
  router.SetFallback([](net::ServerRequest&, net::ResponseWriter& w) {
    WriteError(w, 404, "notFound", "Requested entity was not found.");
  });

  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.log_prefix = "fake gmail: ";
  auto server = net::HttpServer::Start(opts, router.AsHandler());
  if (!server) return Fail(Wrap("fake gmail: listen", server.error()));
  s->server_ = std::move(*server);
  return s;
}

FakeGmailServer::~FakeGmailServer() {
  if (server_) Ignore(server_->Stop(std::chrono::seconds(1)));
}

std::string FakeGmailServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

void FakeGmailServer::AcceptToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.insert(std::move(token));
}

void FakeGmailServer::RevokeToken(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.erase(token);
}

std::string FakeGmailServer::AddUserLabel(std::string name) {
  std::lock_guard lock(state_->mu);
  Label l{"Label_" + std::to_string(state_->next_label++), std::move(name), "user"};
  state_->labels.push_back(l);
  ++state_->history_id;
  return l.id;
}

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
  std::lock_guard lock(state_->mu);
  char hex[24];
  snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(state_->next_message++));
  Message m;
  m.raw = std::move(raw);
  m.label_ids = std::move(label_ids);
  m.thread_id = hex;
  m.history_id = ++state_->history_id;
  state_->messages[hex] = std::move(m);
  return hex;
}

uint64_t FakeGmailServer::HistoryID() const {
  std::lock_guard lock(state_->mu);
  return state_->history_id;
}

void FakeGmailServer::SetHistoryID(uint64_t id) {
  std::lock_guard lock(state_->mu);
  state_->history_id = id;
}

void FakeGmailServer::FailNext(const std::string& method, Failure f) {
  std::lock_guard lock(state_->mu);
  state_->failures[method].push_back(std::move(f));
}

int FakeGmailServer::Calls(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->calls.find(method);
  return it == state_->calls.end() ? 0 : it->second;
}

void FakeGmailServer::ResetCalls() {
  {
    std::lock_guard lock(state_->mu);
    state_->calls.clear();
  }
  std::lock_guard flight(state_->flight_mu);
  state_->max_in_flight.clear();
}

void FakeGmailServer::SetDelay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delays[method] = delay;
}

int FakeGmailServer::MaxInFlight(const std::string& method) const {
  std::lock_guard flight(state_->flight_mu);
  auto it = state_->max_in_flight.find(method);
  return it == state_->max_in_flight.end() ? 0 : it->second;
}

}  // namespace kestiva::testing
