// The tree of a parsed query, shared by the in-memory match (query.cc) and
// the compiler (compile.cc). Nodes are immutable once built; callers outside
// this package hold a Query and never see them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/db/records/records.h"

namespace kestiva::services::searchlang {

struct EvalContext {
  const db::EmailDB& email;
  const std::vector<std::string>& labels;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual bool eval(const EvalContext& c) const = 0;
  virtual bool usesTags() const { return false; }
};

using NodePtr = std::shared_ptr<const Node>;

class AndNode : public Node {
 public:
  AndNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {}
  bool eval(const EvalContext& c) const override { return a_->eval(c) && b_->eval(c); }
  bool usesTags() const override { return a_->usesTags() || b_->usesTags(); }
  const Node& a() const { return *a_; }
  const Node& b() const { return *b_; }

 private:
  NodePtr a_, b_;
};

class OrNode : public Node {
 public:
  OrNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {}
  bool eval(const EvalContext& c) const override { return a_->eval(c) || b_->eval(c); }
  bool usesTags() const override { return a_->usesTags() || b_->usesTags(); }
  const Node& a() const { return *a_; }
  const Node& b() const { return *b_; }

 private:
  NodePtr a_, b_;
};

class NotNode : public Node {
 public:
  explicit NotNode(NodePtr inner) : inner_(std::move(inner)) {}
  bool eval(const EvalContext& c) const override { return !inner_->eval(c); }
  bool usesTags() const override { return inner_->usesTags(); }
  const Node& inner() const { return *inner_; }

 private:
  NodePtr inner_;
};

// A field test; field "text" is a bare word. The value is kept as typed
// (untrimmed, case kept).
//
// Recipients: "cc" tests the stored Cc list. Tab rules written before the
// Cc list was consulted relied on "cc" (and "bcc") reading the To list, so a
// query parsed in rule mode (`rule_recipients`) lets cc also match the To
// list: every stored rule still files what it filed before. The store keeps
// no Bcc of received mail, so "bcc" reads the To list in memory in both
// modes.
class FieldMatchNode : public Node {
 public:
  FieldMatchNode(std::string field, std::string value, bool quoted, bool rule_recipients = false);
  bool eval(const EvalContext& c) const override;
  bool usesTags() const override { return field_ == "tag"; }
  const std::string& field() const { return field_; }
  const std::string& value() const { return value_; }
  bool quoted() const { return quoted_; }

 private:
  std::string field_;
  std::string value_;
  std::string lower_;  // folded once here instead of on every message
  bool quoted_ = false;
  bool rule_recipients_ = false;
};

// kind: "is_list", "is_read", "is_important" or "has_attachment".
class BoolNode : public Node {
 public:
  BoolNode(std::string kind, bool want) : kind_(std::move(kind)), want_(want) {}
  bool eval(const EvalContext& c) const override;
  const std::string& kind() const { return kind_; }
  bool want() const { return want_; }

 private:
  std::string kind_;
  bool want_;
};

// after (strictly later than t) or before (strictly earlier).
class DateNode : public Node {
 public:
  DateNode(bool after, TimePoint t) : after_(after), t_(t) {}
  bool eval(const EvalContext& c) const override;
  bool after() const { return after_; }
  TimePoint t() const { return t_; }

 private:
  bool after_;
  TimePoint t_;
};

}  // namespace kestiva::services::searchlang
