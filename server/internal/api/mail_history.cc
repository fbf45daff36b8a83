// Older history, single rows, search and the folder catalogue of the mail
// a desktop in cloud mode mirrors.
#include <limits>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/wire/feed.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_routes.h"

namespace kestiva::server::api {

namespace {

// A JSON request body as one object, read the way the hub's decoder reads
// it; nullopt for a missing, malformed or wrongly shaped one.
std::optional<Json> BodyObject(const net::ServerRequest& r) {
  if (TrimSpace(r.body).empty()) return std::nullopt;
  auto j = DecodeObject(r.body);
  if (!j) return std::nullopt;
  return *j;
}

bool ReadText(const Json& j, const char* key, std::string& out) { return !GetString(j, key, out); }
bool ReadBool(const Json& j, const char* key, bool& out) { return !GetBool(j, key, out); }
bool ReadInt(const Json& j, const char* key, int64_t& out) { return !GetInt64(j, key, out); }

}  // namespace

void MailOlder(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  int64_t before = QueryInt(r, "before", 0);
  if (before <= 0) before = std::numeric_limits<int64_t>::max();
  const int limit = ClampLimit(QueryValue(r, "limit"), 500, 200);
  auto page = s.Mail->MailOlder(user, account, before, limit);
  if (!page) {
    Logf("mail/older: user=%s: %s", user.c_str(), page.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  ApplyPageBodyBudget(page->rows);
  const int64_t next = page->rows.empty() ? before : page->cursor;
  const bool more = static_cast<int>(page->rows.size()) == limit;
  WriteSortedWithRows(w, 200, SortedAnswer{{"before", next}, {"more", more}}, std::move(page->rows));
}

void MailRow(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  const std::string message_id(TrimSpace(QueryValue(r, "messageId")));
  if (message_id.empty()) return Plain(w, 400, "messageId required");
  auto row = s.Mail->MailRow(user, account, message_id);
  if (!row) {
    Logf("mail/row: user=%s: %s", user.c_str(), row.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  if (!*row) return Plain(w, 404, "mail row not found");
  WriteSorted(w, 200, SortedAnswer{{"email", OrderedJson(**row)}});
}

void MailSearch(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  const std::string account = RequestAccount(r);
  if (account.empty()) return Plain(w, 400, "account required");
  auto body = BodyObject(r);
  std::string query;
  int64_t limit = 0;
  if (!body || !ReadText(*body, "query", query) || !ReadInt(*body, "limit", limit)) {
    return Plain(w, 400, "bad request");
  }
  if (TrimSpace(query).empty()) {
    return WriteSorted(w, 200, Json{{"emails", Json::array()}, {"matched", 0}, {"hydrated", 0}});
  }
  const int engine_limit = limit >= 1 && limit <= 200 ? static_cast<int>(limit) : 100;
  auto got = s.Mail->MailSearch(r.ctx, user, account, query, engine_limit);
  if (!got) {
    Logf("mail/search: user=%s account=%s: %s", user.c_str(), account.c_str(), got.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  SortedAnswer out{{"matched", got->Matched}, {"hydrated", got->Hydrated}};
  if (got->Partial) out["partial"] = true;
  if (!got->Errors.empty()) out["errors"] = got->Errors;
  WriteSortedWithRows(w, 200, std::move(out), std::move(got->Rows));
}

void MailFolders(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  auto catalog = s.Mail->FolderCatalog(user);
  if (!catalog) {
    Logf("mail/folders: user=%s: %s", user.c_str(), catalog.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  Json out = Json::object();
  for (const auto& [address, folders] : *catalog) {
    Json list = Json::array();
    for (const auto& f : folders) {
      list.push_back(Json{{"id", f.ID},
                          {"remote_name", f.RemoteName},
                          {"folder_type", f.FolderType},
                          {"is_excluded", f.IsExcluded},
                          {"total_messages", f.TotalMessages},
                          {"local_email_count", f.LocalEmailCount}});
    }
    out[address] = std::move(list);
  }
  WriteSorted(w, 200, out);
}

void MailFolderExcluded(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  auto body = BodyObject(r);
  std::string account, remote;
  bool excluded = false, delete_local = false;
  if (!body || !ReadText(*body, "account", account) || !ReadText(*body, "remoteName", remote) ||
      !ReadBool(*body, "excluded", excluded) || !ReadBool(*body, "deleteLocal", delete_local)) {
    return Plain(w, 400, "bad request");
  }
  account = std::string(TrimSpace(account));
  if (account.empty() || remote.empty()) return Plain(w, 400, "account and remoteName required");
  if (Error err = s.Mail->SetFolderExcluded(user, account, remote, excluded, delete_local)) {
    Logf("mail/folder-excluded: user=%s account=%s folder=%s: %s", user.c_str(), account.c_str(), remote.c_str(),
         err.Message().c_str());
    return Plain(w, 500, "server error");
  }
  WriteSorted(w, 200, Json{{"ok", true}});
}

void MailFolderMembers(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  auto body = BodyObject(r);
  std::string explicit_account, folder, after;
  int64_t limit = 0;
  if (!body || !ReadText(*body, "account", explicit_account) || !ReadText(*body, "folder", folder) ||
      !ReadText(*body, "after", after) || !ReadInt(*body, "limit", limit)) {
    return Plain(w, 400, "bad request");
  }
  const std::string account = RequestAccount(r, explicit_account);
  if (account.empty() || folder.empty()) return Plain(w, 400, "account and folder required");
  const int effective = limit >= 1 && limit <= 5000 ? static_cast<int>(limit) : 5000;
  auto ids = s.Mail->MailFolderMembers(user, account, folder, after, effective);
  if (!ids) {
    Logf("mail/folder-members: user=%s: %s", user.c_str(), ids.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  // An empty list tells the desktop the folder is empty and it drops its
  // copy: an account this hub does not hold must not read that way.
  if (!*ids) return Plain(w, 404, "account not found");
  const bool more = static_cast<int>((*ids)->size()) == effective;
  WriteSorted(w, 200, Json{{"messageIds", **ids}, {"more", more}});
}

}  // namespace kestiva::server::api
