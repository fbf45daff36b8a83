// Operations of the provider interface that the Graph provider does not
// offer yet: each answers ErrNotSupported, which callers treat as "take the
// fallback path" and the drainer as permanent. Watch and ChangesSince stay
// here for good: a socketless provider is polled instead.
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

namespace {
Error NotYet(const char* op) { return Wrap(std::string("graph: ") + op, ErrNotSupported); }
}  // namespace

Error Provider::AppendDraft(const Context&, const std::string&, const std::string&) { return NotYet("append draft"); }
Error Provider::AppendToSent(const Context&, const std::string&, const std::string&) {
  return NotYet("append to sent");
}
Result<std::vector<FlagChange>> Provider::ChangesSince(const Context&, const std::string&, uint64_t) {
  return Fail(ErrNotSupported);
}
Result<std::vector<ProviderMessage>> Provider::CompleteThread(const Context&, const std::string&,
                                                              const std::vector<std::string>&,
                                                              const std::map<std::string, bool>*) {
  return Fail(NotYet("complete thread"));
}
Result<int64_t> Provider::CountMessagesSince(const Context&, const std::string&, TimePoint) {
  return Fail(NotYet("count messages"));
}
Error Provider::DeleteMessage(const Context&, const std::string&, const std::string&) { return NotYet("delete"); }
Result<std::string> Provider::FetchAttachment(const Context&, const std::string&, const std::string&,
                                              const std::string&) {
  return Fail(NotYet("fetch attachment"));
}
Result<std::vector<AttachmentInfo>> Provider::FetchAttachmentMetadata(const Context&, const std::string&,
                                                                      const std::string&) {
  return Fail(NotYet("fetch attachment metadata"));
}
Result<MessageBody> Provider::FetchBody(const Context&, const std::string&, const std::string&) {
  return Fail(NotYet("fetch body"));
}
std::vector<ProviderMessage> Provider::FetchByMessageIDs(const Context&, const std::string&,
                                                         const std::vector<std::string>&, Error* err) {
  if (err) *err = NotYet("fetch messages");
  return {};
}
Result<std::map<std::string, MessageFlags>> Provider::FetchFlags(const Context&, const std::string&,
                                                                 const std::vector<std::string>&) {
  return Fail(NotYet("fetch flags"));
}
Result<std::string> Provider::FetchRawSource(const Context&, const std::string&, const std::string&) {
  return Fail(NotYet("fetch raw source"));
}
std::vector<ProviderMessage> Provider::FetchRecipientsByMessageIDs(const Context&, const std::string&,
                                                                   const std::vector<std::string>&, Error* err) {
  if (err) *err = NotYet("fetch recipients");
  return {};
}
Result<std::optional<MessageLocation>> Provider::FindByRFCMessageID(const Context&, const std::string&,
                                                                    const std::vector<std::string>&) {
  return Fail(NotYet("find by Message-ID"));
}
Result<std::vector<std::string>> Provider::ListAllMessageIDs(const Context&, const std::string&) {
  return Fail(NotYet("list message ids"));
}
Result<std::vector<std::string>> Provider::ListMessageIDsRange(const Context&, const std::string&, TimePoint,
                                                               TimePoint) {
  return Fail(NotYet("list message ids"));
}
Result<std::vector<std::string>> Provider::ListMessageIDsSince(const Context&, const std::string&, TimePoint) {
  return Fail(NotYet("list message ids"));
}
Result<std::vector<ProviderMessage>> Provider::ListNewMessages(const Context&, const std::string&, const std::string&) {
  return Fail(NotYet("list new messages"));
}
Result<std::vector<ProviderMessage>> Provider::ListRecentMessages(const Context&, const std::string&, int) {
  return Fail(NotYet("list recent messages"));
}
Error Provider::MarkFlagged(const Context&, const std::string&, const std::string&, bool) {
  return NotYet("mark flagged");
}
Error Provider::MarkRead(const Context&, const std::string&, const std::string&, bool) { return NotYet("mark read"); }
Result<std::string> Provider::MoveMessage(const Context&, const std::string&, const std::string&, const std::string&) {
  return Fail(NotYet("move"));
}
Result<std::vector<std::string>> Provider::Search(const Context&, const std::string&, const SearchCriteria&, int) {
  return Fail(NotYet("search"));
}
Result<std::string> Provider::SendMessage(const Context&, const std::vector<std::string>&, const std::string&,
                                          const std::string&, const std::string&) {
  return Fail(NotYet("send"));
}
Result<std::shared_ptr<EventQueue>> Provider::Watch(const Context&, const std::vector<std::string>&) {
  return Fail(ErrNotSupported);
}

}  // namespace kestiva::mailprovider::graph
