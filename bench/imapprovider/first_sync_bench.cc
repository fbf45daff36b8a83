// First sync of headers and previews through the IMAP provider alone (no
// store): 10,000 generated messages in a throwaway Dovecot over TLS, fetched
// in UID ranges of 500 as the folder pass asks for them, each range telling
// the provider the next one so it can send it ahead. Beside it, in the same
// run and on the same mailbox, a Python imaplib script sends the very
// commands the provider sent (captured from its connection) over TLS, one
// after the other, and stores nothing. Prints both times and their ratio
// (target: the provider at most 1.0x the script).
//
//   imapprovider_bench --benchmark_filter=FirstSync
//
// FIRST_SYNC_MESSAGES overrides the mailbox size. The script is
// first_sync_reference.py beside this file; it can be re-run by hand with the
// command file the benchmark leaves in its temporary folder (path printed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/imap/client.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "testing/dovecot.h"
#include "testing/process.h"
#include "testing/tempdir.h"

#ifndef KESTIVA_BENCH_SOURCE_DIR
#define KESTIVA_BENCH_SOURCE_DIR "."
#endif

namespace {

namespace mp = kestiva::mailprovider;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRange = 500;

// ---- The generated mailbox -----------------------------------------------------

struct Rng {
  uint64_t s;
  uint32_t Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

const char* const kWords[] = {"invoice", "meeting", "project", "update",  "weekly",  "report", "review",   "quarter",
                              "budget",  "release", "travel",  "dinner",  "photos",  "draft",  "contract", "status",
                              "Zürich",  "café",    "naïve",   "déjà vu", "ünïcödé", "résumé", "plan",     "notes"};

std::string Words(Rng& r, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out += ' ';
    out += kWords[r.Below(sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

std::string Paragraphs(Rng& r, int lines) {
  std::string out;
  for (int i = 0; i < lines; i++) {
    out += Words(r, 8 + static_cast<int>(r.Below(6)));
    if (r.Below(5) == 0) out += " see https://example.com/track?id=" + std::to_string(r.Next());
    out += "\r\n";
  }
  return out;
}

// Quoted-printable of UTF-8 text: non-ASCII bytes and "=" encoded, lines
// left as they are (short enough).
std::string QP(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 128 || c == '=') {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? t[v & 63] : '=';
    if ((line += 4) >= 76) {
      out += "\r\n";
      line = 0;
    }
  }
  return out + "\r\n";
}

std::string Html(Rng& r, const std::string& text) {
  return "<html><head><style>p{color:#333}</style></head><body><p>" + text +
         "</p><p>&amp;nbsp;Unsubscribe &lt;here&gt; <a href=\"https://example.com/u\">link</a></p>"
         "<script>var x = 1;</script></body></html>\r\n" +
         Paragraphs(r, 2);
}

// One message of one of five shapes seen in real mailboxes.
std::string Message(int i, Rng& r) {
  std::string id = std::to_string(i);
  std::ostringstream h;
  h << "From: " << (r.Below(3) == 0 ? "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?=" : "Sender " + std::to_string(r.Below(300)))
    << " <sender" << r.Below(300) << "@example.com>\r\n";
  h << "To: Me <me@example.org>, Team <team@example.org>\r\n";
  if (r.Below(3) == 0) h << "Cc: Carol <carol@example.net>\r\n";
  h << "Subject: " << (r.Below(4) == 0 ? "=?UTF-8?B?UmU6IMOcYmVyc2ljaHQ=?= " : "") << Words(r, 4) << " #" << id
    << "\r\n";
  h << "Date: Mon, " << 1 + i % 28 << " Apr 2024 10:" << 10 + i % 50 << ":00 +0200\r\n";
  h << "Message-ID: <m" << id << "@example.com>\r\n";
  if (i > 1 && r.Below(3) == 0) {
    h << "In-Reply-To: <m" << i - 1 << "@example.com>\r\nReferences: <m" << i - 1 << "@example.com>\r\n";
  }
  if (r.Below(4) == 0) h << "List-Unsubscribe: <mailto:leave@example.com>\r\nPrecedence: bulk\r\n";
  h << "MIME-Version: 1.0\r\n";
  std::string text = Paragraphs(r, 6 + static_cast<int>(r.Below(30)));
  std::string b = "b" + id;
  switch (r.Below(20)) {
    case 0 ... 7:  // alternative: quoted-printable text and HTML
      h << "Content-Type: multipart/alternative; boundary=\"" << b << "\"\r\n\r\n--" << b
        << "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        << QP(text) << "--" << b
        << "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        << QP(Html(r, text)) << "--" << b << "--\r\n";
      break;
    case 8 ... 12:  // plain text
      h << "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" << text;
      break;
    case 13 ... 15:  // HTML only
      h << "Content-Type: text/html; charset=utf-8\r\n\r\n" << Html(r, text);
      break;
    case 16 ... 18: {  // mixed: alternative and a PDF
      std::string pdf(1500 + r.Below(3000), 'p');
      h << "Content-Type: multipart/mixed; boundary=\"" << b << "\"\r\n\r\n--" << b
        << "\r\nContent-Type: multipart/alternative; boundary=\"a" << b << "\"\r\n\r\n--a" << b
        << "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        << text << "--a" << b << "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        << Html(r, text) << "--a" << b << "--\r\n--" << b << "\r\nContent-Type: application/pdf; name=\"report " << id
        << ".pdf\"\r\nContent-Disposition: attachment; filename=\"report " << id
        << ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        << Base64(pdf) << "--" << b << "--\r\n";
      break;
    }
    default:  // base64 text in Latin-1
      h << "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        << Base64(
               "Gr\xfc\xdf"
               "e aus M\xfcnchen\r\n" +
               Words(r, 30) + "\r\n");
      break;
  }
  return h.str();
}

// ---- Shared set-up: one server and mailbox for every benchmark -------------------

struct Setup {
  std::unique_ptr<kestiva::testing::Dovecot> server;
  kestiva::testing::TempDir dir{"kestiva-first-sync"};
  std::string commands_file;
  int messages = 0;
  std::string error;
  double engine_s = 0, sequential_s = 0, imaplib_s = 0;
};

mp::imap::Config ProviderConfig(const Setup& s, kestiva::imap::CommandTrace trace = {}) {
  mp::imap::Config cfg;
  cfg.email = "bench";
  cfg.password = "secret";
  cfg.host = "127.0.0.1";
  cfg.port = s.server->imaps_port();
  cfg.imapOptions.ca_file = s.server->ca_file();
  cfg.imapOptions.trace = std::move(trace);
  return cfg;
}

// The folder pass's calls: the state, then ranges of 500 up to UIDNEXT - 1,
// each naming the next. Returns the messages fetched.
kestiva::Result<size_t> FirstSync(mp::imap::Provider& p, bool pipelined) {
  kestiva::Context ctx;
  auto st = p.FolderState(ctx, "INBOX");
  if (!st) return kestiva::Fail(st.error());
  uint32_t next = static_cast<uint32_t>(std::stoul(st->NextCursor.substr(st->NextCursor.find(':') + 1)));
  size_t got = 0;
  for (uint32_t first = 1; first < next; first += kRange) {
    uint32_t last = std::min(next - 1, first + kRange - 1);
    uint32_t then_first = last + 1 < next && pipelined ? last + 1 : 0;
    uint32_t then_last = then_first ? std::min(next - 1, then_first + kRange - 1) : 0;
    auto m = p.ListNewMessagesRangeThen(ctx, "INBOX", first, last, then_first, then_last);
    if (!m) return kestiva::Fail(m.error());
    got += m->size();
    benchmark::DoNotOptimize(m->data());
  }
  return got;
}

Setup* g_setup = nullptr;  // set once Shared() ran

Setup& Shared() {
  static Setup s = [] {
    Setup s;
    kestiva::netguard::SetAllowPrivateForTesting(true);
    s.messages = std::getenv("FIRST_SYNC_MESSAGES") ? std::atoi(std::getenv("FIRST_SYNC_MESSAGES")) : 10000;
    auto server = kestiva::testing::Dovecot::Start({{"bench", "secret"}});
    if (!server) {
      s.error = server.error().Message();
      return s;
    }
    s.server = std::move(*server);
    // The mailbox goes in over IMAP, one APPEND after the other.
    {
      auto c = kestiva::imap::Client::Connect(kestiva::Context(), "127.0.0.1", s.server->imaps_port(), "bench",
                                              "secret", {s.server->ca_file()});
      if (!c) {
        s.error = c.error().Message();
        return s;
      }
      Rng r{42};
      auto start = Clock::now();
      for (int i = 1; i <= s.messages; i++) {
        if (auto err = (*c)->AppendToFolder("INBOX", Message(i, r), {})) {
          s.error = "append: " + err.Message();
          return s;
        }
      }
      std::fprintf(stderr, "first sync: %d messages appended in %.1f s\n", s.messages,
                   std::chrono::duration<double>(Clock::now() - start).count());
      kestiva::Ignore((*c)->Logout());
    }
    // One pass warms the server's caches and records the commands the
    // provider sends, for the script to replay.
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    mp::imap::Provider p(ProviderConfig(s, [lines, mu](const std::string& l) {
      std::lock_guard lk(*mu);
      lines->push_back(l);
    }));
    if (auto err = p.Connect(kestiva::Context())) {
      s.error = err.Message();
      return s;
    }
    auto got = FirstSync(p, true);
    if (!got || *got != static_cast<size_t>(s.messages)) {
      auto status = s.server->Doveadm({"mailbox", "status", "-u", "bench", "messages uidnext", "INBOX"});
      s.error = got ? "fetched " + std::to_string(*got) +
                          " messages; server: " + (status ? *status : status.error().Message())
                    : got.error().Message();
      return s;
    }
    // A range sent ahead and never asked for would not be part of a pass.
    s.commands_file = s.dir.path() + "/commands.txt";
    std::ofstream cmds(s.commands_file);
    for (const auto& l : *lines) cmds << l << "\n";
    std::fprintf(stderr, "first sync: %zu commands in %s\n", lines->size(), s.commands_file.c_str());
    return s;
  }();
  g_setup = &s;
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void RunProvider(benchmark::State& state, bool pipelined, double* median) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    // A new connection per pass, as a first sync has; the login is not timed.
    mp::imap::Provider p(ProviderConfig(s));
    if (auto err = p.Connect(kestiva::Context())) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    auto start = Clock::now();
    auto got = FirstSync(p, pipelined);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    state.SetIterationTime(secs);
    times.push_back(secs);
    state.counters["messages"] = static_cast<double>(*got);
  }
  *median = Median(times);
}

void BM_FirstSyncProvider(benchmark::State& state) { RunProvider(state, true, &Shared().engine_s); }
BENCHMARK(BM_FirstSyncProvider)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same without naming the next range: only the preview fetches and the
// second SELECT are pipelined.
void BM_FirstSyncProviderNoAhead(benchmark::State& state) { RunProvider(state, false, &Shared().sequential_s); }
BENCHMARK(BM_FirstSyncProviderNoAhead)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FirstSyncImaplibSameCommands(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string script = std::string(KESTIVA_BENCH_SOURCE_DIR) + "/first_sync_reference.py";
  auto out = kestiva::testing::RunCommand(
      {"/usr/bin/env", "python3", script, "127.0.0.1", std::to_string(s.server->imaps_port()), "bench", "secret",
       s.server->ca_file(), s.commands_file, std::to_string(state.max_iterations)},
      "", std::chrono::minutes(10));
  if (!out || out->exit_code != 0) {
    state.SkipWithError(out ? out->err.c_str() : out.error().Message().c_str());
    return;
  }
  std::vector<double> times;
  std::istringstream in(out->out);
  for (double t; in >> t;) times.push_back(t);
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(i < times.size() ? times[i++] : 0);
  s.imaplib_s = Median(times);
}
BENCHMARK(BM_FirstSyncImaplibSameCommands)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_setup != nullptr && g_setup->engine_s > 0 && g_setup->imaplib_s > 0) {
    const Setup& s = *g_setup;
    std::printf(
        "first sync of %d messages over TLS (medians): provider %.3f s (without the range sent ahead %.3f s), "
        "imaplib same commands %.3f s, ratio %.2fx\n",
        s.messages, s.engine_s, s.sequential_s, s.imaplib_s, s.engine_s / s.imaplib_s);
  }
  benchmark::Shutdown();
  return 0;
}
