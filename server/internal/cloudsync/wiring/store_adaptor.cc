/*
 * Translates between the engine's interfaces and the hub's store and vault, and builds an engine
 * that owns the translators. Calls pass straight through, with structs copied field by field where
 * the two sides have their own types. The adaptors keep no state beyond a reference to the store
 * or vault, so rules such as lease expiry, queue order and clock checks are the store's. Errors
 * are passed on unchanged, and a missing row stays an empty optional. NewEngine creates the
 * adaptors, hands them to the engine and then attaches the calendar and replay before returning
 * it.
 */
#include "server/internal/cloudsync/wiring/store_adaptor.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/replay/replay.h"

namespace kestiva::server::cloudsync {

// Has three outcomes the caller must tell apart: an error, success with no credential, and success
// with one. The double dereference below opens the Result and then the optional.
Result<std::optional<StandinCredential>> StoreAdaptor::GetStandinCredential(const std::string& user_id,
                                                                            const std::string& account) {
  auto row = s_.GetStandinCredential(user_id, account);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return std::optional<StandinCredential>();
  const store::StandinCredential& c = **row;
  // Filled by position, so the order must match the fields of the engine's struct. Most neighbours
  // are strings, and two swapped ones would still compile.
  return std::optional<StandinCredential>(StandinCredential{c.AccountEmail, c.Provider, c.AuthType, c.IMAPHost,
                                                            c.IMAPPort, c.SMTPHost, c.SMTPPort, c.Sealed, c.Transport,
                                                            c.GroupUUID, c.GroupName});
}

// The mirror of GetStandinCredential: a field added to one must be added to the other, or it is
// lost on the way through the store. The ports need the cast because braces do not allow a
// narrowing conversion.
Error StoreAdaptor::PutStandinCredential(const std::string& user_id, const StandinCredential& c) {
  return s_.PutStandinCredential(
      user_id, store::StandinCredential{c.AccountEmail, c.Provider, c.AuthType, c.IMAPHost, static_cast<int>(c.IMAPPort),
                                        c.SMTPHost, static_cast<int>(c.SMTPPort), c.Sealed, c.Transport, c.GroupUUID,
                                        c.GroupName});
}

Result<std::vector<std::string>> StoreAdaptor::StandinAccounts(const std::string& user_id) {
  return s_.StandinAccounts(user_id);
}

Result<std::vector<std::string>> StoreAdaptor::AllUserIDs() { return s_.AllUserIDs(); }

Result<std::optional<std::string>> StoreAdaptor::UserKey(const std::string& user_id) { return s_.UserKey(user_id); }

// Copies these six fields only; whatever else the store's row has keeps its default value.
Error StoreAdaptor::RecordEvent(const HubEvent& e) {
  store::Event row;
  row.UserID = e.UserID;
  row.Account = e.Account;
  row.Kind = e.Kind;
  row.Severity = e.Severity;
  row.Message = e.Message;
  row.Detail = e.Detail;
  return s_.RecordEvent(std::move(row));
}

// The ID and creation time of the failure are not passed on, though TriageFailuresSince returns
// both from the store's row.
Error StoreAdaptor::RecordTriageFailure(const std::string& user_id, const HubTriageFailure& f) {
  store::TriageFailure row;
  row.Account = f.Account;
  row.MessageID = f.MessageID;
  row.Subject = f.Subject;
  row.Kind = f.Kind;
  row.Detail = f.Detail;
  row.Outcome = f.Outcome;
  return s_.RecordTriageFailure(user_id, row);
}

Result<std::vector<HubTriageFailure>> StoreAdaptor::TriageFailuresSince(const std::string& user_id,
                                                                        const std::string& account, int64_t since) {
  auto rows = s_.TriageFailuresSince(user_id, account, since, 0);
  if (!rows) return Fail(rows.error());
  std::vector<HubTriageFailure> out;
  for (const auto& r : *rows) {
    // Filled by position as well, and the order differs from the one in RecordTriageFailure: the
    // outcome comes last, after the time and the ID.
    out.push_back({r.Account, r.MessageID, r.Subject, r.Kind, r.Detail, r.CreatedAt, r.ID, r.Outcome});
  }
  return out;
}

Result<std::vector<metasync::SyncRecord>> StoreAdaptor::RecordsInNamespace(const std::string& user_id,
                                                                           const std::string& ns) {
  return s_.RecordsInNamespace(user_id, ns);
}

// A claim refused because another holds the lease is a success with Granted false and the holder's
// name. An error means that the store call itself failed.
Result<LumbetLeaseGrant> StoreLumbet::ClaimLumbetLease(const std::string& user_id, const std::string& owner,
                                                       int64_t ttl_ms, bool force) {
  auto l = s_.ClaimLumbetLease(user_id, owner, ttl_ms, force);
  if (!l) return Fail(l.error());
  return LumbetLeaseGrant{l->Granted, l->Owner, l->ExpiresAt};
}

Result<int64_t> StoreLumbet::EnqueueLumbetCommand(const std::string& user_id, std::string_view ciphertext) {
  return s_.EnqueueLumbetCommand(user_id, ciphertext);
}

// The count goes to the store as it is, and the store decides what a value out of range means. The
// ciphertexts are moved, as the rows are local and not used again.
Result<std::vector<LumbetQueuedCommand>> StoreLumbet::DrainLumbetCommands(const std::string& user_id, int n) {
  auto rows = s_.DrainLumbetCommands(user_id, n);
  if (!rows) return Fail(rows.error());
  std::vector<LumbetQueuedCommand> out;
  out.reserve(rows->size());
  for (store::LumbetCommand& c : *rows) out.push_back({c.ID, std::move(c.Ciphertext)});
  return out;
}

Error StoreLumbet::PutLumbetResult(const std::string& user_id, int64_t id, std::string_view ciphertext,
                                   int64_t at_ms) {
  return s_.PutLumbetResult(user_id, id, ciphertext, at_ms);
}

Result<std::optional<std::string>> StoreLumbet::GetLumbetResult(const std::string& user_id, int64_t id) {
  return s_.GetLumbetResult(user_id, id);
}

Error StoreLumbet::PutLumbetSnapshot(const std::string& user_id, std::string_view ciphertext, int64_t stamp_ms) {
  return s_.PutLumbetSnapshot(user_id, ciphertext, stamp_ms);
}

// The ciphertext is moved out of the local result, so it is not copied again on its way to the
// caller.
Result<std::optional<LumbetStoredSnapshot>> StoreLumbet::GetLumbetSnapshot(const std::string& user_id) {
  auto snap = s_.GetLumbetSnapshot(user_id);
  if (!snap) return Fail(snap.error());
  if (!snap->has_value()) return std::optional<LumbetStoredSnapshot>();
  return std::optional<LumbetStoredSnapshot>(LumbetStoredSnapshot{std::move((*snap)->Ciphertext), (*snap)->UpdatedAt});
}

Result<std::optional<int64_t>> StoreLumbet::GetLumbetSnapshotUpdatedAt(const std::string& user_id) {
  return s_.GetLumbetSnapshotUpdatedAt(user_id);
}

Result<std::vector<LumbetPushSubscription>> StoreLumbet::ListPushSubscriptions(const std::string& user_id) {
  auto subs = s_.ListPushSubscriptions(user_id);
  if (!subs) return Fail(subs.error());
  std::vector<LumbetPushSubscription> out;
  out.reserve(subs->size());
  for (const store::PushSubscription& p : *subs) out.push_back({p.Endpoint, p.UserID, p.DeviceID, p.P256dh, p.Auth});
  return out;
}

Error StoreLumbet::DeletePushEndpoint(const std::string& endpoint) { return s_.DeletePushEndpoint(endpoint); }

// The store decides whether the generator is called at all. It runs only when no pair exists yet,
// and the result has the public key first.
Result<std::pair<std::string, std::string>> StoreLumbet::VAPIDKeys(const LumbetKeyGenerator& generate) {
  return s_.VAPIDKeys(generate);
}

// The accepted list can be shorter than the input, since records with an older clock are left out
// without an error. Callers should go by this list and not by what they sent.
Result<LumbetAccepted> StoreLumbet::PutRecordsAccepted(const std::string& user_id,
                                                       const std::vector<metasync::SyncRecord>& records) {
  auto put = s_.PutRecordsAccepted(user_id, records);
  if (!put) return Fail(put.error());
  return LumbetAccepted{std::move(put->cursor), std::move(put->accepted)};
}

Result<std::optional<std::string>> StoreLumbet::RecordHLC(const std::string& user_id, const std::string& ns,
                                                          const std::string& key) {
  return s_.RecordHLC(user_id, ns, key);
}

Result<std::vector<metasync::SyncRecord>> StoreLumbet::RecordsInNamespace(const std::string& user_id,
                                                                          const std::string& ns) {
  return s_.RecordsInNamespace(user_id, ns);
}

// Open and Seal build the vault's place from the same three fields in the same order. Change both
// together, or a value may be opened under another place than the one it was sealed for.
Result<encryption::SecretString> VaultSealer::Open(const SealPlace& place, std::string_view sealed) {
  return v_.OpenAt(vault::Place{place.purpose, place.user_id, place.row}, sealed);
}

Result<std::string> VaultSealer::Seal(const SealPlace& place, std::string_view plain) {
  return v_.SealAt(vault::Place{place.purpose, place.user_id, place.row}, plain);
}

namespace {

// Ties the life of the adaptors to the engine, which itself holds only plain pointers to them.
class hubEngine final : public Engine {
 public:
  hubEngine(std::unique_ptr<StoreAdaptor> s, std::unique_ptr<VaultSealer> v, std::unique_ptr<StoreLumbet> l,
            std::string dir)
      : Engine(s.get(), v.get(), std::move(dir)), s_(std::move(s)), v_(std::move(v)), l_(std::move(l)) {
    // Takes the member l_, because the parameter l is empty after the move. The get() calls above
    // are sound because the base class is initialized before the members take over the pointers.
    AttachPhone(*this, l_.get());
  }
  // The engine's tasks use the adaptors: stop them first.
  ~hubEngine() override { Shutdown(); }

 private:
  std::unique_ptr<StoreAdaptor> s_;
  std::unique_ptr<VaultSealer> v_;
  std::unique_ptr<StoreLumbet> l_;
};

}  // namespace

// Both store adaptors refer to the same store, so the phone and the engine see the same records.
std::unique_ptr<Engine> NewEngine(store::Store& s, vault::Sealer& v, std::string data_dir) {
  auto engine = std::make_unique<hubEngine>(std::make_unique<StoreAdaptor>(s), std::make_unique<VaultSealer>(v),
                                            std::make_unique<StoreLumbet>(s), std::move(data_dir));
  // The hub calendar and its push receivers, and the replay of what the
  // devices push, as every hub engine has them.
  installCalendarHooks(*engine);
  // The overload that takes a HubStore makes the same two calls, so a hook every engine needs
  // belongs in both. The phone is attached in hubEngine's constructor, and so comes before these.
  AttachReplay(*engine);
  return engine;
}

}  // namespace kestiva::server::cloudsync
