// Message content on the paths the user waits on.
//
//   BM_OpenStoredBody     opening a message whose body is stored: the row
//                         read, the stored body and its drive links, as the
//                         reader's FetchFullBody runs it (target: 20 ms).
//                         The counter "writes" is the number of database
//                         writes per open and must stay 0.
//   BM_Thumbnail12MP      the preview of a 4000×3000 JPEG photo: header
//                         check, reduced-scale decode, scaling and the PNG
//                         write (target: 300 ms).
//
// The database (2,000 messages with HTML bodies of about 30 KB) and the
// photo are generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-content) and reused.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/common/bench_util.h"
#include "core/db/messages/bodies.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/services/content/content_service.h"
#include "core/services/content/thumbnail.h"
#include "core/services/ingest/bodies.h"

namespace kestiva::services::content {
namespace {

constexpr int kMessages = 2000;

std::shared_ptr<db::Database> OpenDB() {
  static std::shared_ptr<db::Database> db = [] {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "bench-master-key", 0);
    ingest::InstallStoreHooks();
    std::string dir = bench::BenchDir("content");
    bool fresh = !std::filesystem::exists(dir + "/ready");
    auto opened = db::OpenMailDatabase(dir);
    bench::Check(opened ? Error() : opened.error(), "open");
    auto d = *opened;
    if (fresh) {
      const int64_t account_id = bench::AddIMAPAccount(*d, "Bench", "imap.example.com", 993);
      auto f =
          d->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')", {account_id});
      bench::Check(f ? Error() : f.error());
      std::string para = "<p>Quarterly figures, see https://docs.google.com/spreadsheets/d/abc123/edit for the sheet. ";
      for (int i = 0; i < 6; ++i) para += para.substr(0, 120);
      para += "</p>";
      for (int i = 0; i < kMessages; ++i) {
        std::string id = "m" + std::to_string(i);
        auto r = d->Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, provider_message_id) VALUES (?, ?, ?, ?, ?, 'Ann', 'ann@example.com', ?, '', ?, ?)",
            {id, account_id, f->last_insert_id, i + 1, id + "@x", "Subject " + std::to_string(i), bench::StampMinutes(i),
             "1:" + std::to_string(i + 1)});
        bench::Check(r ? Error() : r.error());
        std::string html;
        while (html.size() < 30000) html += para;
        bench::Check(db::UpdateEmailBody(*d, id, "Plain text of message " + std::to_string(i), html), "body");
      }
      std::ofstream(dir + "/ready") << "ok";
    }
    return d;
  }();
  return db;
}

void BM_OpenStoredBody(benchmark::State& state) {
  auto svc = std::make_shared<ContentService>();
  svc->DB = OpenDB();
  int i = 0;
  uint64_t writes_before = svc->DB->WriteGeneration();
  for (auto _ : state) {
    auto body = svc->FetchFullBody("m" + std::to_string(i++ % kMessages));
    if (!body) {
      state.SkipWithError(body.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(body->HTML.size());
  }
  state.counters["writes"] =
      benchmark::Counter(static_cast<double>(svc->DB->WriteGeneration() - writes_before) / state.iterations());
}
BENCHMARK(BM_OpenStoredBody)->Unit(benchmark::kMillisecond);

std::string Photo() {
  std::string path = bench::BenchDir("content") + "/photo-12mp.jpg";
  if (std::filesystem::exists(path)) return path;
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4000, 3000);
  guchar* px = gdk_pixbuf_get_pixels(p);
  int stride = gdk_pixbuf_get_rowstride(p);
  std::mt19937 rng(7);
  for (int y = 0; y < 3000; ++y) {
    for (int x = 0; x < 4000; ++x) {
      guchar* q = px + y * stride + x * 3;
      // Gradients with noise, so the JPEG holds detail like a photo.
      q[0] = static_cast<guchar>((x * 255 / 4000 + rng() % 32) & 255);
      q[1] = static_cast<guchar>((y * 255 / 3000 + rng() % 32) & 255);
      q[2] = static_cast<guchar>(((x + y) % 256 + rng() % 16) & 255);
    }
  }
  GError* err = nullptr;
  if (!gdk_pixbuf_save(p, path.c_str(), "jpeg", &err, "quality", "90", nullptr)) {
    std::fprintf(stderr, "photo: %s\n", err ? err->message : "?");
    std::abort();
  }
  g_object_unref(p);
  return path;
}

void BM_Thumbnail12MP(benchmark::State& state) {
  std::string src = Photo();
  std::string dst = bench::BenchDir("content") + "/thumb.png";
  for (auto _ : state) {
    if (Error e = makeImageThumbnail(src, dst, kThumbnailSide)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_Thumbnail12MP)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::services::content

BENCHMARK_MAIN();
