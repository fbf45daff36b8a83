// Batched failure reports: failure items added within a short window go
// out together as "operations:failed" events of at most 50 items, so a
// bulk action that fails for hundreds of messages raises a handful of
// events instead of one per message.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "core/base/clock.h"
#include "core/db/operations/operations.h"
#include "core/events/emitter.h"

namespace kestiva::services::operations {

inline constexpr size_t kFailureChunk = 50;
inline constexpr Duration kFailureWindow = std::chrono::milliseconds(250);

// The sentence for a reply to an invitation (titled `summary`, "" when
// unknown) that failed for good with the stored error `detail`: what became
// of the answer, and what sends it.
// `outcome`: the stored record of the failed try ("" for none, as for a
// sync server's report).
std::string rsvpReplyFailureMessage(const std::string& summary, const std::string& detail,
                                    const std::string& outcome = "");

// The failure item of an operation that failed with `err`: account_id,
// batch_id, kind, rfc_message_id, message, detail (the stored 500 bytes),
// email_id; an invitation's reply says what became of its answer and
// carries the invitation's title as "subject".
nlohmann::json failureItem(const db::Operation& op, const Error& err);

// Emits the items as "operations:failed" {"failures": [...]}, 50 a time, in
// order; nothing without an emitter or items.
void emitOpFailures(events::Emitter* emitter, const std::vector<nlohmann::json>& items);

class opFailureBatcher {
 public:
  // `emitter` is asked anew at each flush and may return null (the items
  // are dropped then). Timers run on `clock`.
  opFailureBatcher(std::function<events::Emitter*()> emitter, Duration window, Clock& clock);
  ~opFailureBatcher();

  // Queues the item; the first of a batch arms the window's timer, the 50th
  // flushes at once.
  void Add(nlohmann::json item);
  // Emits everything pending now.
  void Flush();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace kestiva::services::operations
