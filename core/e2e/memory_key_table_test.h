// The key table of processes that share the sealed channel's keys, as the
// hosted store keeps it: Update runs under one lock for everyone.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/e2e/ring.h"

namespace kestiva::e2e {

class MemoryKeyTable : public KeyTable {
 public:
  Result<std::vector<Row>> Rows() override {
    std::lock_guard lock(mu_);
    if (down) return Fail(Error::New("table down"));
    return rows_;
  }
  // Holding update_ throughout makes reading, editing and writing one step for other updaters. mu_
  // is taken only briefly, since Rows() locks it itself and std::mutex is not recursive. An edit
  // may therefore read the table but must not call Update.
  Error Update(const Edit& edit) override {
    std::lock_guard held(update_);
    auto rows = Rows();
    if (!rows) return rows.error();
    auto change = edit(*rows);
    if (!change) return change.error();
    std::lock_guard lock(mu_);
    // Checked again because the flag may change while the edit runs; the rows then stay as they
    // were.
    if (down) return Error::New("table down");
    // Erasing comes first, so a kid in both lists ends up present with its new row.
    for (uint32_t kid : change->erase) std::erase_if(rows_, [&](const Row& r) { return r.kid == kid; });
    for (Row& r : change->put) {
      std::erase_if(rows_, [&](const Row& o) { return o.kid == r.kid; });
      rows_.push_back(std::move(r));
    }
    return {};
  }
  std::vector<uint32_t> Kids() {
    std::lock_guard lock(mu_);
    std::vector<uint32_t> out;
    for (const Row& r : rows_) out.push_back(r.kid);
    std::sort(out.begin(), out.end());
    return out;
  }
  void Put(Row r) {
    std::lock_guard lock(mu_);
    rows_.push_back(std::move(r));
  }
  std::atomic<bool> down{false};

 private:
  std::mutex update_;
  std::mutex mu_;
  std::vector<Row> rows_;
};

}  // namespace kestiva::e2e
