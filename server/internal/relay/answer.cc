// The hub's answer post, read as it arrives.
#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "server/internal/relay/internal.h"

namespace kestiva::server::relay {

namespace {

// Base64 is decoded in pieces of this many characters (a multiple of 4).
constexpr size_t kPiece = 64 * 1024;
// What one header field costs beside its text.
constexpr size_t kFieldCost = 64;

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Lets padding through with the rest of the alphabet: where '=' may stand is judged later, in
// Decode and by the decoder.
bool Base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

}  // namespace

// Setting reserved_ makes held() count the body by its filled size instead of its capacity. The
// room is capped at max_body_, however large n is.
void AnswerReader::Reserve(size_t n) {
  body_.reserve(std::min(n, max_body_));
  reserved_ = true;
}

size_t AnswerReader::held() const {
  // Reserved room is not touched until it is filled.
  return (reserved_ ? body_.size() : body_.capacity()) + b64_.capacity() + raw_.capacity() + headers_bytes_;
}

// head_ runs over the whole post and is not reset between members: with kHead at 262144, the
// 262145th counted character fails. Spaces, colons and commas between members do not come here.
bool AnswerReader::Keep(char c) {
  if (++head_ > kHead) return Fail(Fault::kBadRequest);
  raw_ += c;
  return true;
}

bool AnswerReader::EndKey() {
  auto k = ParseJSON(raw_);
  if (!k || !k->is_string()) return Fail(Fault::kBadRequest);
  key_ = k->get<std::string>();
  raw_.clear();
  return true;
}

// Unknown members are parsed too, so a malformed one fails the post, and are then dropped. A body
// that is not a string also ends here and is ignored. A repeated status or headers replaces the
// earlier one.
bool AnswerReader::EndValue() {
  auto v = ParseBoundedJSON(raw_);
  raw_.clear();
  raw_.shrink_to_fit();
  if (!v) return Fail(Fault::kBadRequest);
  if (key_ == "rid") {
    // An empty rid_ means that none has come yet, here and in BodyChar and Finish, so an empty rid
    // is refused just as a second one is.
    if (!v->is_string() || !rid_.empty() || v->get_ref<const std::string&>().empty()) return Fail(Fault::kBadRequest);
    rid_ = v->get<std::string>();
    if (on_rid_ && !on_rid_(rid_)) return Fail(Fault::kRefused);
  } else if (key_ == "status") {
    // An odd status is no fault: 1000, or "200" as a string, becomes 0, which AnswerSink::Finish
    // answers as 502.
    const int64_t n = v->is_number_integer() ? v->get<int64_t>() : 0;
    status_ = n >= 0 && n <= 999 ? static_cast<int>(n) : 0;
  } else if (key_ == "headers") {
    headers_.clear();
    headers_bytes_ = 0;
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_array()) continue;
        for (const auto& one : *it) {
          if (!one.is_string()) continue;
          headers_.emplace_back(it.key(), one.get<std::string>());
          headers_bytes_ += it.key().size() + headers_.back().second.size() + kFieldCost;
        }
      }
    }
  }
  return true;
}

// Decodes the first n buffered characters.
bool AnswerReader::Decode(size_t n) {
  std::string_view piece(b64_.data(), n);
  // Padding ends the text: none may come before its last piece.
  if (n < b64_.size() && piece.find('=') != std::string_view::npos) return Fail(Fault::kBadBody);
  // Refuses before decoding what cannot fit. The 2 allows for padding: with a limit of 4, the 8
  // characters aGVsbA== count as 6 here and pass, then decode to exactly 4 bytes for the check
  // below.
  if (body_.size() + n / 4 * 3 > max_body_ + 2) return Fail(Fault::kTooLarge);
  auto bytes = encryption::Base64Decode(piece);
  if (!bytes) return Fail(Fault::kBadBody);
  if (body_.size() + bytes->size() > max_body_) return Fail(Fault::kTooLarge);
  body_ += *bytes;
  // piece points into b64_, so the erase must come after the decoding.
  b64_.erase(0, n);
  return true;
}

bool AnswerReader::BodyChar(char c) {
  if (!Base64Char(c)) return Fail(Fault::kBadBody);
  // The rid says whether anyone waits for the body: until it has come, the
  // body counts as head.
  if (rid_.empty() && ++head_ > kHead) return Fail(Fault::kTooLarge);
  b64_ += c;
  // Decoded once more follows, so that the last piece (which may be
  // padded) is always the one the closing quote ends.
  if (b64_.size() > kPiece) return Decode(kPiece);
  return true;
}

