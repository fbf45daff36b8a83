// The records client that seals payloads with the group data key on the way
// to the hub and opens them on the way back, so the hub stores and forwards
// ciphertext only (namespace, key, clock, tombstone flag and origin stay in
// the clear for its last-writer-wins bookkeeping).
//
// A pulled record whose payload does not open (another key, tampered, not
// base64) is left out of the page and kept aside for the caller to park:
// the cursor still moves past it, and nothing is lost.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/metasync/metasync.h"

namespace kestiva::services::crossdevice {

class EncryptingClient final : public metasync::SyncClient, public metasync::PagedPuller {
 public:
  // `inner` must outlive this client; `dek` is the 32-byte group data key.
  EncryptingClient(metasync::SyncClient& inner, std::string dek) : inner_(inner), dek_(std::move(dek)) {}

  // Seals every non-empty payload of a copy; one that fails to seal fails
  // the whole push before anything is sent.
  Result<std::string> Push(const Context& ctx, const std::vector<metasync::SyncRecord>& records) override;
  Result<Page> Pull(const Context& ctx, const std::string& since) override;
  Result<Page> PullPage(const Context& ctx, const std::string& since, int limit) override;

  // The records set aside since the last take, exactly as received.
  std::vector<metasync::SyncRecord> takeSealed();
  const std::string& key() const { return dek_; }

 private:
  std::vector<metasync::SyncRecord> open(std::vector<metasync::SyncRecord> records);

  metasync::SyncClient& inner_;
  const std::string dek_;
  std::mutex mu_;  // guards sealed_
  std::vector<metasync::SyncRecord> sealed_;
};

}  // namespace kestiva::services::crossdevice
