/*
 * Computes everything the store keeps alongside a message body in one pure step, and registers
 * that step as the store's hook.
 */
#include "core/services/ingest/bodies.h"

#include "core/db/attachments/drive_links.h"
#include "core/drivelinks/drivelinks.h"
#include "core/imageprivacy/imageprivacy.h"
#include "core/mailtext/markdown.h"

namespace kestiva::services::ingest {

db::BodyDerivations DeriveBody(const std::string& plain, const std::string& html,
                               const std::function<std::string()>& subject) {
  db::BodyDerivations d;
  d.Canonical = mailtext::Canonical(plain, html);
  d.Analysis = imageprivacy::Analyze(html);
  // The subject is handed on as a function and is not evaluated here, leaving that to the
  // extractor.
  d.DriveLinks = db::encodeDriveLinks(drivelinks::ExtractLazy(html, plain, subject));
  return d;
}

void InstallStoreHooks() { db::SetBodyDeriver(DeriveBody); }

}  // namespace kestiva::services::ingest
