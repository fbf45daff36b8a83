// A hub's answer post read as it arrives: it must come out the same however
// the bytes are split, and every fault must be found.
#include <gtest/gtest.h>

#include "core/base/random.h"
#include "core/encryption/base64.h"
#include "server/internal/relay/internal.h"

namespace kestiva::server::relay {
namespace {

using Fault = AnswerReader::Fault;

// What one reading came to, copied out of the reader so that it outlives it. The values mean
// something only when ok is true; after a fault they may be partly filled.
struct Read {
  bool ok = false;
  Fault fault = Fault::kNone;
  std::string rid;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string body_at_rid;  // what of the body had been decoded when the rid came
};

// Feeds `text` in pieces of `piece` bytes (0: whole).
Read Feed(const std::string& text, size_t piece, size_t max_body = 1 << 20, bool refuse = false) {
  Read out;
  // The callback needs the reader, which does not exist yet while its constructor arguments are
  // made. It runs only inside r.Feed, by which time self is set.
  AnswerReader* self = nullptr;
  AnswerReader r(max_body, [&](const std::string& rid) {
    out.body_at_rid = self->body();
    return !refuse && !rid.empty();
  });
  self = &r;
  bool fed = true;
  // One more than the size keeps the step above zero even for an empty text; a step of 0 would
  // never move the loop on.
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size() && fed; at += piece) fed = r.Feed(std::string_view(text).substr(at, piece));
  // After a failed Feed, Finish is not called; the fault is already recorded.
  out.ok = fed && r.Finish();
  out.fault = r.fault();
  out.rid = r.rid();
  out.status = r.status();
  out.headers = r.headers();
  out.body = r.body();
  EXPECT_GE(r.held(), r.body().size()) << "it holds more than it counts";
  return out;
}

TEST(AnswerReaderTest, ReadsAnAnswerHoweverItIsSplitAndFindsEveryFault) {
  // 300000 bytes make 400000 base64 characters, so the reader decodes six full pieces of 65536 on
  // the way and the remaining 6784 at the closing quote.
  const std::string big = RandomBytes(300 * 1000);
  // The text starts with YWI= and runs to 100004 characters, so its padding falls in a piece
  // decoded before the end. The short case, aGk=aGk=, is decoded whole at the closing quote and
  // leaves the finding to the decoder.
  const std::string pad_inside = encryption::Base64Encode("ab") + std::string(100 * 1000, 'A');
  using H = std::vector<std::pair<std::string, std::string>>;
  // The members after fault have defaults because a faulty case is judged by its fault alone.
  struct Case {
    std::string name, text;
    Fault fault;  // kNone: a whole answer
    std::string rid = {}, body = {};
    int status = 0;
    H headers = {};
  };
  // Sizes are picked to cross one limit at a time. The body over the limit is 2 MiB against Feed's
  // default of 1 MiB, and comes after its rid. The long body before the rid is 400000 characters
  // against kHead's 262144, though its 300000 bytes would fit the body limit.
  const std::vector<Case> cases = {
      {"as the hub sends it",
       R"({"rid":"r1","status":201,"headers":{"Content-Type":["text/plain"],"X-A":["1","2"]},"body":"aGVsbG8="})",
       Fault::kNone, "r1", "hello", 201, H{{"Content-Type", "text/plain"}, {"X-A", "1"}, {"X-A", "2"}}},
      {"keys sorted, a small body first", R"({"body":"aGk=","headers":{},"rid":"r2","status":204})", Fault::kNone,
       "r2", "hi", 204},
      {"escaped base64", R"({"rid":"r3","status":200,"body":"\u002b\/8\u003d"})", Fault::kNone, "r3",
       "\xfb\xff", 200},
      {"space and unknown members holding brackets in strings",
       "{ \"x\" : {\"a\":[\"}\",{\"b\":\"\\\"]\"}]} ,\n \"rid\" : \"r4\" , \"status\" : 200 , \"body\" : \"\" }\r\n",
       Fault::kNone, "r4", "", 200},
      {"no body", R"({"rid":"r5","status":204})", Fault::kNone, "r5", "", 204},
      {"a body that is no string", R"({"rid":"r6","status":200,"body":null})", Fault::kNone, "r6", "", 200},
      {"a status that is no integer", R"({"rid":"r7","status":"200"})", Fault::kNone, "r7", "", 0},
      {"a large body", R"({"rid":"r8","status":200,"headers":{},"body":")" + encryption::Base64Encode(big) + "\"}",
       Fault::kNone, "r8", big, 200},
      {"a bad base64 byte", R"({"rid":"r","body":"aGk*"})", Fault::kBadBody},
      {"base64 cut short", R"({"rid":"r","body":"aGk"})", Fault::kBadBody},
      {"padding inside a short body", R"({"rid":"r","body":"aGk=aGk="})", Fault::kBadBody},
      {"padding inside a long body", R"({"rid":"r","body":")" + pad_inside + "\"}", Fault::kBadBody},
      {"an escape base64 has no use for", R"({"rid":"r","body":"aG\nk="})", Fault::kBadBody},
      {"a body over the limit", R"({"rid":"r","body":")" + encryption::Base64Encode(std::string(2 << 20, 'x')) + "\"}",
       Fault::kTooLarge},
      {"a long body before the rid",
       R"({"body":")" + encryption::Base64Encode(std::string(300 * 1000, 'x')) + R"(","rid":"r"})", Fault::kTooLarge},
      {"no rid", R"({"status":200,"body":"aGk="})", Fault::kBadRequest},
      {"an empty rid", R"({"rid":"","body":"aGk="})", Fault::kBadRequest},
      {"a rid that is no string", R"({"rid":7,"body":"aGk="})", Fault::kBadRequest},
      {"two bodies", R"({"rid":"r","body":"aGk=","body":"aGk="})", Fault::kBadRequest},
      {"two rids", R"({"rid":"r","rid":"s"})", Fault::kBadRequest},
      {"more after the object", R"({"rid":"r"} x)", Fault::kBadRequest},
      {"not an object", R"(["rid","r"])", Fault::kBadRequest},
      {"cut off", R"({"rid":"r","body":"aGk=)", Fault::kBadRequest},
      {"a broken member", R"({"rid":"r","status":2 00})", Fault::kBadRequest},
      {"members too long before the body",
       R"({"rid":"r","x":")" + std::string(AnswerReader::kHead, 'x') + R"(","body":"aGk="})", Fault::kBadRequest},
  };
  for (const auto& c : cases) {
    // Pieces of 1 make each character the first of its piece, so a number's delimiter is stepped
    // back over at index 0. Pieces of 7 cut keys, escapes and base64 groups at uneven places; 0
    // gives the text whole.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
      const std::string name = c.name + " (pieces of " + std::to_string(piece) + ")";
      Read got = Feed(c.text, piece);
      EXPECT_EQ(got.ok, c.fault == Fault::kNone) << name;
      EXPECT_EQ(got.fault, c.fault) << name;
      if (c.fault != Fault::kNone) continue;
      EXPECT_EQ(got.rid, c.rid) << name;
      EXPECT_EQ(got.status, c.status) << name;
      EXPECT_EQ(got.headers, c.headers) << name;
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 300000 random
      // bytes.
      EXPECT_TRUE(got.body == c.body) << name << ": " << got.body.size() << " bytes";
    }
  }

  // The rid is heard before any of a body that follows it is read, and
  // refusing it stops the reading.
  const std::string sent = R"({"rid":"r","status":200,"body":")" + encryption::Base64Encode(big) + "\"}";
  // The first 4096 bytes hold the rid and the start of the body together, so the order seen is the
  // reader's own and not that of the pieces.
  Read heard = Feed(sent, 4096);
  EXPECT_EQ(heard.body_at_rid, "");
  Read refused = Feed(sent, 4096, 1 << 20, true);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.fault, Fault::kRefused);
  // Feed returns false at the rid's closing quote, so the body characters later in that same piece
  // are not read.
  EXPECT_EQ(refused.body, "");
}

}  // namespace
}  // namespace kestiva::server::relay
