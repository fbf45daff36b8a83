/*
 * Payloads are sealed just before a push and opened just after a pull, while the inner client does
 * the transport. Both pull paths run their page through open, which passes on readable records and
 * parks the others in sealed_. That list grows until takeSealed drains it.
 */
#include "core/services/crossdevice/sealing.h"

namespace kestiva::services::crossdevice {

Result<std::string> EncryptingClient::Push(const Context& ctx, const std::vector<metasync::SyncRecord>& records) {
  std::vector<metasync::SyncRecord> out = records;
  for (auto& r : out) {
    // Empty payloads travel as they are; open lets them through in the same way, so the two checks
    // must agree.
    if (r.Payload.empty()) continue;
    auto sealed = metasync::SealPayload(dek_, r, r.Payload);
    if (!sealed) return Fail(Wrap("crossdevice: seal " + r.Namespace + " payload", sealed.error()));
    r.Payload = std::move(*sealed);
  }
  return inner_.Push(ctx, out);
}

Result<metasync::SyncClient::Page> EncryptingClient::Pull(const Context& ctx, const std::string& since) {
  auto page = inner_.Pull(ctx, since);
  if (!page) return page;
  page->records = open(std::move(page->records));
  return page;
}

Result<metasync::SyncClient::Page> EncryptingClient::PullPage(const Context& ctx, const std::string& since,
                                                              int limit) {
  auto page = metasync::PullPage(ctx, inner_, since, limit);
  if (!page) return page;
  // The page may now hold fewer records than limit, even none, so its size does not show whether
  // more follow.
  page->records = open(std::move(page->records));
  return page;
}

std::vector<metasync::SyncRecord> EncryptingClient::open(std::vector<metasync::SyncRecord> records) {
  std::vector<metasync::SyncRecord> kept;
  kept.reserve(records.size());
  for (auto& r : records) {
    if (r.Payload.empty()) {
      kept.push_back(std::move(r));
      continue;
    }
    auto plain = metasync::OpenPayload(dek_, r);
    if (!plain) {
      std::lock_guard lk(mu_);
      // The payload is replaced only after a successful open, so r still carries its ciphertext
      // here.
      sealed_.push_back(std::move(r));
      continue;
    }
    r.Payload = std::move(*plain);
    kept.push_back(std::move(r));
  }
  return kept;
}

std::vector<metasync::SyncRecord> EncryptingClient::takeSealed() {
  std::lock_guard lk(mu_);
  std::vector<metasync::SyncRecord> out;
  out.swap(sealed_);
  return out;
}

}  // namespace kestiva::services::crossdevice
