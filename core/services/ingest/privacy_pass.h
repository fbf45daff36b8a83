// The idle pass that gives every stored body a privacy summary: bodies
// stored before the analyser existed (or whose summary an upgrade dropped)
// are analysed again from their stored HTML.
#pragma once

#include <cstdint>
#include <functional>

#include "core/base/context.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::ingest {

inline constexpr int kPrivacyPassBatch = 500;

// Walks the bodies without a summary in batches of `batch`, analysing each
// one's HTML and storing the batch in one background write that yields to
// foreground writes. Stops between batches when ctx ends or `stop` says so
// (the window came to the front). Returns how many summaries it stored.
int64_t RecomputeMissingPrivacy(const Context& ctx, db::Database& db, const std::function<bool()>& stop = {},
                                int batch = kPrivacyPassBatch);

}  // namespace kestiva::services::ingest
