#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/sync.h"
#include "core/base/text.h"

namespace kestiva {
namespace {

const Error kErrFixed = Error::New("fixed");
// Made during static initialisation of this file, which may run before the
// library's own: the wrapped base error must already exist by then.
const Error kErrWrapsNotFound = Error::WithCause("sql: no rows", kErrNotFound);

struct RetryAfter {
  int seconds;
};

TEST(Error, WrappingKeepsIdentityAndPayload) {
  Error user = Error::WithCause("Please try again later.", kErrFixed);
  Error typed = Error::WithPayload("rate limited", RetryAfter{30}, user);
  Error wrapped = Wrap("send", Wrap("load account", typed));
  EXPECT_EQ(wrapped.Message(), "send: load account: rate limited");
  EXPECT_TRUE(Is(wrapped, kErrFixed));
  EXPECT_TRUE(Is(wrapped, user));
  EXPECT_FALSE(Is(wrapped, kErrNotFound));
  EXPECT_FALSE(Is(wrapped, Error::New("fixed")));  // same text, other identity
  ASSERT_NE(FindPayload<RetryAfter>(wrapped), nullptr);
  EXPECT_EQ(FindPayload<RetryAfter>(wrapped)->seconds, 30);
  EXPECT_EQ(FindPayload<int>(wrapped), nullptr);
  EXPECT_FALSE(Wrap("x", Error()));
}

TEST(Error, FixedErrorsOfOtherFilesCanWrapBaseErrors) {
  EXPECT_TRUE(Is(kErrWrapsNotFound, kErrNotFound));
}

TEST(Text, FormatDuration) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {microseconds(1100), "1.1ms"},
      {microseconds(2), "2µs"},
      {milliseconds(500), "500ms"},
      {milliseconds(1234), "1.234s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {-seconds(90), "-1m30s"},
      {minutes(25), "25m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
  EXPECT_FALSE(ParseDuration("").has_value());
  EXPECT_FALSE(ParseDuration("12").has_value());
  EXPECT_FALSE(ParseDuration("3x").has_value());
  EXPECT_EQ(*ParseDuration("1.5h"), minutes(90));
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\r\n\t", "\"line\\r\\n\\t\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Text, RFC3339) {
  auto t = ParseRFC3339("2024-02-29T23:59:58.123456789+01:30");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2024-02-29T22:29:58Z");
  EXPECT_EQ(FormatRFC3339(*t, true), "2024-02-29T22:29:58.123456789Z");
  EXPECT_EQ(UnixMillis(*ParseRFC3339("1970-01-01T00:00:01.5Z")), 1500);
  EXPECT_EQ(FormatRFC3339(FromUnixMillis(0)), "1970-01-01T00:00:00Z");
  // Local time carries the zone's offset for that instant.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatLocalRFC3339(*t, true), "2024-03-01T03:59:58.123456789+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLocalRFC3339(*t), "2024-02-29T22:29:58Z");
  unsetenv("TZ");
  tzset();
  for (const char* bad : {"", "2024-02-29", "2024-13-01T00:00:00Z", "2024-02-29T10:00:00", "2024-02-29T10:00:00Zjunk"})
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
}

TEST(Text, UTF8) {
  EXPECT_TRUE(IsValidUTF8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xc3"));
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  // A written U+FFFD is a character like any other.
  EXPECT_TRUE(IsValidUTF8("\xef\xbf\xbd\xc3\xa9"));
  EXPECT_EQ(ToValidUTF8("\xef\xbf\xbd\xc3\xa9\xc3"), "\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd");
  // ASCII is passed eight bytes at a time: what follows a run is judged
  // wherever it falls against those words, a character across two of them
  // included.
  for (size_t lead = 0; lead < 18; ++lead) {
    std::string ascii(lead, 'a');
    EXPECT_TRUE(IsValidUTF8(ascii + "\xe2\x82\xac" + "tail of ascii")) << lead;
    EXPECT_FALSE(IsValidUTF8(ascii + "\x80" + "tail of ascii")) << lead;
    EXPECT_FALSE(IsValidUTF8(ascii + "\xed\xa0\x80" + "tail of ascii")) << lead;
    EXPECT_FALSE(IsValidUTF8(ascii + "\xe2\x82")) << lead;
  }
  // Cuts never split a character.
  std::string s = "ab\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(CutUTF8(s, 3), "ab");
  EXPECT_EQ(CutUTF8(s, 4), "ab\xc3\xa9");
  EXPECT_EQ(CutUTF8(s, 7), "ab\xc3\xa9");
  EXPECT_EQ(CutUTF8(s, 8), s);
  EXPECT_EQ(CutUTF8(s, 100), s);
}

TEST(Text, Runes) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x80\x83", 0x2003, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // written U+FFFD: length tells it from a bad byte
      {"\xc0\xaf", 0xFFFD, 1},        // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},    // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xe2\x80", 0xFFFD, 1},        // cut short
      {"\xc3" "A", 0xFFFD, 1},         // no continuation byte
  };
  for (const auto& c : cases) {
    size_t len = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &len), c.rune) << Quote(c.in);
    EXPECT_EQ(len, c.len) << Quote(c.in);
    if (c.len == c.in.size()) {
      std::string out;
      AppendRune(out, c.rune);
      EXPECT_EQ(out, c.in);
    }
  }
}

