// Parse rate of a generated 500-message FETCH response of the kind a list
// fetch returns (UID, FLAGS, INTERNALDATE, ENVELOPE, extended BODYSTRUCTURE,
// a 512-byte TEXT literal and the list headers). Target: 100 MB/s or more.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "core/imap/fetch_item.h"
#include "core/imap/parser.h"

namespace {

// Builds IMAP FETCH text in memory once and times parsing it, with no network involved. One
// benchmark walks a buffer of many small responses, parsing each and turning it into a fetch item;
// the other feeds a single huge response to the framer in growing prefixes and parses it once
// complete. Both buffers are function-local statics filled before the timed loop, so generation is
// not measured and the views into them stay valid. A parse or framing error ends the benchmark
// with an error.
std::string Generate(int n) {
  std::string text(512, 'x');
  // Overwrites in place, so the size stays 512, the count the literal below announces as {512}; if
  // the two differed, the parser would take the wrong bytes as the literal. The line feeds land at
  // offsets 0, 64 and so on up to 448.
  for (size_t i = 0; i < text.size(); i += 64) text[i] = '\n';
  const std::string headers = "List-Unsubscribe: <mailto:u@example.com>\r\nPrecedence: bulk\r\n\r\n";
  std::string out;
  for (int i = 1; i <= n; i++) {
    std::string id = std::to_string(i);
    out += "* " + id + " FETCH (UID " + id + " FLAGS (\\Seen $Label1) INTERNALDATE \"17-Jul-2024 02:44:25 -0700\" "
           "ENVELOPE (\"Wed, 17 Jul 2024 02:44:25 -0700\" \"=?UTF-8?Q?Weekly_report_" + id + "?=\" "
           "((\"Sender Name\" NIL \"sender\" \"example.com\")) ((\"Sender Name\" NIL \"sender\" \"example.com\")) "
           "((\"Sender Name\" NIL \"sender\" \"example.com\")) ((NIL NIL \"bob\" \"example.org\")(\"Carol\" NIL "
           "\"carol\" \"example.org\")) NIL NIL \"<prev" + id + "@example.com>\" \"<msg" + id + "@example.com>\") "
           "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 1200 30 NIL NIL "
           "NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 5400 80 NIL NIL NIL NIL) "
           "\"alternative\" (\"boundary\" \"b" + id + "\") NIL NIL NIL) BODY[TEXT]<0> {512}\r\n" + text +
           " BODY[HEADER.FIELDS (LIST-UNSUBSCRIBE LIST-UNSUBSCRIBE-POST PRECEDENCE REFERENCES)] {" +
           std::to_string(headers.size()) + "}\r\n" + headers + ")\r\n";
  }
  return out;
}

void BM_ParseFetch500(benchmark::State& state) {
  static const std::string data = Generate(500);
  kestiva::imap::ParserLimits limits;
  for (auto _ : state) {
    std::string_view buf(data);
    size_t messages = 0;
    while (!buf.empty()) {
      kestiva::imap::Response r;
      size_t used = 0, need = 0;
      std::string err;
      // Anything but kOk is fatal, a call for more input included: the whole text is already in
      // the buffer.
      if (kestiva::imap::ParseResponse(buf, limits, &r, &used, &need, &err) != kestiva::imap::ParseStatus::kOk) {
        state.SkipWithError("parse failed");
        return;
      }
      auto item = kestiva::imap::ParseFetchItem(r);
      if (item) messages++;
      // Moves the view to the start of the next response without copying the text; the loop ends
      // once the last one is consumed.
      buf.remove_prefix(used);
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ParseFetch500);

// One response of 1,000 literals of 64 KiB arriving in 16 KiB reads, framed
// read by read and parsed once, as the connection does: the cost should grow
// with the bytes, not with their square.
void BM_FrameManyLiterals(benchmark::State& state) {
  static const std::string data = [] {
    std::string body(64u << 10, 'b');
    std::string out = "* 1 FETCH (UID 1";
    // The announced 65536 must equal the body's size, 64 << 10.
    for (int i = 0; i < 1000; i++) out += " BODY[" + std::to_string(i) + "] {65536}\r\n" + body;
    return out + ")\r\n";
  }();
  kestiva::imap::ParserLimits limits;
  for (auto _ : state) {
    // One framer serves all the growing prefixes of a pass, and each pass starts with a new one.
    kestiva::imap::ResponseFramer framer;
    size_t length = 0, have = 0;
    std::string err;
    kestiva::imap::FrameStatus st = kestiva::imap::FrameStatus::kNeedMore;
    while (st != kestiva::imap::FrameStatus::kComplete) {
      // Grows by one 16 KiB read, or straight to what the framer asks for if that is more, but
      // never past the data. With 16,384 bytes in hand and a need of 65,600, the next prefix is
      // 65,600 bytes, not 32,768.
      have = std::min(data.size(), std::max(have + (16u << 10), framer.need()));
      st = framer.Scan(std::string_view(data).substr(0, have), limits, &length, &err);
      if (st == kestiva::imap::FrameStatus::kError) {
        state.SkipWithError(err.c_str());
        return;
      }
    }
    kestiva::imap::Response r;
    size_t used = 0, need = 0;
    // Parses just the length the framer reported, after framing is complete.
    if (kestiva::imap::ParseResponse(std::string_view(data).substr(0, length), limits, &r, &used, &need, &err) !=
        kestiva::imap::ParseStatus::kOk) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_FrameManyLiterals);

}  // namespace
