// A recursive-descent reader of RFC 5322 section 3.4 (mailbox, name-addr,
// addr-spec), with the obsolete phrase form that mail programs still write:
// dots in display names ("John Q. Public") and encoded words next to plain
// ones. See address.h.
#include "core/mailheader/address.h"

#include "core/mailheader/decode.h"

namespace kestiva::mailheader {
namespace {

bool IsWSP(char c) { return c == ' ' || c == '\t'; }

bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;  // RFC 6532
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

class MailboxParser {
 public:
  explicit MailboxParser(std::string_view s) : s_(s) {}

  std::optional<Mailbox> Parse() {
    // A bare addr-spec first; failing that, start over as a name-addr.
    if (SkipCFWS()) {
      if (auto addr = AddrSpec(); addr && AtEnd()) return Mailbox{"", *addr};
    }
    i_ = 0;
    if (!SkipCFWS()) return std::nullopt;
    std::string name;
    bool prev_encoded = false;
    while (i_ < s_.size() && s_[i_] != '<') {
      std::string word;
      bool encoded = false;
      if (s_[i_] == '"') {
        auto q = QuotedStringBody();
        if (!q) return std::nullopt;
        word = std::move(*q);
      } else {
        std::string_view atom = Atom();
        if (atom.empty()) return std::nullopt;
        if (auto decoded = DecodeWord(atom)) {
          word = std::move(*decoded);
          encoded = true;
        } else {
          word = atom;
        }
      }
      // Blanks between two encoded words are not part of the name.
      if (!name.empty() && !(encoded && prev_encoded)) name += ' ';
      name += word;
      prev_encoded = encoded;
      if (!SkipCFWS()) return std::nullopt;
    }
    if (i_ >= s_.size() || s_[i_] != '<') return std::nullopt;
    ++i_;
    auto addr = AddrSpec();
    if (!addr || i_ >= s_.size() || s_[i_] != '>') return std::nullopt;
    ++i_;
    if (!AtEnd()) return std::nullopt;
    return Mailbox{std::move(name), std::move(*addr)};
  }

 private:
  bool AtEnd() { return SkipCFWS() && i_ == s_.size(); }

  // Skips blanks and (nested) comments; false on an unterminated comment.
  bool SkipCFWS() {
    while (i_ < s_.size()) {
      if (IsWSP(s_[i_])) {
        ++i_;
      } else if (s_[i_] == '(') {
        size_t depth = 0;
        for (; i_ < s_.size(); ++i_) {
          if (s_[i_] == '\\') {
            ++i_;
          } else if (s_[i_] == '(') {
            ++depth;
          } else if (s_[i_] == ')' && --depth == 0) {
            break;
          }
        }
        if (i_ >= s_.size()) return false;
        ++i_;
      } else {
        break;
      }
    }
    return true;
  }

  // atext and dots; whether the dots sit well is the caller's question.
  std::string_view Atom() {
    size_t start = i_;
    while (i_ < s_.size() && (IsAtext(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
    return s_.substr(start, i_ - start);
  }

  // The content of the quoted string at i_, escapes undone.
  std::optional<std::string> QuotedStringBody() {
    std::string out;
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (i_ >= s_.size()) return std::nullopt;
        c = s_[i_++];
      }
      out += c;
    }
    return std::nullopt;
  }

  std::optional<std::string> AddrSpec() {
    std::string local;
    if (i_ < s_.size() && s_[i_] == '"') {
      auto q = QuotedStringBody();
      if (!q) return std::nullopt;
      local = std::move(*q);
    } else {
      std::string_view a = Atom();
      if (!IsDotAtom(a)) return std::nullopt;
      local = a;
    }
    if (!SkipCFWS() || i_ >= s_.size() || s_[i_] != '@') return std::nullopt;
    ++i_;
    if (!SkipCFWS()) return std::nullopt;
    std::string domain;
    if (i_ < s_.size() && s_[i_] == '[') {
      size_t end = s_.find(']', i_);
      if (end == std::string_view::npos) return std::nullopt;
      domain = s_.substr(i_, end + 1 - i_);
      i_ = end + 1;
    } else {
      std::string_view d = Atom();
      if (!IsDotAtom(d)) return std::nullopt;
      domain = d;
    }
    return local + "@" + domain;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!IsAtext(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<Mailbox> ParseMailbox(std::string_view text) { return MailboxParser(text).Parse(); }

}  // namespace kestiva::mailheader
