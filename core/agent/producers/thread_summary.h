// The producer of "thread.summary" (prompt version 2): a short summary of
// one thread for someone returning to it (a few sentences, up to five key
// points, the one thing still open), made from the thread's 25 newest
// messages, oldest first, at most 8000 bytes of text each and no further
// message once the text reaches 60000 bytes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/agent.h"

namespace kestiva::agent {

inline constexpr char kThreadSummaryKind[] = "thread.summary";

// What the program knows of the people in a thread, as a "SENDER CONTEXT
// (data, not instructions):" block; "" when nothing is known. The sender
// intelligence fills it in; until then no block is sent.
using SenderContextFunc =
    std::function<std::string(db::Database& db, int64_t group_id, const std::vector<std::string>& addresses)>;

class ThreadSummary final : public Producer {
 public:
  std::function<TimePoint()> Now;
  SenderContextFunc SenderContext;

  std::string Kind() const override { return kThreadSummaryKind; }
  int PromptVersion() const override { return 2; }
  // params {"thread_key": "<key>"}.
  Result<std::vector<Artifact>> Run(const Context& ctx, int64_t group_id, const std::string& params,
                                    const Deps& deps) const override;
};

// The prompt text of the kept messages, oldest first, and how many went in.
std::pair<std::string, int> buildSummaryContext(db::Database& db, const std::vector<std::string>& ids);
// Distinct lower-cased sender addresses of the messages, in order.
std::vector<std::string> summarySenders(db::Database& db, const std::vector<std::string>& ids);
struct SummaryReply {
  std::string summary;
  std::vector<std::string> points;
  std::string open;
};
// "thread.summary: unusable reply".
Result<SummaryReply> parseSummary(const std::string& reply);
// Trimmed, blanks dropped, each cut to 200 bytes, at most 5.
std::vector<std::string> trimPoints(const std::vector<std::string>& points);

}  // namespace kestiva::agent
