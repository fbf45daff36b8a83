#include "server/internal/cloudsync/testing/fakes.h"

#include <sodium.h>

#include <algorithm>

#include "core/base/text.h"

namespace kestiva::server::cloudsync::testing {

Result<std::optional<StandinCredential>> FakeHubStore::GetStandinCredential(const std::string& user_id,
                                                                             const std::string& account) {
  std::lock_guard lk(mu_);
  if (fail_reads_ > 0) {
    --fail_reads_;
    return Fail(Error::New("fake store: read failed"));
  }
  auto u = creds_.find(user_id);
  if (u == creds_.end()) return std::optional<StandinCredential>();
  auto c = u->second.find(ToLowerASCII(TrimSpace(account)));
  if (c == u->second.end()) return std::optional<StandinCredential>();
  return std::optional<StandinCredential>(c->second);
}

void FakeHubStore::DropCredential(const std::string& user_id, const std::string& account) {
  std::lock_guard lk(mu_);
  if (auto u = creds_.find(user_id); u != creds_.end()) u->second.erase(ToLowerASCII(TrimSpace(account)));
}

Error FakeHubStore::PutStandinCredential(const std::string& user_id, const StandinCredential& cred) {
  std::lock_guard lk(mu_);
  ++writes_;
  if (fail_writes_ > 0) {
    --fail_writes_;
    return Error::New("fake store: credential write failed");
  }
  creds_[user_id][ToLowerASCII(TrimSpace(cred.AccountEmail))] = cred;
  if (std::find(users_.begin(), users_.end(), user_id) == users_.end()) users_.push_back(user_id);
  return {};
}

Result<std::vector<std::string>> FakeHubStore::StandinAccounts(const std::string& user_id) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  auto u = creds_.find(user_id);
  if (u != creds_.end()) {
    for (const auto& [_, c] : u->second) out.push_back(c.AccountEmail);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> FakeHubStore::AllUserIDs() {
  std::lock_guard lk(mu_);
  return users_;
}

Result<std::optional<std::string>> FakeHubStore::UserKey(const std::string& user_id) {
  std::lock_guard lk(mu_);
  auto k = keys_.find(user_id);
  if (k == keys_.end()) return std::optional<std::string>();
  return std::optional<std::string>(k->second);
}

Error FakeHubStore::RecordEvent(const HubEvent& e) {
  {
    std::lock_guard lk(mu_);
    events_.push_back(e);
  }
  if (OnEvent) OnEvent(e);
  return {};
}

Error FakeHubStore::RecordTriageFailure(const std::string& user_id, const HubTriageFailure& f) {
  std::lock_guard lk(mu_);
  auto& list = triage_[user_id];
  list.push_back(f);
  list.back().ID = static_cast<int64_t>(list.size());
  return {};
}

Result<std::vector<HubTriageFailure>> FakeHubStore::TriageFailuresSince(const std::string& user_id,
                                                                        const std::string& account, int64_t since) {
  std::lock_guard lk(mu_);
  std::vector<HubTriageFailure> out;
  for (const auto& f : triage_[user_id]) {
    if (EqualFoldASCII(f.Account, account) && f.ID > since) out.push_back(f);
  }
  return out;
}

Result<std::vector<metasync::SyncRecord>> FakeHubStore::RecordsInNamespace(const std::string& user_id,
                                                                           const std::string& ns) {
  std::lock_guard lk(mu_);
  std::vector<metasync::SyncRecord> out;
  for (const auto& r : records_[user_id]) {
    if (r.Namespace == ns) out.push_back(r);
  }
  return out;
}

void FakeHubStore::AddUser(const std::string& user_id) {
  std::lock_guard lk(mu_);
  if (std::find(users_.begin(), users_.end(), user_id) == users_.end()) users_.push_back(user_id);
}

void FakeHubStore::SetUserKey(const std::string& user_id, std::string sealed) {
  std::lock_guard lk(mu_);
  keys_[user_id] = std::move(sealed);
}

void FakeHubStore::AddRecord(const std::string& user_id, metasync::SyncRecord r) {
  std::lock_guard lk(mu_);
  // As the hub's store: the newest record per key, in the order written.
  auto& list = records_[user_id];
  std::erase_if(list, [&](const metasync::SyncRecord& x) {
    return x.Namespace == r.Namespace && x.LogicalKey == r.LogicalKey;
  });
  list.push_back(std::move(r));
}

void FakeHubStore::FailCredentialReads(int n) {
  std::lock_guard lk(mu_);
  fail_reads_ = n;
}

void FakeHubStore::FailCredentialWrites(int n) {
  std::lock_guard lk(mu_);
  fail_writes_ = n;
}

int FakeHubStore::CredentialWrites() const {
  std::lock_guard lk(mu_);
  return writes_;
}

std::vector<HubEvent> FakeHubStore::Events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<HubEvent> FakeHubStore::EventsOf(const std::string& kind) const {
  std::lock_guard lk(mu_);
  std::vector<HubEvent> out;
  for (const auto& e : events_) {
    if (e.Kind == kind) out.push_back(e);
  }
  return out;
}

std::vector<HubTriageFailure> FakeHubStore::TriageFailures(const std::string& user_id) const {
  std::lock_guard lk(mu_);
  auto it = triage_.find(user_id);
  return it == triage_.end() ? std::vector<HubTriageFailure>() : it->second;
}

FakeSealer::FakeSealer() {
  if (sodium_init() < 0) abort();
  master_.resize(crypto_secretbox_KEYBYTES);
  randombytes_buf(master_.data(), master_.size());
}

std::string FakeSealer::placeKey(const SealPlace& place) const {
  const std::string info = place.purpose + '\0' + place.user_id + '\0' + place.row;
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(key.data()), key.size(),
                     reinterpret_cast<const unsigned char*>(info.data()), info.size(),
                     reinterpret_cast<const unsigned char*>(master_.data()), master_.size());
  return key;
}

Result<std::string> FakeSealer::Seal(const SealPlace& place, std::string_view plain) {
  {
    std::lock_guard lk(mu_);
    if (fail_seals_ > 0) {
      --fail_seals_;
      return Fail(Error::New("fake sealer: seal failed"));
    }
  }
  const std::string key = placeKey(place);
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, reinterpret_cast<const unsigned char*>(key.data()));
  return out;
}

Result<encryption::SecretString> FakeSealer::Open(const SealPlace& place, std::string_view sealed) {
  {
    std::lock_guard lk(mu_);
    if (fail_opens_ > 0) {
      --fail_opens_;
      return Fail(Error::New("fake sealer: vault locked"));
    }
  }
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return Fail(Error::New("sealed blob too short"));
  }
  const std::string key = placeKey(place);
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  encryption::SecretString out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return Fail(Error::New("fake sealer: message forged"));
  }
  return out;
}

void FakeSealer::FailOpens(int n) {
  std::lock_guard lk(mu_);
  fail_opens_ = n;
}

void FakeSealer::FailSeals(int n) {
  std::lock_guard lk(mu_);
  fail_seals_ = n;
}

}  // namespace kestiva::server::cloudsync::testing
