// What the app's page holds open in the back end: a section of work the
// user is waiting on that the page begins and ends itself (while a composer
// is open, background work waits). A page can go without ending what it
// began (a reload, the reload after its web process ended), and the page
// after it knows nothing of it. So what a page holds is kept against that
// page: it is ended when the page goes, and what a call of the page still
// on its way begins after that is ended at once.
//
// The window numbers its pages as their loads commit (NewPage) and says
// when one goes (Gone); the bridge runs each call of a page with that
// page's number as the calling page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kestiva::shell {

// The page whose call runs on this thread; 0 outside a page's call.
uint64_t CallingPage();
// While it lives, `page` is this thread's calling page.
class CallingPageScope {
 public:
  explicit CallingPageScope(uint64_t page);
  ~CallingPageScope();
  CallingPageScope(const CallingPageScope&) = delete;
  CallingPageScope& operator=(const CallingPageScope&) = delete;

 private:
  uint64_t outer_;
};

class PageHolds {
 public:
  // A number for a page that has just loaded, above every one before.
  uint64_t NewPage();
  // `page` begins one more section named `key`: begin runs now and end
  // runs once the page ends it or goes. A page that went already begins
  // nothing. Page 0 (not a page's call) never goes.
  void Begin(uint64_t page, const std::string& key, const std::function<void()>& begin, std::function<void()> end);
  // `page` ends one of its sections named `key`; nothing when it holds
  // none.
  void End(uint64_t page, const std::string& key);
  // Every page numbered up to `page` went: each section they hold ends.
  void Gone(uint64_t page);
  // The sections named `key` that `page` holds.
  int Held(uint64_t page, const std::string& key);

 private:
  struct Section {
    int open = 0;
    std::function<void()> end;
  };
  std::mutex mu_;  // guards next_page_, gone_through_, held_
  uint64_t next_page_ = 0;
  uint64_t gone_through_ = 0;
  std::map<std::pair<uint64_t, std::string>, Section> held_;
};

// The process's window's pages, which the bindings share.
PageHolds& WindowPages();

}  // namespace kestiva::shell
