// The contract between the mail services and the mail servers.
//
// Every mail backend (our IMAP provider, the Gmail API and Microsoft Graph
// providers) implements MailProvider. The services never speak a protocol
// themselves: they get a provider for an account from the provider factory
// and call the operations below. Optional capabilities are small separate
// interfaces that a caller probes with dynamic_cast; when the probe fails the
// caller takes its fallback path.
//
// The records here are plain values: whoever holds one owns it, nothing is
// shared between calls. Lists may be empty; empty and absent mean the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/mailheader/records.h"

namespace kestiva::mailprovider {

// One attachment as the provider knows it from a fetch. PartNum is the
// provider's handle of the part (for IMAP the dotted body-structure part
// number, for the REST providers their attachment id) and is handed back to
// FetchAttachment unchanged as its part id.
using AttachmentInfo = mailheader::AttachmentInfo;

// One message as a provider reports it: the headers, flags, preview and
// list headers that every provider reports (MessageSummary; InReplyTo,
// References, Subject, FromName, FromEmail, To, Cc, Preview, IsSeen,
// IsFlagged, IsAnswered, IsDraft, HasAttachments, ListUnsubscribe,
// ListUnsubscribePost, Precedence), and the provider's own view. MessageID
// is the opaque provider message id; callers store it and hand it back,
// they never parse it.
struct ProviderMessage : mailheader::MessageSummary {
  std::string MessageID;
  std::string RFCMessageID;  // trimmed, one leading "<" and trailing ">" removed
  std::string GmailThreadID;
  std::string Date;        // RFC 3339; empty when the header is absent
  std::string ReceivedAt;  // RFC 3339
  std::vector<std::string> Folders;
  std::vector<std::string> UserLabelIDs;
  std::vector<AttachmentInfo> Attachments;  // HasAttachments may be true while this is empty
};

struct MessageBody {
  std::string Plain;
  std::string HTML;
  std::vector<AttachmentInfo> Attachments;
};

// The state of a folder. When Identity changes, every stored id of the folder
// is void. NextCursor is the argument for the next ListNewMessages.
struct FolderState {
  std::string Identity;
  std::string NextCursor;
  int64_t MessageCount = 0;
  uint64_t HighestModSeq = 0;  // 0 when unknown or unsupported
};

struct ProviderFolder {
  std::string Name;
  FolderState State;
  std::string Error;  // non-empty when the folder could not be read
};

// The folders of a listing that could be read and whose names (compared
// trimmed and case-blind) are none of `known`.
std::vector<const ProviderFolder*> FoldersNotKnown(const std::vector<ProviderFolder>& listed,
                                                   const std::vector<std::string>& known);

// The one folder among `candidates` whose identity (an IMAP folder's
// UIDVALIDITY, which a rename keeps) is `identity`; null when none or
// several are, or the identity says nothing ("" or "0").
const ProviderFolder* SoleFolderWithIdentity(const std::vector<const ProviderFolder*>& candidates,
                                             const std::string& identity);

struct MessageFlags {
  bool IsRead = false;
  bool IsFlagged = false;
  uint64_t ModSeq = 0;
};

struct FlagChange {
  std::string MessageID;
  MessageFlags Flags;
};

// A mailbox-wide change set. Partial means a bound cut it short and the
// caller should ask again from NextCursor.
struct MailboxDelta {
  std::vector<std::string> Changed;
  std::vector<std::string> Deleted;
  std::string NextCursor;
  bool Partial = false;
};

struct MessageLocation {
  std::string Folder;
  std::string MessageID;
};

struct WatchState {
  uint64_t HistoryID = 0;
  TimePoint Expiration;
};

// A server-side search; all parts are joined by AND. The zero TimePoint
// (TimePoint{}) means no date bound.
struct SearchCriteria {
  std::vector<std::string> From, To, Cc, Bcc, Subject;
  std::vector<std::string> Body;
  std::vector<std::string> Text;
  TimePoint Since{};
  TimePoint Before{};
  std::optional<bool> Flagged;
  std::optional<bool> Seen;
  std::string RawGmail;
  uint32_t UIDMin = 0;  // 0 = from 1
  uint32_t UIDMax = 0;  // 0 = no UID bound at all