TEST(Text, TrimUnicodeSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xc2\xa0 hi there\xe3\x80\x80\t\r\n", "hi there"},
      {"\xc2\x85\xe2\x80\x8ax\xe2\x80\xa8", "x"},  // U+0085, U+200A, U+2028
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width: not white space
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},  // U+180E: no longer white space
      {" x \xff", "x \xff"},                // invalid byte stays
      {"x \xe3\x80", "x \xe3\x80"},        // cut-short U+3000 is not a space
      {" \xe3\x80\x80 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << Quote(c.in);
}

TEST(Text, HexDigitValue) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

TEST(Json, DumpNeverThrowsOnInvalidUTF8) {
  Json j = {{"subject", std::string("caf\xe9")}};
  EXPECT_EQ(DumpJSON(j), "{\"subject\":\"caf\xef\xbf\xbd\"}");
  OrderedJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(DumpJSON(o), "{\"z\":1,\"a\":2}");
  EXPECT_FALSE(ParseJSON("{bad").has_value());
}

TEST(Random, UUIDShape) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(RandomHex(16).size(), 32u);
}

TEST(Log, RedactURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://example.com/a?x=1", "https://example.com/a?x=1"},
      {"https://user:hunter2@example.com/x", "https://user:REDACTED@example.com/x"},
      {"https://h/cb?code=abc&state=s1&access_token=t#frag", "https://h/cb?code=REDACTED&state=s1&access_token=REDACTED#frag"},
      {"https://h/x?key=k&page=2", "https://h/x?key=REDACTED&page=2"},
      {"https://api.example/bot123456:AA-secret_x/sendMessage", "https://api.example/botREDACTED/sendMessage"},
      {"https://h/bottles/2", "https://h/bottles/2"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want);
}

TEST(Log, LinesGoToWriterWhole) {
  std::vector<std::string> lines;
  SetLogWriter([&](std::string_view l) { lines.emplace_back(l); });
  Logf("sync[%d]: hello", 3);
  Logf("already ends\n");
  SetLogWriter(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" sync[3]: hello\n"), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 14), " already ends\n");
}

TEST(Channel, BoundedSendCloseDrain) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: dropped without blocking
  std::thread producer([&] { EXPECT_TRUE(ch.Send(4)); });
  EXPECT_EQ(ch.Recv(), 1);
  producer.join();
  ch.Close();
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 4);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 4);
  for (auto& t : ts) t.join();
}

TEST(Signal, CollapsesNotifications) {
  Signal s;
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryConsume());
  EXPECT_FALSE(s.TryConsume());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(s.Wait(ctx));
}

TEST(KeyedMutex, OneKeyAtATimeOthersFree) {
  KeyedMutex locks;
  std::atomic<int> inside = 0, most = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto held = locks.Lock("message");
        const int now = ++inside;
        most = std::max(most.load(), now);
        --inside;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(most, 1);
  // Another key is free while one is held (a shared mutex would hang here),
  // and a key can be taken again once it was let go.
  auto a = locks.Lock("a");
  { auto b = locks.Lock("b"); }
  for (int i = 0; i < 100; ++i) auto again = locks.Lock("k" + std::to_string(i % 3));
}

TEST(SingleFlight, ConcurrentCallersShareOneCall) {
  SingleFlight<int> sf;
  std::atomic<int> calls = 0;
  Signal started, release;
  auto slow = [&] {
    ++calls;
    started.Notify();
    release.Wait();
    return 42;
  };
  std::thread first([&] { EXPECT_FALSE(sf.Do("k", slow).shared); });
  started.Wait();
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&] {
      auto r = sf.Do("k", slow);
      EXPECT_TRUE(r.shared);
      EXPECT_EQ(r.value, 42);
    });
  }
  sf.BlockUntilWaiting("k", 3);
  release.Notify();
  first.join();
  for (auto& t : others) t.join();
  EXPECT_EQ(calls, 1);
  // A later call with the same key runs again.
  release.Notify();
  EXPECT_FALSE(sf.Do("k", slow).shared);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kestiva
