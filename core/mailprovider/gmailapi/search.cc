// Server-side search, thread completion and lookup by Message-ID.
//
// Message-IDs come from mail, so they are never spliced into a query as
// they are: an id with blanks, quotes or parentheses is not looked up at
// all, the others are quoted, and a hit counts only when its own
// Message-ID header is the id asked for.
#include <set>

#include "core/base/text.h"
#include "core/mailprovider/gmailapi/convert.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/mailprovider/gmailapi/retry.h"

namespace kestiva::mailprovider::gmailapi {

namespace {
// Hits of a Message-ID lookup checked before giving up: one copy in all
// mail is the rule, a few guard against a loose match ranking first.
constexpr int kLookupHits = 5;
}  // namespace

Result<std::vector<std::string>> Provider::Search(const Context& ctx, const std::string& folder,
                                                  const SearchCriteria& criteria, int limit) {
  return listMessageIDs(ctx, folder, buildGmailQuery(criteria), limit);
}

Result<std::vector<ProviderMessage>> Provider::CompleteThread(const Context& ctx, const std::string& folder,
                                                              const std::vector<std::string>& referenced,
                                                              const std::map<std::string, bool>* known) {
  std::set<std::string> wanted;
  std::string query;
  for (const auto& id : referenced) {
    if (id.empty() || wanted.count(id) || (known && known->count(id))) continue;
    auto term = MessageIDTerm(id);
    if (!term) continue;
    wanted.insert(id);
    if (!query.empty()) query += " OR ";
    query += *term;
  }
  if (query.empty()) return std::vector<ProviderMessage>{};
  auto ids = listMessageIDs(ctx, folder, query, 0);
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return std::vector<ProviderMessage>{};
  auto msgs = fetchMessages(ctx, *ids, "metadata");
  if (!msgs) return Fail(msgs.error());
  // Only the messages that were asked for join the conversation.
  std::vector<ProviderMessage> out;
  for (auto& m : *msgs) {
    for (const auto& w : wanted) {
      if (SameMessageID(m.RFCMessageID, w)) {
        out.push_back(std::move(m));
        break;
      }
    }
  }
  return out;
}

Result<std::vector<ProviderMessage>> Provider::FetchThreadMembers(const Context& ctx, const std::string& thread_id) {
  if (TrimSpace(thread_id).empty()) return std::vector<ProviderMessage>{};
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto msgs = DoValue<std::vector<Message>>(
      ctx, cost::kThreadsGet, [&] { return (*svc)->GetThread(ctx, thread_id, "metadata", MetadataHeaders()); });
  if (!msgs) {
    if (Is(mapNotFound(msgs.error()), ErrNotFoundAtPointer)) return std::vector<ProviderMessage>{};
    return Fail(Wrap("gmailapi: threads.get " + thread_id, msgs.error()));
  }
  std::vector<ProviderMessage> out;
  for (const auto& m : *msgs) {
    ProviderMessage pm = convertMessage(m);
    if (!pm.MessageID.empty()) out.push_back(std::move(pm));
  }
  return out;
}

Result<std::optional<MessageLocation>> Provider::FindByRFCMessageID(const Context& ctx, const std::string& message_id,
                                                                    const std::vector<std::string>&) {
  auto term = MessageIDTerm(message_id);
  if (!term) return std::optional<MessageLocation>();
  auto ids = listMessageIDs(ctx, std::string(kAllMailFolder), *term, kLookupHits);
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return std::optional<MessageLocation>();
  auto msgs = fetchMessages(ctx, *ids, "metadata");
  if (!msgs) return Fail(msgs.error());
  for (const auto& m : *msgs) {
    if (SameMessageID(m.RFCMessageID, message_id)) {
      return std::optional<MessageLocation>(MessageLocation{std::string(kAllMailFolder), m.MessageID});
    }
  }
  return std::optional<MessageLocation>();
}

Result<std::vector<FlagChange>> Provider::ChangesSince(const Context&, const std::string&, uint64_t) {
  return Fail(ErrNotSupported);
}

Result<std::shared_ptr<EventQueue>> Provider::Watch(const Context&, const std::vector<std::string>&) {
  return Fail(ErrNotSupported);
}

}  // namespace kestiva::mailprovider::gmailapi
