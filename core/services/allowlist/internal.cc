// The envelope reads that the Sent scan and the Sent walk share.
#include "core/services/allowlist/internal.h"

#include "core/base/text.h"

namespace kestiva::services::allowlist::internal {

// Fetches message envelopes under a deadline and folds each one into the recipient set, name map
// and From-name tally that the caller owns. The caller can therefore run several fetches into the
// same collections.
Result<std::vector<mailprovider::ProviderMessage>> FetchEnvelopes(const Context& ctx, const sync::ProviderPtr& provider,
                                                                  const std::string& folder,
                                                                  const std::vector<std::string>& ids,
                                                                  const std::string& label) {
  // The lambda holds copies of its arguments, the shared provider pointer included, so it does not
  // depend on the caller's variables.
  return sync::runIMAPWithDeadline<std::vector<mailprovider::ProviderMessage>>(
      ctx, provider, std::chrono::seconds(120), label,
      [ctx, provider, folder, ids]() -> Result<std::vector<mailprovider::ProviderMessage>> {
        Error err;
        auto got = provider->FetchRecipientsByMessageIDs(ctx, folder, ids, &err);
        // An error discards any messages returned with it.
        if (err) return Fail(err);
        return got;
      },
      sync::errIMAPOpStalled);
}

void CollectEnvelope(const mailprovider::ProviderMessage& m, RecipientSet& set, RecipientNames& names,
                     OwnNameTally& tally) {
  collectRecipients(set, names, m.To);
  std::string from_name(TrimSpace(m.FromName));
  // Counted per message, however many recipients it has.
  if (!from_name.empty()) ++tally[from_name];
}

}  // namespace kestiva::services::allowlist::internal