// Steps a state machine one character at a time. Its state lives in members, so a piece may end
// anywhere, even inside an escape. The first fault sticks, and later calls return false.
bool AnswerReader::Feed(std::string_view in) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (fault_ != Fault::kNone) return false;
    const char c = in[i];
    switch (st_) {
      case St::kStart:
        if (Space(c)) break;
        if (c != '{') return Fail(Fault::kBadRequest);
        st_ = St::kFirstKey;
        break;
      case St::kFirstKey:
      case St::kNextKey:
        if (Space(c)) break;
        // An object may close here only before its first key, so a trailing comma, as in {"a":1,},
        // fails.
        if (c == '}' && st_ == St::kFirstKey) {
          st_ = St::kDone;
          break;
        }
        if (c != '"') return Fail(Fault::kBadRequest);
        raw_.clear();
        esc_ = false;
        if (!Keep(c)) return false;
        st_ = St::kKey;
        break;
      case St::kKey:
        if (!Keep(c)) return false;
        if (esc_) {
          esc_ = false;
        } else if (c == '\\') {
          esc_ = true;
        } else if (c == '"') {
          if (!EndKey()) return false;
          st_ = St::kColon;
        }
        break;
      case St::kColon:
        if (Space(c)) break;
        if (c != ':') return Fail(Fault::kBadRequest);
        st_ = St::kValueStart;
        break;
      case St::kValueStart:
        if (Space(c)) break;
        // Only a string body is streamed; a null one is read as an ordinary value and does not set
        // body_seen_.
        if (key_ == "body" && c == '"') {
          if (body_seen_) return Fail(Fault::kBadRequest);
          body_seen_ = true;
          st_ = St::kBody;
          break;
        }
        raw_.clear();
        depth_ = 0;
        in_str_ = false;
        esc_ = false;
        // A string, object or array shows its own end; a number or literal ends only at the
        // character after it.
        scalar_ = !(c == '{' || c == '[' || c == '"');
        st_ = St::kValue;
        [[fallthrough]];
      case St::kValue:
        if (scalar_) {
          if (Space(c) || c == ',' || c == '}' || c == ']') {
            if (!EndValue()) return false;
            st_ = St::kAfter;
            // At the start of a piece i is 0: the unsigned step back wraps and the loop's ++i
            // brings it to 0 again, so kAfter reads the same delimiter.
            --i;  // the delimiter is the object's
            break;
          }
          if (!Keep(c)) return false;
          break;
        }
        if (!Keep(c)) return false;
        if (in_str_) {
          if (esc_) {
            esc_ = false;
          } else if (c == '\\') {
            esc_ = true;
          } else if (c == '"') {
            in_str_ = false;
            if (depth_ == 0) {
              if (!EndValue()) return false;
              st_ = St::kAfter;
            }
          }
        } else if (c == '"') {
          in_str_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (depth_ == 0) return Fail(Fault::kBadRequest);
          // Depth counts brackets without matching their kinds: {] also ends here, and the parse
          // in EndValue refuses it.
          if (--depth_ == 0) {
            if (!EndValue()) return false;
            st_ = St::kAfter;
          }
        }
        break;
      case St::kAfter:
        if (Space(c)) break;
        if (c == ',') {
          st_ = St::kNextKey;
        } else if (c == '}') {
          st_ = St::kDone;
        } else {
          return Fail(Fault::kBadRequest);
        }
        break;
      case St::kBody:
        if (c == '"') {
          // Takes the whole remainder, so padding is allowed here; an empty body decodes zero
          // characters.
          if (!Decode(b64_.size())) return false;
          b64_.shrink_to_fit();
          st_ = St::kAfter;
        } else if (c == '\\') {
          st_ = St::kBodyEsc;
        } else if (!BodyChar(c)) {
          return false;
        }
        break;
      case St::kBodyEsc:
        // Base64 needs no escapes; an encoder may still write "\/" or
        // "\u002b".
        if (c == '/') {
          st_ = St::kBody;
          if (!BodyChar('/')) return false;
        } else if (c == 'u') {
          hex_ = 0;
          nhex_ = 0;
          st_ = St::kBodyHex;
        } else {
          return Fail(Fault::kBadBody);
        }
        break;
      case St::kBodyHex: {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return Fail(Fault::kBadRequest);
        hex_ = hex_ * 16 + static_cast<unsigned>(d);
        if (++nhex_ == 4) {
          st_ = St::kBody;
          if (hex_ >= 0x80 || !BodyChar(static_cast<char>(hex_))) return Fail(Fault::kBadBody);
        }
        break;
      }
      case St::kDone:
        if (!Space(c)) return Fail(Fault::kBadRequest);
        break;
    }
  }
  return fault_ == Fault::kNone;
}

bool AnswerReader::Finish() {
  if (fault_ != Fault::kNone) return false;
  // Catches what Feed cannot: input that stops midway, and a complete object that named no rid.
  if (st_ != St::kDone || rid_.empty()) return Fail(Fault::kBadRequest);
  return true;
}

}  // namespace kestiva::server::relay
