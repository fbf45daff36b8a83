// The hub's search of a cloud-mode account; see cloudcontent.h.
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/services/cloudcontent/cloudcontent.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/tabs/resolve/resolve.h"
#include "core/wire/feed.h"

namespace kestiva::services::cloudcontent {

namespace {

struct SearchAnswer {
  std::vector<db::CloudMailRow> emails;
  int64_t matched = 0;
  bool partial = false;
  std::vector<std::string> errors;
};

Result<SearchAnswer> ParseSearchAnswer(const std::string& text) {
  const Error bad = Error::New("hub search: the sync server's answer is not readable");
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(bad);
  SearchAnswer out;
  try {
    if (auto it = j->find("emails"); it != j->end() && !it->is_null()) {
      if (!it->is_array()) return Fail(bad);
      for (const Json& e : *it) {
        if (!e.is_object()) return Fail(bad);
        db::CloudMailRow row;
        wire::ReadCloudMailRow(e, row);
        out.emails.push_back(std::move(row));
      }
    }
    if (auto it = j->find("matched"); it != j->end() && !it->is_null()) out.matched = it->get<int64_t>();
    if (auto it = j->find("partial"); it != j->end() && !it->is_null()) out.partial = it->get<bool>();
    if (auto it = j->find("errors"); it != j->end() && !it->is_null()) {
      for (const Json& e : *it) out.errors.push_back(e.get<std::string>());
    }
  } catch (const Json::exception&) {
    return Fail(bad);
  }
  return out;
}

}  // namespace

Result<HubSearchOutcome> CloudContent::searchHubMailOutcome(const Context& ctx, const std::string& account,
                                                            const std::string& query, int limit) {
  if (TrimSpace(account).empty()) return Fail(Error::New("hub search: account email required"));
  if (TrimSpace(query).empty()) return HubSearchOutcome{};
  if (!usable()) return Fail(hubclient::kErrHubUnreachable);
  auto found = db::GetAccountByEmail(*DB, account);
  if (!found) return Fail(Wrap("hub search: unknown account " + Quote(account), found.error()));
  const tabs::catContext cat = tabs::loadCatContext(*DB, *found);

  std::shared_ptr<hubclient::HubRequester> requester = SearchRequester;
  if (!requester) {
    requester = std::make_shared<hubclient::HubRequester>(Host);
    requester->SetRequestLimit(kHubSearchLimit);
  }
  OrderedJson req{{"query", query}, {"limit", limit >= 1 && limit <= 200 ? limit : 100}};
  auto body = requester->Post(ctx, "/mail/search", account, DumpJSON(req));
  if (!body) {
    if (Is(body.error(), hubclient::kErrHubUnreachable)) {
      Host->setReachErr(body.error());
    } else if (hubclient::StatusCode(body.error()) == 504) {
      return Fail(Error::New(kErrNarrowerSearch));
    }
    return Fail(body.error());
  }
  Host->setReachErr({});
  auto answer = ParseSearchAnswer(*body);
  if (!answer) return Fail(answer.error());

  HubSearchOutcome out;
  out.matched = answer->matched;
  out.partial = answer->partial;
  out.errors = std::move(answer->errors);
  for (const db::CloudMailRow& row : answer->emails) {
    if (!row.MessageID.empty()) out.messageIDs.push_back(row.MessageID);
    if (!Puller) continue;
    auto got = Puller->ingestCloudMailErr(*found, row, cat);
    if (got && got->stored && got->isNew) ++out.stored;
  }
  if (out.stored > 0) {
    if (auto drained = Host->DrainReadyPendingMetadata(ctx); !drained && !ctx.Done()) {
      Logf("hub search: buffered metadata drain: %s", drained.error().Message().c_str());
    }
    if (Puller && Puller->MarkDirtyForAccount) Puller->MarkDirtyForAccount(found->ID);
  }
  return out;
}

decltype(search::Options::hub_search) HubSearchFor(std::shared_ptr<CloudContent> bodies) {
  return [bodies = std::move(bodies)](const Context& ctx, const db::Account& account, const std::string& raw,
                                      int limit) -> Result<search::HubSearchAnswer> {
    auto got = bodies->searchHubMailOutcome(ctx, account.Email, raw, limit);
    if (!got) return Fail(got.error());
    return search::HubSearchAnswer{got->matched, got->stored, std::move(got->messageIDs), got->partial,
                                   std::move(got->errors)};
  };
}

}  // namespace kestiva::services::cloudcontent
