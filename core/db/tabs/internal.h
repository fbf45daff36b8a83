// The tab store's own statement texts, shared with its tests; not part of
// the area's interface.
#pragma once

#include <string>

namespace kestiva::db::tabstore {

// The unify statement: ?1 thread ids, ?2 account, ?3 exempt ids (JSON lists).
std::string UnifySQL(bool vip_only);
// ?1 account, ?2 thread ids: the live "imbox" rows the exemption asks about.
extern const char* const kExemptCandidatesSQL;
extern const char* const kFirstContactPromptIDsSQL;

}  // namespace kestiva::db::tabstore
