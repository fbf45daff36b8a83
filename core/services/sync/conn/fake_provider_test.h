// A scripted provider for the pool and deadline tests: Connect, Ping and
// Close do what the test says and count their calls; every mail operation
// answers ErrNotSupported.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/mailprovider/mailprovider.h"

namespace kestiva::services::sync::testing {

using namespace mailprovider;

struct FakeScript {
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  std::atomic<int> pings{0};
  Error connect_err;  // set before use
  Error ping_err;
};

class FakeProvider : public MailProvider, public SocketlessProvider, public AuthFailedReporter {
 public:
  explicit FakeProvider(std::shared_ptr<FakeScript> script, bool socketless = false)
      : script_(std::move(script)), socketless_(socketless) {}

  std::atomic<bool> auth_failed{false};
  std::atomic<int> closes{0};

  bool Socketless() const override { return socketless_; }
  bool AuthFailed() const override { return auth_failed.load(); }

  kestiva::Error Connect(const Context&) override {
    ++script_->connects;
    return script_->connect_err;
  }
  kestiva::Error Ping(const Context&) override {
    ++script_->pings;
    return script_->ping_err;
  }
  kestiva::Error Close() override {
    ++script_->closes;
    ++closes;
    return {};
  }

  kestiva::Error AppendDraft(const Context&, const std::string&, const std::string&) override { return no(); }
  kestiva::Error AppendToSent(const Context&, const std::string&, const std::string&) override { return no(); }
  Result<std::vector<FlagChange>> ChangesSince(const Context&, const std::string&, uint64_t) override {
    return Fail(no());
  }
  Result<std::vector<ProviderMessage>> CompleteThread(const Context&, const std::string&,
                                                      const std::vector<std::string>&,
                                                      const std::map<std::string, bool>*) override {
    return Fail(no());
  }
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
  std::vector<ProviderMessage> FetchRecipientsByMessageIDs(const Context&, const std::string&,
                                                           const std::vector<std::string>&,
                                                           kestiva::Error* err) override {
    if (err) *err = no();
    return {};
  }
  Result<std::optional<MessageLocation>> FindByRFCMessageID(const Context&, const std::string&,
                                                            const std::vector<std::string>&) override {
    return Fail(no());
  }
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
  kestiva::Error RenameFolder(const Context&, const std::string&, const std::string&) override { return no(); }
  Result<std::vector<std::string>> Search(const Context&, const std::string&, const SearchCriteria&, int) override {
    return Fail(no());
  }
  Result<std::string> SendMessage(const Context&, const std::vector<std::string>&, const std::string&,
                                  const std::string&, const std::string&) override {
    return Fail(no());
  }
  Result<std::shared_ptr<EventQueue>> Watch(const Context&, const std::vector<std::string>&) override {
    return Fail(no());
  }

 private:
  static kestiva::Error no() { return ErrNotSupported; }
  std::shared_ptr<FakeScript> script_;
  const bool socketless_;
};

}  // namespace kestiva::services::sync::testing
