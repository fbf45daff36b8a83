// Helpers shared by the files of the sync service; not for other folders.
#pragma once

#include <cstdint>

#include "core/db/accounts/folders.h"
#include "core/mailprovider/mailprovider.h"

namespace kestiva::services::sync::internal {

inline long long ll(int64_t v) { return static_cast<long long>(v); }

inline bool isSocketless(mailprovider::MailProvider* p) {
  auto* s = dynamic_cast<mailprovider::SocketlessProvider*>(p);
  return s && s->Socketless();
}

// Folder types that never count as background folders and are never
// watched.
inline bool excludedType(const db::Folder& f) {
  if (!f.FolderType) return false;
  const std::string& t = *f.FolderType;
  return t == "junk" || t == "sent" || t == "spam" || t == "trash" || t == "drafts" || t == "archive";
}

}  // namespace kestiva::services::sync::internal
