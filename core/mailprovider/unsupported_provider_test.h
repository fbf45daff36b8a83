// A provider for tests that answers ErrNotSupported to every operation and
// succeeds at Connect, Ping and Close: a fake derives from it and scripts
// only the operations its test exercises.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mailprovider/mailprovider.h"

namespace kestiva::mailprovider::testing {

// A refusal reaches the caller in one of three shapes: a plain kestiva::Error, a Result built by
// Fail, or an error pointer beside a returned vector. The class has no fields, so calls need no
// order and operations are refused alike before and after Connect.
class UnsupportedProvider : public MailProvider {
 public:
  kestiva::Error AppendDraft(const Context&, const std::string&, const std::string&) override { return no(); }
  kestiva::Error AppendToSent(const Context&, const std::string&, const std::string&) override { return no(); }
  // The refusal travels inside the Result, so a caller cannot mistake it for a folder without
  // changes.
  Result<std::vector<FlagChange>> ChangesSince(const Context&, const std::string&, uint64_t) override {
    return Fail(no());
  }
  // A default-constructed Error stands for success here, as it does in Connect and Ping, which
  // lets set-up and tear-down code run against a fake that overrides none of the three.
  kestiva::Error Close() override { return {}; }
  // The map pointer is never read, so a null one is accepted here; an override that uses it has to
  // decide that case itself.
  Result<std::vector<ProviderMessage>> CompleteThread(const Context&, const std::string&,
                                                      const std::vector<std::string>&,
                                                      const std::map<std::string, bool>*) override {
    return Fail(no());
  }
  kestiva::Error Connect(const Context&) override { return {}; }
  // Fails rather than reporting 0, which would read as a real count.
  Result<int64_t> CountMessagesSince(const Context&, const std::string&, TimePoint) override { return Fail(no()); }
  kestiva::Error CreateFolder(const Context&, const std::string&) override { return no(); }
  kestiva::Error DeleteMessage(const Context&, const std::string&, const std::string&) override { return no(); }
  Result<std::string> FetchAttachment(const Context&, const std::string&, const std::string&,
                                      const std::string&) override {
    return Fail(no());
  }
  Result<std::vector<AttachmentInfo>> FetchAttachmentMetadata(const Context&, const std::string&,
                                                              const std::string&) override {
    return Fail(no());
  }
  Result<MessageBody> FetchBody(const Context&, const std::string&, const std::string&) override { return Fail(no()); }
  // The error comes back through err while the return value is an empty vector. With a null err
  // the refusal is lost: the caller then sees the same result as for a lookup that matched
  // nothing.
  std::vector<ProviderMessage> FetchByMessageIDs(const Context&, const std::string&, const std::vector<std::string>&,
                                                 kestiva::Error* err) override {
    if (err) *err = no();
    return {};
  }
  Result<std::map<std::string, MessageFlags>> FetchFlags(const Context&, const std::string&,
                                                         const std::vector<std::string>&) override {
    return Fail(no());
  }
  Result<std::string> FetchRawSource(const Context&, const std::string&, const std::string&) override {
    return Fail(no());
  }
  // Follows the same protocol as FetchByMessageIDs: err is written only when it is non-null, and
  // the vector is empty either way.
  std::vector<ProviderMessage> FetchRecipientsByMessageIDs(const Context&, const std::string&,
                                                           const std::vector<std::string>&,
                                                           kestiva::Error* err) override {
    if (err) *err = no();
    return {};
  }
  // Result and optional say different things: a failed Result means the lookup was refused, while
  // a successful one holding no location would mean that the message was not found.
  Result<std::optional<MessageLocation>> FindByRFCMessageID(const Context&, const std::string&,
                                                            const std::vector<std::string>&) override {
    return Fail(no());
  }
  // The return type needs its namespace because inside this class the bare name FolderState means
  // this method, which hides the struct.
  Result<mailprovider::FolderState> FolderState(const Context&, const std::string&) override { return Fail(no()); }
  Result<std::vector<std::string>> ListAllMessageIDs(const Context&, const std::string&) override { return Fail(no()); }
  Result<std::vector<ProviderFolder>> ListFolders(const Context&) override { return Fail(no()); }
  Result<std::vector<std::string>> ListMessageIDsRange(const Context&, const std::string&, TimePoint,
                                                       TimePoint) override {
    return Fail(no());
  }
  Result<std::vector<std::string>> ListMessageIDsSince(const Context&, const std::string&, TimePoint) override {
    return Fail(no());
  }
  Result<std::vector<ProviderMessage>> ListNewMessages(const Context&, const std::string&,
                                                       const std::string&) override {
    return Fail(no());
  }
  Result<std::vector<ProviderMessage>> ListRecentMessages(const Context&, const std::string&, int) override {
    return Fail(no());
  }
  kestiva::Error MarkFlagged(const Context&, const std::string&, const std::string&, bool) override { return no(); }
  kestiva::Error MarkRead(const Context&, const std::string&, const std::string&, bool) override { return no(); }
  Result<std::string> MoveMessage(const Context&, const std::string&, const std::string&, const std::string&) override {
    return Fail(no());
  }
  kestiva::Error Ping(const Context&) override { return {}; }
  kestiva::Error RenameFolder(const Context&, const std::string&, const std::string&) override { return no(); }
  Result<std::vector<std::string>> Search(const Context&, const std::string&, const SearchCriteria&, int) override {
    return Fail(no());
  }
  Result<std::string> SendMessage(const Context&, const std::vector<std::string>&, const std::string&,
                                  const std::string&, const std::string&) override {
    return Fail(no());
  }
  // No queue is created, so a test that needs events must override this and supply one.
  Result<std::shared_ptr<EventQueue>> Watch(const Context&, const std::vector<std::string>&) override {
    return Fail(no());
  }

 protected:
  // Protected so that derived fakes can refuse an operation with the same error from their own
  // overrides. It returns ErrNotSupported unwrapped, so Is matches it directly.
  static kestiva::Error no() { return ErrNotSupported; }
};

}  // namespace kestiva::mailprovider::testing
