#include "core/services/lumbet/upload.h"

#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::lumbet {

FittedSnapshot FitSnapshot(wire::LumbetSnapshot snap, size_t limit) {
  FittedSnapshot out;
  out.json = wire::JSONText(snap);
  for (auto g = snap.Groups.rbegin(); g != snap.Groups.rend() && out.json.size() > limit; ++g) {
    for (auto t = g->Tabs.rbegin(); t != g->Tabs.rend() && out.json.size() > limit; ++t) {
      if (tabs::IsBuiltinID(t->ID) || t->Items.empty()) continue;
      t->Items.clear();
      ++out.dropped_pages;
      out.json = wire::JSONText(snap);
    }
  }
  out.fits = out.json.size() <= limit;
  return out;
}

}  // namespace kestiva::services::lumbet
