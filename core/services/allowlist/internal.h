// Shared by the package's own files only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/allowlist/recipients.h"
#include "core/services/sync/conn/deadline.h"

namespace kestiva::services::allowlist::internal {

// Account ids and counts in printf formats.
inline long long LL(int64_t v) { return static_cast<long long>(v); }

// The envelopes (To list and From name) of `ids` of the folder, under the
// 120 s provider deadline; `label` names the call in errors and logs.
Result<std::vector<mailprovider::ProviderMessage>> FetchEnvelopes(const Context& ctx, const sync::ProviderPtr& provider,
                                                                  const std::string& folder,
                                                                  const std::vector<std::string>& ids,
                                                                  const std::string& label);

// One envelope's recipients into the collections and its From name into
// the tally.
void CollectEnvelope(const mailprovider::ProviderMessage& m, RecipientSet& set, RecipientNames& names,
                     OwnNameTally& tally);

}  // namespace kestiva::services::allowlist::internal
