/*
 * Lowers a parsed query tree to SQL or to provider criteria by walking its nodes with
 * dynamic_cast. For the store, compileCtx::lowerNode returns a condition and collects bound
 * arguments and top-level full-text terms on the side. CompileSearchQuery uses all three;
 * CompileHitFilter runs the same walk with hit_filter set and takes only the condition and
 * arguments. For mail servers, lowerProvider returns a list of alternative criteria instead. On
 * the SQL side an empty string means no condition, and arguments must be appended in the order
 * their placeholders appear.
 */
#include "core/services/searchlang/compile.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <typeinfo>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/senders/classifications.h"
#include "core/services/searchlang/ast.h"

namespace kestiva::services::searchlang {

namespace {

// Each use needs exactly one argument, the MATCH expression. Being a subselect on rowid, it can
// stand anywhere in the condition, also under OR and NOT.
constexpr const char kFTSSub[] = "e.rowid IN (SELECT rowid FROM emails_fts WHERE emails_fts MATCH ?)";

// Letters of every script; digits are 0-9 in the first 256 code points and
// any decimal digit above.
bool IsWordRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r < 0x100) return u_isalpha(static_cast<UChar32>(r));
  return u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
}

// Letters and digits, everything else a blank; the words in order.
std::vector<std::string> Words(std::string_view text) {
  // "Re: foo-bar" gives Re, foo and bar. Case is kept here; ftsToken folds it later.
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t r = DecodeRune(text, i, &len);
    // A broken byte decodes as U+FFFD of length 1 and separates too.
    if (IsWordRune(r) && !(r == 0xFFFD && len == 1)) {
      cur.append(text.substr(i, len));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      cur.clear();
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The state of one lowering to SQL.
struct compileCtx {
  std::vector<std::string> terms;  // the top-level full-text terms
  // Values in the left-to-right order of the "?" marks. This holds because lowerNode visits the
  // left child first and joinBool keeps the sides in order.
  db::Args args;
  // Counts the enclosing OR and NOT nodes. Only at zero may a word go into terms, since those are
  // required of every result.
  int or_depth = 0;
  // Counts the enclosing NOT nodes alone. Odd means the term is negated; even, as in NOT NOT x,
  // means it is not.
  int not_depth = 0;
  bool hit_filter = false;

  std::string matchExpr() const { return Join(terms, " AND "); }

  // A bare word (prefix ""), subject or body term.
  std::string textTerm(const std::string& prefix, const std::string& value, bool is_subject) {
    std::string tok = ftsToken(value);
    if (tok.empty()) return "";
    // Under a single NOT, the constant 1 would turn into NOT (1) and reject every hit, hence the
    // test for an even depth. Subject terms are re-checked at any depth.
    if (hit_filter) {
      // Bare words and body were tested by the server, and the stored row
      // may lack the body; only a negation has to be checked here.
      if (!is_subject && not_depth % 2 == 0) return "1";
      args.emplace_back(prefix + tok);
      return kFTSSub;
    }
    // "budget" AND "invoice" both land in terms, giving the match budget* AND invoice* and an
    // empty condition. With OR the depth is 1, so each becomes its own subselect with its own
    // argument.
    if (or_depth == 0) {
      terms.push_back(prefix + tok);
      return "";
    }
    args.emplace_back(prefix + tok);
    return kFTSSub;
  }

  std::string lowerFieldMatch(const FieldMatchNode& n) {
    const std::string& f = n.field();
    std::string_view trimmed = TrimUnicodeSpace(n.value());
    // SQLite's built-in lower() folds ASCII only, so the LIKE values are folded the same way.
    // ftsToken does its own Unicode folding.
    std::string d = ToLowerASCII(trimmed);
    if (f == "text") return textTerm("", d, false);
    if (f == "subject") return textTerm("subject:", d, true);
    if (f == "body") return textTerm("body:", d, false);
    if (d.empty()) return "";
    std::string tok = ftsToken(d);
    std::string like = "%" + EscapeLike(d) + "%";
    if (f == "from") {
      // A value without a letter or digit, such as "_", has no token to look up and falls back to
      // a substring scan, here with the pattern %\_%.
      if (tok.empty()) {
        args.emplace_back(like);
        return "lower(e.sender_email) LIKE ? ESCAPE '\\'";
      }
      args.emplace_back("sender_email:" + tok);
      // The local search tests the address only. The hit filter also accepts the sender name, so a
      // hit found by display name is kept; that form has two placeholders, address first.
      if (!hit_filter) return kFTSSub;
      args.emplace_back("sender_name:" + tok);
      return std::string("(") + kFTSSub + " OR " + kFTSSub + ")";
    }
    if (f == "to" || f == "bcc") {
      // The server tested its Bcc header; the store has none to re-check.
      if (f == "bcc" && hit_filter && not_depth % 2 == 0) return "1";
      if (tok.empty()) {
        args.emplace_back(like);
        return "lower(e.to_addrs) LIKE ? ESCAPE '\\'";
      }
      args.emplace_back("to_addrs:" + tok);
      return kFTSSub;
    }
    if (f == "cc") {
      // The Cc list is stored but not indexed.
      args.emplace_back(like);
      return "lower(e.cc_addrs) LIKE ? ESCAPE '\\'";
    }
    if (f == "label") {
      // The quotes inside the pattern make the label match whole: "work" does not match
      // "homework". The token is a prefix, so work* would also find "workshop"; it narrows through
      // the index and the LIKE decides.
      std::string quoted = "%\"" + EscapeLike(d) + "\"%";
      if (tok.empty()) {
        args.emplace_back(quoted);
        return "lower(e.labels) LIKE ? ESCAPE '\\'";
      }
      args.emplace_back("labels:" + tok);
      args.emplace_back(quoted);
      return std::string("(") + kFTSSub + " AND lower(e.labels) LIKE ? ESCAPE '\\')";
    }
    if (f == "domain") {
      // For example.com the patterns are %@example.com and %@%.example.com, so the domain itself
      // and its subdomains match. The token is only a prefilter: the phrase "example com" could
      // also occur in example.com.au, which the patterns reject because they are anchored at the
      // end.
      std::string either = "(lower(e.sender_email) LIKE ? ESCAPE '\\' OR lower(e.sender_email) LIKE ? ESCAPE '\\')";
      if (!tok.empty()) args.emplace_back("sender_email:" + tok);
      args.emplace_back("%@" + EscapeLike(d));
      args.emplace_back("%@%." + EscapeLike(d));
      if (tok.empty()) return either;
      return std::string("(") + kFTSSub + " AND " + either + ")";
    }
    if (f == "in") {
      args.emplace_back(d);
      return "lower(e.folder_name) = ?";
    }
    if (f == "tag") {
      db::TagCondition c = db::TagMatchSQL(d);
      if (!c.usable) return "";
      for (auto& a : c.args) args.push_back(std::move(a));
      // The subselect must keep the alias c for the text that TagMatchSQL supplies, and that
      // text's arguments were appended just above.
      return "e.id IN (SELECT c.email_id FROM classifications c WHERE " + c.sql + ")";
    }
    return "";
  }

  static std::string lowerBool(const BoolNode& n) {
    const std::string& k = n.kind();
    bool w = n.want();
    // Without coalesce a NULL precedence would make NOT IN yield NULL, and ordinary mail without
    // that header would vanish from the negative form.
    if (k == "is_list") {
      return w ? "(e.list_unsubscribe IS NOT NULL OR lower(coalesce(e.precedence,'')) IN ('bulk','list','junk'))"
               : "(e.list_unsubscribe IS NULL AND lower(coalesce(e.precedence,'')) NOT IN ('bulk','list','junk'))";
    }
    if (k == "is_read") return w ? "e.is_read = 1" : "e.is_read = 0";
    if (k == "is_important") return w ? "e.is_important = 1" : "e.is_important = 0";
    if (k == "has_attachment") return w ? "e.has_attachment = 1" : "e.has_attachment = 0";
    return "";
  }

  static std::string joinBool(const std::string& a, const std::string& b, const char* op) {
    // An empty side adds no operator, as the text would not be valid SQL. The parentheses keep an
    // OR together when it is nested in an AND, which binds tighter.
    if (a.empty()) return b;
    if (b.empty()) return a;
    return "(" + a + " " + op + " " + b + ")";
  }

  Result<std::string> lowerNode(const Node& node) {
    if (auto* n = dynamic_cast<const FieldMatchNode*>(&node)) return lowerFieldMatch(*n);
    if (auto* n = dynamic_cast<const AndNode*>(&node)) {
      auto a = lowerNode(n->a());
      if (!a) return a;
      auto b = lowerNode(n->b());
      if (!b) return b;
      return joinBool(*a, *b, "AND");
    }
    if (auto* n = dynamic_cast<const OrNode*>(&node)) {
      size_t args_before = args.size(), terms_before = terms.size();
      ++or_depth;
      auto a = lowerNode(n->a());
      // When the left side fails, b just repeats its error, so or_depth is restored before either
      // return.
      auto b = a ? lowerNode(n->b()) : a;
      --or_depth;
      if (!a) return a;
      if (!b) return b;
      // With no condition left, anything the two sides appended is rolled back, so arguments and
      // placeholders stay equal in number.
      if (a->empty() && b->empty()) {
        args.resize(args_before);
        terms.resize(terms_before);
        return std::string();
      }
      return joinBool(*a, *b, "OR");
    }
    if (auto* n = dynamic_cast<const NotNode*>(&node)) {
      // Raised for NOT as well: a negated word placed in terms would be required instead of
      // excluded.
      ++or_depth;
      ++not_depth;
      auto inner = lowerNode(n->inner());
      --or_depth;
      --not_depth;
      if (!inner) return inner;
      // Negating nothing stays nothing; NOT () would be a syntax error.
      if (inner->empty()) return std::string();
      return "NOT (" + *inner + ")";
    }
    if (auto* n = dynamic_cast<const BoolNode*>(&node)) return lowerBool(*n);
    if (auto* n = dynamic_cast<const DateNode*>(&node)) {
      args.emplace_back(FormatRFC3339(n->t()));
      // datetime() brings both sides to the same UTC text form, so comparing text compares times
      // even if the stored offset differs. It works in whole seconds.
      return std::string("datetime(e.timestamp) ") + (n->after() ? ">" : "<") + " datetime(?)";
    }
    return Fail(Errorf("unknown ast node: %s", typeid(node).name()));
  }
};

// ---- Provider criteria.

using Alternatives = std::vector<mailprovider::SearchCriteria>;

// Punctuation becomes single blanks and case is kept: "Re: budget-2" is sent as "Re budget 2".
std::string providerTextValue(std::string_view v) { return Join(Words(v), " "); }

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Both criteria at once: every list entry of each, the tighter of the
// date bounds, and b's flags where it sets them.
mailprovider::SearchCriteria Merge(const mailprovider::SearchCriteria& a, const mailprovider::SearchCriteria& b) {
  mailprovider::SearchCriteria c = a;
  Append(c.From, b.From);
  Append(c.To, b.To);
  Append(c.Cc, b.Cc);
  Append(c.Bcc, b.Bcc);
  Append(c.Subject, b.Subject);
  Append(c.Body, b.Body);
  Append(c.Text, b.Text);
  // TimePoint{} stands for an unset bound. Both conditions must hold, so the later Since and the
  // earlier Before win: Since 1 May merged with Since 5 May gives 5 May.
  if (b.Since != TimePoint{} && (c.Since == TimePoint{} || b.Since > c.Since)) c.Since = b.Since;
  if (b.Before != TimePoint{} && (c.Before == TimePoint{} || b.Before < c.Before)) c.Before = b.Before;
  if (b.Flagged) c.Flagged = b.Flagged;
  if (b.Seen) c.Seen = b.Seen;
  return c;
}

void applyFieldMatch(const FieldMatchNode& n, mailprovider::SearchCriteria& c) {
  std::string v(TrimUnicodeSpace(n.value()));
  if (v.empty()) return;
  // Fields without a branch below, such as label, in and tag, leave the criteria untouched; the
  // hit filter checks them afterwards.
  const std::string& f = n.field();
  if (f == "from") c.From.push_back(v);
  if (f == "domain") c.From.push_back("@" + v);
  if (f == "to") c.To.push_back(v);
  if (f == "cc") c.Cc.push_back(v);
  if (f == "bcc") c.Bcc.push_back(v);
  if (f == "subject" || f == "body" || f == "text") {
    std::string t = providerTextValue(v);
    if (t.empty()) return;
    (f == "subject" ? c.Subject : f == "body" ? c.Body : c.Text).push_back(t);
  }
}

void applyBool(const BoolNode& n, mailprovider::SearchCriteria& c) {
  // Only these two kinds have a criterion here; is_list and has_attachment add no restriction.
  if (n.kind() == "is_read") c.Seen = n.want();
  if (n.kind() == "is_important") c.Flagged = n.want();
}

// The alternatives of a subtree; with `split_or` off an OR stands for no
// restriction. Sets *overflow when the count passes the bound.
Result<Alternatives> lowerProvider(const Node& node, bool split_or, bool* overflow) {
  if (auto* n = dynamic_cast<const AndNode*>(&node)) {
    auto a = lowerProvider(n->a(), split_or, overflow);
    if (!a) return a;
    auto b = lowerProvider(n->b(), split_or, overflow);
    if (!b) return b;
    // AND pairs every left alternative with every right one, so counts multiply: three ORed words
    // AND three others make 9, over the bound of 8. The count is tested before the product is
    // built, and the single blank entry returned is only a placeholder, since the caller discards
    // this pass.
    if (a->size() * b->size() > kMaxProviderAlternatives) {
      *overflow = true;
      return Alternatives(1);
    }
    Alternatives out;
    for (const auto& x : *a) {
      for (const auto& y : *b) out.push_back(Merge(x, y));
    }
    return out;
  }
  if (auto* n = dynamic_cast<const OrNode*>(&node)) {
    if (!split_or) return Alternatives(1);
    auto a = lowerProvider(n->a(), split_or, overflow);
    if (!a) return a;
    auto b = lowerProvider(n->b(), split_or, overflow);
    if (!b) return b;
    // OR puts the two lists side by side, so here the counts add up instead of multiplying.
    if (a->size() + b->size() > kMaxProviderAlternatives) {
      *overflow = true;
      return Alternatives(1);
    }
    a->insert(a->end(), b->begin(), b->end());
    return a;
  }
  Alternatives one(1);
  // The inner tree is not visited: criteria from it would select the very mail the query excludes.
  if (dynamic_cast<const NotNode*>(&node)) return one;
  if (auto* n = dynamic_cast<const FieldMatchNode*>(&node)) {
    applyFieldMatch(*n, one[0]);
    return one;
  }
  if (auto* n = dynamic_cast<const BoolNode*>(&node)) {
    applyBool(*n, one[0]);
    return one;
  }
  if (auto* n = dynamic_cast<const DateNode*>(&node)) {
    (n->after() ? one[0].Since : one[0].Before) = n->t();
    return one;
  }
  return Fail(Errorf("unknown ast node: %s", typeid(node).name()));
}

}  // namespace

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The backslash is escaped too, or one in the value would swallow the next character: 50%_a
    // becomes 50\%\_a. Going byte by byte is sound in UTF-8, where these ASCII bytes never occur
    // inside a longer character.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string ftsToken(std::string_view text) {
  std::vector<std::string> words = Words(TrimUnicodeSpace(text));
  if (words.empty()) return "";
  // FTS5 keywords are upper case only; a lower-cased word never is one.
  for (auto& w : words) w = ToLowerUnicode(w);
  // "Inv" becomes inv*, which also finds invoice; "foo-bar" becomes the phrase "foo bar", whose
  // last word must match in full. Words hold only letters and digits, so no quote needs escaping.
  if (words.size() == 1) return words[0] + "*";
  return "\"" + Join(words, " ") + "\"";
}