  // True when nothing at all restricts the search: a lone UID bound or a
  // RawGmail with one non-blank character makes it non-empty.
  bool IsEmpty() const;
};

struct SentNoticeQuery {
  std::string Header;
  std::string Value;
  std::string MessageID;
  TimePoint Since{};
  int64_t Limit = 0;
  std::vector<std::string> PropNames;
};

struct SentItem {
  std::string ID;
  std::string Kind;
  std::map<std::string, std::vector<std::string>> Header;
  std::map<std::string, std::string> Props;
  bool InSent = false;
  bool InInbox = false;
  bool KeepsMessageID = false;
};

// Marker of the events a Watch delivers; consumers tell them apart by type
// (dynamic_cast).
class ProviderEvent {
 public:
  virtual ~ProviderEvent() = default;

 private:
  // Events are told apart by their type; the marker's operation does nothing.
  virtual void providerEvent() const {}
};

// The folder's message count changed to ApproxCount (IMAP: EXISTS).
struct EventNewMessages : ProviderEvent {
  std::string Folder;
  int64_t ApproxCount = 0;
};

// A message left the folder; MessageID is empty when the provider cannot
// tell which one (IMAP EXPUNGE).
struct EventMessageGone : ProviderEvent {
  std::string Folder;
  std::string MessageID;
};

// With Folder set the watch lost its connection and is retrying; with Folder
// empty the watch ended and Err says why.
struct EventConnectionLost : ProviderEvent {
  std::string Folder;
  kestiva::Error Err;
};

// A message's flags changed elsewhere; an absent value was not reported.
struct EventStateChanged : ProviderEvent {
  std::string Folder;
  std::string MessageID;
  std::optional<bool> IsRead;
  std::optional<bool> Flagged;
  // The message's modification sequence as the report gives it (RFC 7162);
  // 0 when it gives none.
  uint64_t ModSeq = 0;
};

using ProviderEventPtr = std::shared_ptr<const ProviderEvent>;
using EventQueue = Channel<ProviderEventPtr>;

// Fixed errors; callers compare with Is(), which sees through wrapping.
extern const kestiva::Error ErrNotSupported;
extern const kestiva::Error ErrNotConnected;
extern const kestiva::Error ErrNotFoundAtPointer;
extern const kestiva::Error ErrCursorExpired;
extern const kestiva::Error ErrNoSentFolder;
// The folder's identity (IMAP: UIDVALIDITY) is no longer the one the id was
// recorded under, so the id may name another message now: nothing was done.
// The caller finds the message again (by its Message-ID) and the folder is
// listed afresh.
extern const kestiva::Error ErrStaleUIDValidity;
// The server would not open the folder (IMAP: it refused the SELECT). It
// may be being re-created, renamed or deleted on the server: the message is
// neither known to be there nor known to be gone, and the connection is not
// known to be dead. The caller has the folder listed afresh and finds the
// message again once the server opens the folder.
extern const kestiva::Error ErrFolderUnavailable;

// The mandatory interface. Every operation but Close takes the request's
// context first (cancellation and deadline). "folder" is the Name of a
// ProviderFolder, "id" a provider message id. Unless said otherwise an error
// means nothing was changed or returned.
class MailProvider {
 public:
  virtual ~MailProvider() = default;

