#include "core/services/export/export.h"

#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/attachments/handles.h"
#include "core/db/messages/bodies_table.h"
#include "core/db/messages/emails.h"

namespace kestiva::services::exports {

namespace {

constexpr int kDefaultLimit = 500;
constexpr int kMostLimit = 5000;
constexpr size_t kMostSlugBytes = 60;

// YYYY-MM-DD of now in UTC.
std::string TodayUTC() { return FormatRFC3339(RealClock().Now()).substr(0, 10); }

}  // namespace

std::string slugForExport(std::string_view text) {
  std::string lowered = ToLowerASCII(std::string(TrimSpace(text)));
  std::string out;
  out.reserve(lowered.size());
  for (unsigned char c : lowered) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '-';
  }
  // Runs of dashes collapse to one, and none is left at either end.
  std::string collapsed;
  collapsed.reserve(out.size());
  for (char c : out) {
    if (c == '-' && (collapsed.empty() || collapsed.back() == '-')) continue;
    collapsed += c;
  }
  while (!collapsed.empty() && collapsed.back() == '-') collapsed.pop_back();
  if (collapsed.size() > kMostSlugBytes) collapsed.resize(kMostSlugBytes);
  return collapsed.empty() ? "export" : collapsed;
}

Result<std::vector<std::string>> ExportService::resolve(const ExportScope& scope) const {
  int limit = scope.Limit >= 1 && scope.Limit <= kMostLimit ? scope.Limit : kDefaultLimit;
  if (!scope.ThreadKey.empty()) {
    auto ids = db::EmailIDsInThread(*DB, scope.ThreadKey);
    if (!ids) return Fail(ids.error());
    if (ids->size() > static_cast<size_t>(limit)) ids->resize(limit);
    return ids;
  }
  if (!scope.HandleKind.empty() && !scope.HandleValue.empty()) {
    return db::EmailsForHandle(*DB, scope.HandleKind, scope.HandleValue, limit);
  }
  return db::EmailIDsForExport(*DB, scope.GroupID, ToLowerASCII(scope.SenderEmail), scope.SinceDays, limit);
}

Result<std::string> ExportService::dir(const ExportScope& scope) const {
  std::string base = FileStore ? FileStore->BasePath : "";
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail(Error::New("export: no base path"));
  std::string name;
  if (!scope.ThreadKey.empty()) {
    name = "thread-" + slugForExport(scope.ThreadKey);
  } else if (!scope.HandleValue.empty()) {
    name = slugForExport(scope.HandleKind + "-" + scope.HandleValue);
  } else if (!scope.SenderEmail.empty()) {
    name = slugForExport(scope.SenderEmail);
  } else {
    name = "all";
  }
  std::string path = base + "/export/" + (Today ? Today() : TodayUTC()) + "-" + name;
  // Inside the store's private root, so the export folders themselves may
  // be readable by other tools of the user.
  if (Error err = content::MakeDirs(path, 0755)) return Fail(Wrap("export", err));
  return path;
}

std::pair<bool, bool> ExportService::writeOne(const content::FileStore& store, const std::string& email_id) const {
  auto email = db::GetEmail(*DB, email_id);
  if (!email) return {false, false};
  auto account = db::GetAccount(*DB, email->AccountID);
  if (!account) return {false, false};
  auto body = db::CanonicalBody(*DB, email_id);
  std::string text = body ? *body : "";
  auto attachments = content::parseAttachmentMetadata(email->AttachmentMetadata);
  std::vector<content::AttachmentEntry> list = attachments ? *attachments : std::vector<content::AttachmentEntry>{};
  // The files the message carries, as its reader shows them.
  std::erase_if(list, [](const content::AttachmentEntry& a) { return !mailheader::IsFileAttachment(a); });
  if (store.SaveEmail(account->Email, list, text, *email)) return {false, false};
  return {true, !TrimSpace(text).empty()};
}

std::pair<ExportResult, Error> ExportService::Export(const Context& ctx, const ExportScope& scope) const {
  ExportResult out;
  if (!DB || !FileStore) return {out, Error::New("export: not configured")};
  if (scope.GroupID == 0) return {out, Error::New("export: a group is required")};
  auto ids = resolve(scope);
  if (!ids) return {out, ids.error()};
  if (ids->empty()) return {out, Error()};
  out.Matched = static_cast<int>(ids->size());
  if (EnsureBodies) out.Fetched = EnsureBodies(ctx, *ids).Fetched;
  auto folder = dir(scope);
  if (!folder) return {out, folder.error()};
  content::FileStore flat;
  flat.BasePath = *folder;
  flat.Flat = true;
  for (const auto& id : *ids) {
    if (ctx.Done()) return {out, ctx.Err()};
    auto [written, has_body] = writeOne(flat, id);
    if (!written) continue;
    ++out.Written;
    if (!has_body) ++out.Bodyless;
  }
  out.Dir = *folder;
  return {out, Error()};
}

}  // namespace kestiva::services::exports

namespace kestiva::wire {

void to_json(OrderedJson& j, const services::exports::ExportResult& r) {
  j = OrderedJson::object();
  j["dir"] = r.Dir;
  j["matched"] = r.Matched;
  j["written"] = r.Written;
  j["fetched"] = r.Fetched;
  j["bodyless"] = r.Bodyless;
}

void from_json(const Json& j, services::exports::ExportScope& s) {
  if (!j.is_object()) return;
  ReadKey(j, "GroupID", s.GroupID);
  ReadKey(j, "ThreadKey", s.ThreadKey);
  ReadKey(j, "HandleKind", s.HandleKind);
  ReadKey(j, "HandleValue", s.HandleValue);
  ReadKey(j, "SenderEmail", s.SenderEmail);
  ReadKey(j, "SinceDays", s.SinceDays);
  ReadKey(j, "Limit", s.Limit);
}

}  // namespace kestiva::wire
