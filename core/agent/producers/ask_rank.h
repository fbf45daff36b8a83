// The two producers of "ask.rank": one attention band per listed ask,
// stored under the ask's thread key. An engine holds one of them.
//
//  - AskRank (prompt version 1) copies the action box's own bands, with
//    "rules" as the decider; no model.
//  - AskRankModel (prompt version 100) sends a few facts about each of the
//    first 60 threads (never message text) to the group's model and stores
//    the band it gives, or the action box's band for a thread it leaves
//    out, with the model's name as the decider.
//
// AskRankPerGroup holds both and runs, per group, the one that group can.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/agent/agent.h"
#include "core/agent/producers/asks.h"

namespace kestiva::agent {

inline constexpr char kAskRankKind[] = "ask.rank";

class AskRank final : public Producer {
 public:
  explicit AskRank(std::shared_ptr<AskLister> asks) : Asks(std::move(asks)) {}
  std::shared_ptr<AskLister> Asks;

  std::string Kind() const override { return kAskRankKind; }
  int PromptVersion() const override { return 1; }
  Result<std::vector<Artifact>> Run(const Context& ctx, int64_t group_id, const std::string& params,
                                    const Deps& deps) const override;
};

class AskRankModel final : public Producer {
 public:
  explicit AskRankModel(std::shared_ptr<AskLister> asks) : Asks(std::move(asks)) {}
  std::shared_ptr<AskLister> Asks;
  std::function<TimePoint()> Now;

  std::string Kind() const override { return kAskRankKind; }
  int PromptVersion() const override { return 100; }
  Result<std::vector<Artifact>> Run(const Context& ctx, int64_t group_id, const std::string& params,
                                    const Deps& deps) const override;
};

// The ask ranker of an engine whose groups differ in having a model: the
// model's ranking for a group that has one at the moment of the run, the
// rules' for the others, each with its own prompt version.
class AskRankPerGroup final : public Producer {
 public:
  explicit AskRankPerGroup(std::shared_ptr<AskLister> asks) : rules_(asks), model_(asks) {}

  std::string Kind() const override { return kAskRankKind; }
  int PromptVersion() const override { return model_.PromptVersion(); }
  const Producer& For(const Deps& deps) const override {
    if (deps.Complete) return model_;
    return rules_;
  }
  Result<std::vector<Artifact>> Run(const Context& ctx, int64_t group_id, const std::string& params,
                                    const Deps& deps) const override {
    return For(deps).Run(ctx, group_id, params, deps);
  }

 private:
  AskRank rules_;
  AskRankModel model_;
};

// The model's bands by thread key from its reply: "ask.rank: the model did
// not return usable JSON", "ask.rank: the model ranked nothing".
Result<std::map<std::string, std::string>> parseBands(const std::string& reply);

}  // namespace kestiva::agent