  virtual kestiva::Error AppendDraft(const Context& ctx, const std::string& folder, const std::string& raw) = 0;
  virtual kestiva::Error AppendToSent(const Context& ctx, const std::string& folder, const std::string& raw) = 0;
  // ErrNotSupported when the provider has no such mechanism or mod_seq is 0.
  virtual Result<std::vector<FlagChange>> ChangesSince(const Context& ctx, const std::string& folder,
                                                       uint64_t mod_seq) = 0;
  // May run on another thread to break a hung operation.
  virtual kestiva::Error Close() = 0;
  // known may be null.
  virtual Result<std::vector<ProviderMessage>> CompleteThread(const Context& ctx, const std::string& folder,
                                                              const std::vector<std::string>& referenced,
                                                              const std::map<std::string, bool>* known) = 0;
  virtual kestiva::Error Connect(const Context& ctx) = 0;
  virtual Result<int64_t> CountMessagesSince(const Context& ctx, const std::string& folder, TimePoint since) = 0;
  virtual kestiva::Error CreateFolder(const Context& ctx, const std::string& name) = 0;
  virtual kestiva::Error DeleteMessage(const Context& ctx, const std::string& folder, const std::string& id) = 0;
  virtual Result<std::string> FetchAttachment(const Context& ctx, const std::string& folder, const std::string& id,
                                              const std::string& part_id) = 0;
  virtual Result<std::vector<AttachmentInfo>> FetchAttachmentMetadata(const Context& ctx,
                                                                      const std::string& folder,
                                                                      const std::string& id) = 0;
  // ErrNotFoundAtPointer when the message is not there.
  virtual Result<MessageBody> FetchBody(const Context& ctx, const std::string& folder, const std::string& id) = 0;
  // May return found messages together with an error: `err` is set then.
  virtual std::vector<ProviderMessage> FetchByMessageIDs(const Context& ctx, const std::string& folder,
                                                         const std::vector<std::string>& ids,
                                                         kestiva::Error* err) = 0;
  // Ids not found are absent from the map.
  virtual Result<std::map<std::string, MessageFlags>> FetchFlags(const Context& ctx, const std::string& folder,
                                                                 const std::vector<std::string>& ids) = 0;
  virtual Result<std::string> FetchRawSource(const Context& ctx, const std::string& folder,
                                             const std::string& id) = 0;
  virtual std::vector<ProviderMessage> FetchRecipientsByMessageIDs(const Context& ctx, const std::string& folder,
                                                                   const std::vector<std::string>& ids,
                                                                   kestiva::Error* err) = 0;
  // nullopt when not found; folders empty = all. A folder the server would
  // not open is passed over; when it would open none of them the answer is
  // ErrFolderUnavailable, not "not found".
  virtual Result<std::optional<MessageLocation>> FindByRFCMessageID(const Context& ctx,
                                                                    const std::string& message_id,
                                                                    const std::vector<std::string>& folders) = 0;
  virtual Result<mailprovider::FolderState> FolderState(const Context& ctx, const std::string& folder) = 0;
  virtual Result<std::vector<std::string>> ListAllMessageIDs(const Context& ctx, const std::string& folder) = 0;
  virtual Result<std::vector<ProviderFolder>> ListFolders(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> ListMessageIDsRange(const Context& ctx, const std::string& folder,
                                                               TimePoint from, TimePoint to) = 0;
  virtual Result<std::vector<std::string>> ListMessageIDsSince(const Context& ctx, const std::string& folder,
                                                               TimePoint since) = 0;
  virtual Result<std::vector<ProviderMessage>> ListNewMessages(const Context& ctx, const std::string& folder,
                                                               const std::string& cursor) = 0;
  virtual Result<std::vector<ProviderMessage>> ListRecentMessages(const Context& ctx, const std::string& folder,
                                                                  int limit) = 0;
  virtual kestiva::Error MarkFlagged(const Context& ctx, const std::string& folder, const std::string& id,
                                     bool flagged) = 0;
  virtual kestiva::Error MarkRead(const Context& ctx, const std::string& folder, const std::string& id,
                                  bool read) = 0;
  // The new id in the destination, empty when the provider cannot tell.
  virtual Result<std::string> MoveMessage(const Context& ctx, const std::string& from, const std::string& id,
                                          const std::string& to) = 0;
  virtual kestiva::Error Ping(const Context& ctx) = 0;
  virtual kestiva::Error RenameFolder(const Context& ctx, const std::string& old_name,
                                      const std::string& new_name) = 0;
  // With limit > 0 at most limit ids, the newest.
  virtual Result<std::vector<std::string>> Search(const Context& ctx, const std::string& folder,
                                                  const SearchCriteria& criteria, int limit) = 0;
  // The provider id of the sent copy; empty is success too.
  virtual Result<std::string> SendMessage(const Context& ctx, const std::vector<std::string>& recipients,
                                          const std::string& raw, const std::string& rfc_message_id,
                                          const std::string& extra) = 0;
  // ErrNotSupported for providers without push; their callers poll.
  virtual Result<std::shared_ptr<EventQueue>> Watch(const Context& ctx, const std::vector<std::string>& folders) = 0;
};

// ---- Optional capabilities ------------------------------------------------

class ThreadMemberFetcher {
 public:
  virtual ~ThreadMemberFetcher() = default;
  virtual Result<std::vector<ProviderMessage>> FetchThreadMembers(const Context& ctx,
                                                                  const std::string& thread_id) = 0;
};

class LabelAdder {
 public:
  virtual ~LabelAdder() = default;
  virtual kestiva::Error AddLabel(const Context& ctx, const std::string& id, const std::string& label) = 0;
};

class UserLabelNamer {
 public:
  virtual ~UserLabelNamer() = default;
  virtual Result<std::map<std::string, std::string>> UserLabelNames(const Context& ctx) = 0;
};

class SentNoticeStore {
 public:
  virtual ~SentNoticeStore() = default;
  virtual Result<std::vector<SentItem>> FindSentNotices(const Context& ctx, const SentNoticeQuery& q) = 0;
  virtual kestiva::Error InsertIntoSent(const Context& ctx, const std::string& raw,
                                        const std::map<std::string, std::string>& props) = 0;
};

class rangeFetcher {
 public:
  virtual ~rangeFetcher() = default;
  virtual Result<std::vector<ProviderMessage>> ListNewMessagesRange(const Context& ctx, const std::string& folder,
                                                                    uint32_t lowest_uid, uint32_t highest_uid) = 0;
};

// A range fetcher that can send the caller's next range ahead on its
// connection, so the server works on it while the caller stores this one.
// next_lowest 0 means there is no next range. A call for any other range
// next simply fetches afresh.
class pipelinedRangeFetcher {
 public:
  virtual ~pipelinedRangeFetcher() = default;
  virtual Result<std::vector<ProviderMessage>> ListNewMessagesRangeThen(const Context& ctx, const std::string& folder,
                                                                        uint32_t lowest_uid, uint32_t highest_uid,
                                                                        uint32_t next_lowest,
                                                                        uint32_t next_highest) = 0;
};

class newIDLister {
 public:
  virtual ~newIDLister() = default;
  virtual Result<std::vector<std::string>> ListNewMessageIDs(const Context& ctx, const std::string& folder,
                                                             const std::string& cursor, int limit) = 0;
};

class limitedSinceLister {
 public:
  virtual ~limitedSinceLister() = default;
  virtual Result<std::vector<std::string>> ListMessageIDsSinceLimit(const Context& ctx, const std::string& folder,
                                                                    TimePoint since, int limit) = 0;
};

class bulkReadMarker {
 public:
  virtual ~bulkReadMarker() = default;
  virtual kestiva::Error MarkReadBulk(const Context& ctx, const std::string& folder,
                                      const std::vector<std::string>& ids, bool read) = 0;
};

class modSeqMarker {
 public:
  virtual ~modSeqMarker() = default;
  virtual Result<uint64_t> MarkFlaggedModSeq(const Context& ctx, const std::string& folder, const std::string& id,
                                             bool flagged) = 0;
  virtual Result<uint64_t> MarkReadModSeq(const Context& ctx, const std::string& folder, const std::string& id,
                                          bool read) = 0;
};

// Every message of a folder as an id and its Message-ID, listed in one go
// under one identity: how a folder whose ids all changed (a new IMAP
// UIDVALIDITY, messages renumbered) is matched to the rows that held the
// old ones.
struct IndexedMessage {
  std::string ID;            // provider message id under Identity
  std::string RFCMessageID;  // normalised: no angle brackets, lower case; "" without one
  std::string ReceivedAt;    // RFC 3339 in UTC; "" when unknown
};
struct FolderIndex {
  std::string Identity;
  std::vector<IndexedMessage> Messages;
};
class folderIndexLister {
 public:
  virtual ~folderIndexLister() = default;
  virtual Result<FolderIndex> ListFolderIndex(const Context& ctx, const std::string& folder) = 0;
};

class mailboxDeltaSource {
 public:
  virtual ~mailboxDeltaSource() = default;
  virtual Result<MailboxDelta> MailboxChangesSince(const Context& ctx, const std::string& cursor) = 0;
  virtual Result<std::string> MailboxCursor(const Context& ctx) = 0;
};

class boundedMailboxDeltaSource {
 public:
  virtual ~boundedMailboxDeltaSource() = default;
  virtual Result<MailboxDelta> MailboxChangesSinceBounded(const Context& ctx, const std::string& cursor,
                                                          int most_changes) = 0;
};

class globalIDProvider {
 public:
  virtual ~globalIDProvider() = default;
  virtual bool GlobalMessageIDs() const = 0;
};

class watchCapable {
 public:
  virtual ~watchCapable() = default;
  virtual Result<WatchState> StartWatch(const Context& ctx, const std::string& topic) = 0;
  virtual kestiva::Error StopWatch(const Context& ctx) = 0;
};

class selfAddressLister {
 public:
  virtual ~selfAddressLister() = default;
  virtual std::string SelfAddressSource() const = 0;
  virtual Result<std::vector<std::string>> SelfAddresses(const Context& ctx) = 0;
};

class attachmentIndexSource {
 public:
  virtual ~attachmentIndexSource() = default;
  virtual Result<std::vector<std::string>> AttachmentMessageIDs(const Context& ctx, int limit) = 0;
  virtual Result<std::vector<ProviderMessage>> FetchWithAttachments(const Context& ctx,
                                                                    const std::vector<std::string>& ids) = 0;
};

// A provider whose part list names every part a message carries that is
// worth reading on its own, its files and an iCalendar alternative beside
// its text alike, each by a handle FetchAttachment takes (the IMAP body
// structure). The others list files only: what else a message carries is
// found in its raw source.
class bodyPartLister {
 public:
  virtual ~bodyPartLister() = default;
  virtual Result<std::vector<AttachmentInfo>> ListBodyParts(const Context& ctx, const std::string& folder,
                                                            const std::string& id) = 0;
};

// A provider without a socket to force-close; one handle is shared by all
// concurrent callers.
class SocketlessProvider {
 public:
  virtual ~SocketlessProvider() = default;
  virtual bool Socketless() const = 0;
};

// A provider whose Connect signs in with an exchange of its own (IMAP
// LOGIN or AUTHENTICATE), bounded step by step: reaching the server (the
// dial, TLS and its greeting) within `reach`, then the server's answer to
// the sign-in within `sign_in` of the sign-in going out, when
// `sign_in_sent` (may be empty) is told. A server that takes long to check
// a password is answering, only slowly: its own bound, longer than the
// reach's. The caller's context bounds the whole.
// How long the server's answer to a sign-in is awaited (SteppedConnect):
// well beyond the bound for reaching it, as a server that checks a
// password against a busy directory may take most of a minute.
inline constexpr Duration kSignInAnswerBound = std::chrono::seconds(90);

class SteppedConnect {
 public:
  virtual ~SteppedConnect() = default;
  virtual Error ConnectInSteps(const Context& ctx, Duration reach, Duration sign_in,
                               std::function<void()> sign_in_sent) = 0;
};

// True once the provider has seen its credentials refused.
class AuthFailedReporter {
 public:
  virtual ~AuthFailedReporter() = default;
  virtual bool AuthFailed() const = 0;
};

// ---- Background-priority mark ---------------------------------------------

// Marks the request as background work; only the REST providers' rate
// limiting reads the mark.
Context WithBackgroundPriority(const Context& ctx);
// True only when the mark holds the boolean true.
bool IsBackgroundPriority(const Context& ctx);
// Clears a true mark; returns ctx itself when there is no true mark.
Context WithForegroundPriority(const Context& ctx);

}  // namespace kestiva::mailprovider