std::string CompileFreeText(std::string_view text) {
  std::vector<std::string> toks;
  // Each field becomes one token, so "foo-bar baz" gives "foo bar" AND baz*, with the hyphenated
  // pair kept as a phrase.
  for (std::string_view w : UnicodeFields(TrimUnicodeSpace(text))) {
    std::string t = ftsToken(w);
    if (!t.empty()) toks.push_back(std::move(t));
  }
  return Join(toks, " AND ");
}

Error CompileSearchQuery(const Query* q, std::optional<int64_t> group_id, db::FTSQuery* out) {
  *out = db::FTSQuery{};
  out->GroupID = group_id;
  out->IncludeRanks = true;
  if (!q || !q->tree()) return {};
  compileCtx c;
  auto where = c.lowerNode(*q->tree());
  // The reset also clears the group and IncludeRanks set above, so a failed call leaves nothing
  // partly filled.
  if (!where) {
    *out = db::FTSQuery{};
    return where.error();
  }
  out->MatchExpr = c.matchExpr();
  out->ExtraWhere = std::move(*where);
  out->ExtraArgs = std::move(c.args);
  return {};
}

HitFilter CompileHitFilter(const Query* q) {
  if (!q || !q->tree()) return {};
  compileCtx c;
  // Must be set before the walk. With it on, textTerm returns before it can append to terms, which
  // is why the match expression is not read here.
  c.hit_filter = true;
  auto where = c.lowerNode(*q->tree());
  if (!where) return {};
  return {std::move(*where), std::move(c.args)};
}

Error CompileForProvider(const Query* q, bool raw_query, std::vector<mailprovider::SearchCriteria>* out) {
  if (!out) return Error::New("compile for provider: no output");
  out->clear();
  if (!q || !q->tree()) return {};
  if (raw_query) {
    mailprovider::SearchCriteria c;
    c.RawGmail = q->raw();
    if (!c.IsEmpty()) out->push_back(std::move(c));
    return {};
  }
  bool overflow = false;
  auto alts = lowerProvider(*q->tree(), true, &overflow);
  // The second pass treats each OR as no restriction, so every subtree yields one entry and the
  // bound cannot be passed again. Nine words joined by OR therefore end as one blank entry, which
  // the check below turns into no search.
  if (alts && overflow) alts = lowerProvider(*q->tree(), false, &overflow);
  if (!alts) return alts.error();
  // An alternative without a restriction would ask for the whole mailbox.
  for (const auto& a : *alts) {
    // One blank alternative cancels the whole list, as in ann OR label:work, where the second
    // branch adds no criterion. Sending only the first would silently miss mail that matches the
    // label; out was cleared above and stays empty.
    if (a.IsEmpty()) return {};
  }
  *out = std::move(*alts);
  return {};
}

}  // namespace kestiva::services::searchlang
