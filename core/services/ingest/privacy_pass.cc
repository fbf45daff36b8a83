/*
 * Pages through the bodies that lack a privacy summary in rowid order, analyses the HTML of each
 * page and writes its summaries together. The cursor lives only as long as the call, so the next
 * pass starts again from the first body still without one.
 */
#include "core/services/ingest/privacy_pass.h"

#include "core/base/log.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/privacy_backfill.h"
#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::services::ingest {

int64_t RecomputeMissingPrivacy(const Context& ctx, db::Database& db, const std::function<bool()>& stop,
                                int batch) {
  if (batch <= 0) batch = kPrivacyPassBatch;
  int64_t cursor = 0;
  int64_t stored = 0;
  while (!ctx.Done() && !(stop && stop())) {
    auto refs = db::ListBodiesWithoutPrivacy(db, cursor, batch);
    if (!refs) {
      Logf("privacy pass: %s", refs.error().Message().c_str());
      break;
    }
    if (refs->empty()) break;
    std::vector<std::pair<std::string, imageprivacy::Summary>> summaries;
    summaries.reserve(refs->size());
    for (const db::BodyWithoutPrivacy& ref : *refs) {
      // Moved on before the read, so a body that fails or has no HTML cannot bring the same page
      // back for ever.
      cursor = ref.Rowid;
      // One HTML body in memory at a time; a body gone meanwhile is skipped.
      auto html = db::GetEmailBodyHTML(db, ref.EmailID);
      if (!html) {
        Logf("privacy pass: read %s: %s", ref.EmailID.c_str(), html.error().Message().c_str());
        continue;
      }
      if (!*html) continue;
      summaries.emplace_back(ref.EmailID, imageprivacy::Analyze(**html).Summary);
    }
    auto n = db::FillMissingPrivacy(ctx, db, summaries);
    if (!n) {
      Logf("privacy pass: %s", n.error().Message().c_str());
      break;
    }
    stored += *n;
    // A short page is the last one: 120 bodies in a batch of 500 end the pass, while a full page
    // needs one more listing.
    if (static_cast<int>(refs->size()) < batch) break;
  }
  if (stored > 0) Logf("privacy pass: stored %lld summaries", static_cast<long long>(stored));
  return stored;
}

}  // namespace kestiva::services::ingest
