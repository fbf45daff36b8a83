/*
 * Answers sync and profile queries from a user's mail database and the sender context. The tag
 * queries go through tagAccount, which finds a loaded user and one account before the feed is read
 * by account ID. The mail feed head takes another path and asks the engine for the user by
 * getUserSync. The profile builder works on a database handed in by the caller and turns a sender
 * context into JSON. Nothing is kept between calls, so a client pages through the tag feed by
 * sending back the cursor it was given.
 */
#include "server/internal/hubpasses/readers.h"

#include "core/base/text.h"
#include "core/db/messages/feed.h"
#include "core/services/senders/context.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::hubpasses {

std::optional<std::pair<std::shared_ptr<cloudsync::userSync>, db::Account>> tagAccount(cloudsync::Engine* engine,
                                                                                       const std::string& user_id,
                                                                                       const std::string& address) {
  if (!engine) return std::nullopt;
  auto us = engine->loadedUser(user_id);
  if (!us) return std::nullopt;
  std::shared_ptr<db::Database> db;
  {
    // stopped and db are read under one lock, so the pair is consistent. The copied pointer keeps
    // the database alive after the lock is released, and the account lookup runs without holding
    // it.
    std::lock_guard lk(us->mu);
    if (us->stopped) return std::nullopt;
    db = us->db;
  }
  if (!db) return std::nullopt;
  auto a = db::GetAccountByEmail(*db, address);
  if (!a || a->Email != address) return std::nullopt;
  return std::make_pair(us, *a);
}

int64_t MailTagHead(cloudsync::Engine* engine, const std::string& user_id, const std::string& address) {
  auto found = tagAccount(engine, user_id, address);
  if (!found) return 0;
  // A failed head read also answers 0, so callers cannot tell it from a missing account.
  auto head = db::ClassificationFeedHead(*found->first->db, found->second.ID);
  return head ? *head : 0;
}

Result<TagPage> MailTags(cloudsync::Engine* engine, const std::string& user_id, const std::string& address,
                         int64_t cursor, int limit) {
  TagPage page;
  // An empty page gives the caller's own cursor back, so the next request resumes at the same
  // place instead of starting over.
  page.next = cursor;
  auto found = tagAccount(engine, user_id, address);
  if (!found) return page;
  if (limit < 1 || limit > 1000) limit = 1000;
  auto recs = db::ClassificationFeedAfter(*found->first->db, found->second.ID, cursor, limit);
  if (!recs) return Fail(recs.error());
  page.records = std::move(*recs);
  if (!page.records.empty()) page.next = page.records.back().Seq;
  // A full page only suggests that more follows. With limit 50 and exactly 50 records left, more
  // is true, and the next call returns no records and more false.
  page.more = static_cast<int>(page.records.size()) == limit;
  return page;
}

std::optional<int64_t> MailFeedHead(cloudsync::Engine* engine, const std::string& user_id) {
  if (!engine) return std::nullopt;
  auto us = engine->getUserSync(user_id);
  // The result, the pointer inside it and its database are checked in this order because each test
  // dereferences the one before.
  if (!us || !*us || !(*us)->db) return std::nullopt;
  auto head = db::EmailFeedHead(*(*us)->db);
  if (!head) return std::nullopt;
  return *head;
}

std::optional<nlohmann::json> lumbetSenderProfile(db::Database* db, int64_t group_id, const std::string& address) {
  auto c = services::senders::SenderContextFor(db, group_id, address);
  if (!c) return std::nullopt;
  const std::string note(TrimUnicodeSpace(c->Note));
  // A name, title, company or fact alone does not make a profile. The note is trimmed first, so
  // one of only white space counts as empty here and is left out below.
  if (c->EnrichmentOrigin.empty() && note.empty() && !c->VIP && c->Relationship.empty()) return std::nullopt;
  // Shared by the facts and the sources table. An empty date and a sample count of 0 are omitted,
  // so a reader must treat both keys as optional.
  auto source = [](const services::senders::FieldSource& s) {
    nlohmann::json j = {{"kind", s.Kind}};
    if (!s.EmailDate.empty()) j["email_date"] = s.EmailDate;
    if (s.Samples != 0) j["samples"] = s.Samples;
    return j;
  };
  nlohmann::json out;
  nlohmann::json facts = nlohmann::json::array();
  for (const auto& f : c->Facts) facts.push_back({{"kind", f.Kind}, {"text", f.Text}, {"source", source(f.Source)}});
  out["facts"] = facts;
  out["isVip"] = c->VIP;
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, std::string>>{{"name", c->Name},
                                                        {"title", c->Title},
                                                        {"company", c->Company},
                                                        {"tagline", c->Tagline},
                                                        {"phone", c->Phone},
                                                        {"relationship", c->Relationship},
                                                        {"enrichedAt", c->EnrichedAt},
                                                        {"note", note}}) {
    if (!value.empty()) out[key] = value;
  }
  // Links are gathered apart so that a sender without any gets no "social" key rather than an
  // empty object; "sources" follows the same rule.
  nlohmann::json social = nlohmann::json::object();
  if (!c->Links.LinkedIn.empty()) social["linkedin"] = c->Links.LinkedIn;
  if (!c->Links.Twitter.empty()) social["twitter"] = c->Links.Twitter;
  if (!c->Links.Website.empty()) social["website"] = c->Links.Website;
  if (!c->Links.GitHub.empty()) social["github"] = c->Links.GitHub;
  if (!social.empty()) out["social"] = social;
  if (!c->Sources.empty()) {
    nlohmann::json src = nlohmann::json::object();
    for (const auto& [k, v] : c->Sources) src[k] = source(v);
    out["sources"] = src;
  }
  return out;
}

}  // namespace kestiva::server::hubpasses
