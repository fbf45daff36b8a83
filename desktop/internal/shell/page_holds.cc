/*
 * Keeps, for each page and key, a count of open sections and the callback that ends one, under one
 * mutex. The callbacks run after the mutex is released, so they may call back into PageHolds
 * without a deadlock. Page numbers only rise, so the single mark gone_through_ tells which pages
 * went.
 */
#include "desktop/internal/shell/page_holds.h"

#include <vector>

namespace kestiva::shell {

namespace {
thread_local uint64_t calling_page = 0;
}  // namespace

uint64_t CallingPage() { return calling_page; }

// Saving the outer page lets scopes nest: with page 3 inside page 2, the inner destructor puts 2
// back.
CallingPageScope::CallingPageScope(uint64_t page) : outer_(calling_page) { calling_page = page; }

CallingPageScope::~CallingPageScope() { calling_page = outer_; }

uint64_t PageHolds::NewPage() {
  std::lock_guard lk(mu_);
  return ++next_page_;
}

void PageHolds::Begin(uint64_t page, const std::string& key, const std::function<void()>& begin,
                      std::function<void()> end) {
  {
    std::lock_guard lk(mu_);
    if (page != 0 && page <= gone_through_) return;
    Section& s = held_[{page, key}];
    ++s.open;
    // The newest callback serves every section still open under this key.
    s.end = std::move(end);
  }
  // Outside the lock: a Gone meanwhile may end the section before it
  // begins, which leaves the count where it was all the same.
  begin();
}

void PageHolds::End(uint64_t page, const std::string& key) {
  std::function<void()> end;
  {
    std::lock_guard lk(mu_);
    auto it = held_.find({page, key});
    if (it == held_.end()) return;
    // Copied, not moved, since other sections under this key may still need it.
    end = it->second.end;
    if (--it->second.open == 0) held_.erase(it);
  }
  if (end) end();
}

void PageHolds::Gone(uint64_t page) {
  std::vector<Section> ended;
  {
    std::lock_guard lk(mu_);
    if (page <= gone_through_) return;
    gone_through_ = page;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first.first != 0 && it->first.first <= page) {
        ended.push_back(std::move(it->second));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Section& s : ended) {
    // Two sections left open mean two calls of end, one for each Begin.
    for (int i = 0; i < s.open; ++i) {
      if (s.end) s.end();
    }
  }
}

int PageHolds::Held(uint64_t page, const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = held_.find({page, key});
  return it == held_.end() ? 0 : it->second.open;
}

PageHolds& WindowPages() {
  static PageHolds* pages = new PageHolds();  // lives for the process
  return *pages;
}

}  // namespace kestiva::shell
