// Attachments as files: the tiered resolution (cache, mail server, hub),
// decoded bytes for the hub's endpoint, the attachment list read again from
// the server, inline images as data URLs, and saving and opening.
#include "core/db/attachments/attachments.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/encryption/base64.h"
#include "core/platform/open.h"
#include "core/services/content/content_service.h"
#include "core/services/content/decode.h"
#include "core/services/content/opener.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::content {

// Given when there is no sync service and for every cause the hub reports except a needed sign-in,
// which has its own error.
const Error errCloudAttachment = Error::New("this attachment isn't available from the sync server yet");
// One error for the whole program, so a refusal by the platform opener and
// one by the content checks read the same to callers.
const Error& errExecutableRefused = platform::errExecutableFileType;

namespace {

namespace fs = std::filesystem;

// Applies to each single fetch: a second attempt at another location starts again with the full 90
// seconds.
constexpr Duration kFetchAttachmentDeadline = std::chrono::seconds(90);
constexpr Duration kFetchMetadataDeadline = std::chrono::seconds(60);

// One action of the sync event log, committed when the scope ends with the
// error that ended the action.
struct LoggedAction {
  monitoring::Recorder rec;
  Error err;
  // Without a monitor, rec stays default-constructed, and the destructor commits it all the same.
  LoggedAction(monitoring::MonitoringService* m, int64_t account, int64_t folder, const char* op) {
    if (m) rec = m->Begin(account, folder, op);
  }
  ~LoggedAction() {
    // The error has to be in the recorder before Commit. Callers therefore pass their outcome
    // through Done, which notes the error and hands the result back unchanged.
    rec.Err = err;
    rec.Commit();
  }
  template <class T>
  Result<T> Done(Result<T> r) {
    if (!r) err = r.error();
    return r;
  }
};

}  // namespace

// Fetches one part's bytes, still in their transfer encoding, from the stored folder and provider
// id. If the server refuses that folder, the message is looked for where it is now. The caller
// keeps held and must pass lease_again for that recovery.
Result<std::string> ContentService::fetchPartOf(heldLease& held,
                                                const std::function<Result<sync::LeasePtr>()>& lease_again,
                                                const db::EmailDB& row, const db::Folder& folder,
                                                const std::string& part) {
  Context ctx;
  std::string bytes;
  // Takes provider and location as parameters so that the same code serves the first attempt and
  // the recovery. bytes is written only on success.
  auto fetch_at = [&](const sync::ProviderPtr& p, const recoveredLocation& in) -> Error {
    std::string remote = in.folder.RemoteName, pid = in.email.ProviderMessageID;
    auto got = sync::runIMAPWithDeadline<std::string>(
        ctx, p, kFetchAttachmentDeadline, "fetch attachment",
        [p, ctx, remote, pid, part] { return p->FetchAttachment(ctx, remote, pid, part); }, sync::errIMAPOpStalled);
    if (!got) return got.error();
    bytes = std::move(*got);
    return {};
  };
  recoveredLocation at{row, folder};
  Error err = fetch_at(held.lease->Provider, at);
  // Only a refused folder starts the search for the message. Other errors, a timeout for instance,
  // go straight to the return below.
  if (err && FolderRefused(err)) {
    err = fetchWhereItIs(ctx, held, lease_again, at, err, false, RefusedFolderWait, fetch_at);
    // The search ended without the message, which callers see as the email being gone rather than
    // as a failed fetch.
    if (Is(err, mailprovider::ErrNotFoundAtPointer)) return Fail(errEmailGone);
  }
  if (err) {
    // A stalled or dead connection must not be handed to the next user as healthy. An ordinary
    // error from the server leaves the connection usable.
    held.healthy = !sync::isStallOrDead(err);
    return Fail(Wrap("fetch attachment bytes", err));
  }
  return bytes;
}

// Puts the cause's message into the readable text and also attaches the error itself as the cause,
// so the original is not lost to callers.
Error cloudModeUnsupported(const std::string& subject, const Error& cause) {
  return Error::WithCause(subject + " is not available on this device: " + cause.Message(), cause);
}

// Either sign is enough: an executable file name, or a declared type on the list. An empty type
// leaves the decision to the name.
bool IsExecutableType(const std::string& filename, const std::string& mime_type) {
  if (platform::IsExecutableFileName(filename)) return true;
  std::string t = ToLowerASCII(TrimSpace(mime_type));
  // Parameters are cut off because the comparison below is exact: " Text/JavaScript;
  // charset=utf-8" becomes "text/javascript" and matches.
  if (size_t semi = t.find(';'); semi != std::string::npos) t = std::string(TrimSpace(t.substr(0, semi)));
  static const char* kTypes[] = {"application/x-msdownload",
                                 "application/x-msdos-program",
                                 "application/x-executable",
                                 "application/x-sharedlib",
                                 "application/x-elf",
                                 "application/x-sh",
                                 "application/x-shellscript",
                                 "text/x-shellscript",
                                 "application/x-desktop",
                                 "application/x-appimage",
                                 "application/java-archive",
                                 "application/x-java-archive",
                                 "application/vnd.microsoft.portable-executable",
                                 "application/x-ms-installer",
                                 "application/x-msi",
                                 "application/x-bat",
                                 "application/hta",
                                 "text/javascript",
                                 "application/javascript",
                                 "application/x-python",
                                 "text/x-python",
                                 "application/x-perl"};
  for (const char* k : kTypes) {
    if (t == k) return true;
  }
  return false;
}

// Goes through the same tiers as opening and saving, so a first call may fetch from the network
// and write to the cache; a later one can answer from the cached file.
Result<std::string> ContentService::ResolveAttachmentPath(const std::string& email_id, const std::string& part_num) {
  auto r = resolveAttachmentTier(email_id, part_num, true);
  if (!r) return Fail(r.error());
  return r->path;
}

// Finds the part in the email's stored list and returns a file for it, trying the cache, then
// either the hub or the mail server depending on the account. The returned entry carries the
// file's path. With hub_allowed false, a cloud account that misses the cache gets an error instead
// of a hub request.
Result<ContentService::Resolved> ContentService::resolveAttachmentTier(const std::string& email_id,
                                                                       const std::string& part_num, bool hub_allowed) {
  if (email_id.empty() || part_num.empty()) {
    return Fail(Error::New("resolve attachment: emailID and partNum required"));
  }
  auto row = db::GetEmail(*DB, email_id);
  if (!row) return Fail(Wrap("get email", row.error()));
  auto list = parseAttachmentMetadata(row->AttachmentMetadata);
  if (!list) return Fail(Wrap("parse attachment metadata", list.error()));
  int idx = indexOfAttachment(*list, part_num);
  if (idx < 0) {
    return Fail(Errorf("attachment partNum %s not found on email %s", Quote(part_num).c_str(), email_id.c_str()));
  }
  // A reference into list: it must not be used once list has been moved into one of the calls
  // below.
  const AttachmentEntry& entry = (*list)[idx];
  // Tier 1: a cached file, trusted only inside the cache and only when the
  // part's encoding was recorded when it was stored.
  if (!entry.LocalPath.empty() && !entry.Encoding.empty()) {
    // The checked path in inside is used from here on, not the stored string. If the check fails
    // or the file is gone, the part is fetched again without an error.
    auto inside = db::AttachmentPathInCache(*DB, entry.LocalPath);
    if (inside && RegularFileExists(*inside)) {
      if (cachedFileLooksValid(*inside, entry.MimeType)) {
        // The entry is copied into the result, since list ends with this method.
        Resolved out{*inside, entry};
        return out;
      }
      std::printf("attachment cache invalid (mime=%s encoding=%s path=%s) — re-fetching\n",
                  Quote(entry.MimeType).c_str(), Quote(entry.Encoding).c_str(), Quote(entry.LocalPath).c_str());
    }
  }
  // Asked only after the cache missed, so a cached attachment still resolves without a file store.
  if (!Files) return Fail(Error::New("resolve attachment: FileStore not configured"));
  auto account = db::GetAccount(*DB, row->AccountID);
  if (!account) return Fail(Wrap("get account", account.error()));

  // ServerPrimary makes even a cloud-mode account use its mail server, so both conditions are
  // needed for the hub.
  if (account->CloudMode && !ServerPrimary) {
    if (!hub_allowed) return Fail(cloudModeUnsupported("This attachment", errCloudSynced));
    return resolveCloudAttachment(*row, *account, std::move(*list), idx);
  }
  // Tier 2: the account's own mail server.
  auto folder = db::GetFolderByID(*DB, row->FolderID);
  if (!folder) return Fail(Wrap("get folder", folder.error()));
  // Starts after the cache and hub branches have returned, so this action is logged only for
  // fetches from the mail server.
  LoggedAction action(Monitor.get(), row->AccountID, row->FolderID, "fetch_attachment");
  // The lambda is called on the spot. That way each early return inside it passes through Done and
  // reaches the log with its error.
  return action.Done<Resolved>([&]() -> Result<Resolved> {
    // Kept as a function because fetchPartOf may need another lease while it recovers from a
    // refused folder.
    auto lease = [&] { return leaseFunc(1)(Context::Background(), row->AccountID); };
    auto leased = lease();
    if (!leased) {
      if (Is(leased.error(), errCloudSynced)) return Fail(cloudModeUnsupported("This attachment", leased.error()));
      return Fail(Wrap("acquire mail provider", leased.error()));
    }
    heldLease held{std::move(*leased)};
    auto bytes = fetchPartOf(held, lease, *row, *folder, part_num);
    if (!bytes) return Fail(bytes.error());
    // The connection goes back before decoding and writing the file, which do not need it. The
    // reset leaves held without a lease, so it is not handed back a second time.
    held.lease->Done(true);
    held.lease.reset();
    auto decoded = decodeAttachmentBytes(*bytes, entry.Encoding);
    if (!decoded) return Fail(Wrap("decode attachment bytes", decoded.error()));
    return cacheResolvedAttachment(*row, account->Email, std::move(*list), idx, decoded->bytes, decoded->label);
  }());
}

// Stores decoded bytes as a file and records the path in the email's list and in the attachments
// table. Failing to write the file is an error; failing to record it is only a warning, because
// the caller can already use the file.
Result<ContentService::Resolved> ContentService::cacheResolvedAttachment(const db::EmailDB& row,
                                                                         const std::string& account,
                                                                         std::vector<AttachmentEntry> list, int index,
                                                                         const std::string& bytes,
                                                                         const std::string& label) {
  auto path = Files->SaveAttachment(account, bytes, row, list[index]);
  if (!path) return Fail(Wrap("save attachment to filestore", path.error()));
  list[index].LocalPath = *path;
  // The label must be stored with the path: the cache tier ignores entries whose encoding is
  // empty.
  list[index].Encoding = label;
  // The listed size may have been worked out from the encoded part (or
  // stored by an older version as the encoded size): the file tells.
  list[index].Size = static_cast<int64_t>(bytes.size());
  // The list is stored as one JSON value, so it is written back whole, with the other entries
  // unchanged. If this fails, the stored list does not learn the new path or label.
  if (Error e = db::UpdateEmailAttachmentMetadata(*DB, row.ID, db::EncodeAttachmentMetadata(list))) {
    std::printf("warn: cache attachment local_path for %s: %s\n", row.ID.c_str(), e.Message().c_str());
  }
  if (Error e = db::SetAttachmentLocalPath(*DB, row.ID, list[index].PartNum, *path,
                                           static_cast<int64_t>(bytes.size()))) {
    std::printf("warn: mirror attachment local_path to table for %s/%s: %s\n", row.ID.c_str(),
                list[index].PartNum.c_str(), e.Message().c_str());
  }
  Resolved out{*path, list[index]};
  return out;
}

// Asks the hub by account address, Message-ID and part number, since local row ids mean nothing on
// another device. The bytes are cached as they arrive, without the decoding step of the mail
// server path.
Result<ContentService::Resolved> ContentService::resolveCloudAttachment(const db::EmailDB& row,
                                                                        const db::Account& account,
                                                                        std::vector<AttachmentEntry> list, int index) {
  // A row without a Message-ID sends an empty string.
  std::string mid = row.MessageID.value_or("");
  const std::string& part = list[index].PartNum;
  if (!CrossDevice) {
    Logf("cloud attachment: account=%s email=%s part=%s unavailable (cause=no-sync-service)", account.Email.c_str(),
         row.ID.c_str(), part.c_str());
    return Fail(errCloudAttachment);
  }
  auto got = CrossDevice->FetchCloudAttachment(account.Email, mid, part);
  // An empty Cause means success, and it alone decides; the bytes are not checked for being empty.
  if (!got.Cause.empty()) {
    Logf("cloud attachment: account=%s email=%s messageId=%s part=%s unavailable (cause=%s)", account.Email.c_str(),
         row.ID.c_str(), mid.c_str(), part.c_str(), got.Cause.c_str());
    // Kept apart from the general error so that the user can be asked to sign in again.
    if (got.Cause == "reauth_required") return Fail(ReauthRequiredError(account.Email));
    return Fail(errCloudAttachment);
  }
  // An empty label would make the cache tier skip the file and fetch it on every call, hence the
  // fallback. It is copied out here because list is moved away in the next statement.
  std::string label = list[index].Encoding.empty() ? "7bit" : list[index].Encoding;
  return cacheResolvedAttachment(row, account.Email, std::move(list), index, got.Bytes, label);
}

// Reads from the mail server without consulting the cache or storing a file. An unknown part gives
// a default result rather than an error, unlike resolveAttachmentTier.
Result<AttachmentBytes> ContentService::FetchAttachmentBytes(const std::string& email_id, const std::string& part_num) {
  if (email_id.empty() || part_num.empty()) {
    return Fail(Error::New("fetch attachment bytes: emailID and partNum required"));
  }
  auto row = db::GetEmail(*DB, email_id);
  if (!row) return Fail(Wrap("get email", row.error()));
  auto list = parseAttachmentMetadata(row->AttachmentMetadata);
  if (!list) return Fail(Wrap("parse attachment metadata", list.error()));
  int idx = indexOfAttachment(*list, part_num);
  if (idx < 0) return AttachmentBytes{};
  // Only the lookup matters: an email whose account cannot be read fails here, before a connection
  // is requested.
  auto account = db::GetAccount(*DB, row->AccountID);
  if (!account) return Fail(Wrap("get account", account.error()));
  auto folder = db::GetFolderByID(*DB, row->FolderID);
  if (!folder) return Fail(Wrap("get folder", folder.error()));
  LoggedAction action(Monitor.get(), row->AccountID, row->FolderID, "fetch_attachment");
  return action.Done<AttachmentBytes>([&]() -> Result<AttachmentBytes> {
    bool timed_out = false;
    auto lease = [&]() -> Result<sync::LeasePtr> {
      // Each request for a connection gets its own time limit, so a caller in the foreground does
      // not wait without end for a free one.
      auto [lctx, cancel] = WithTimeout(Context::Background(), foregroundWait());
      auto leased = leaseFunc(0)(lctx, row->AccountID);
      // Has to be read before cancel(), which would also make Done() true and turn every failure
      // into a timeout.
      timed_out = lctx.Done();
      cancel();
      return leased;
    };
    auto leased = lease();
    if (!leased) {
      // A wait that ran out is reported as having no free connection; other failures keep their
      // own message.
      if (timed_out) {
        return Fail(NoConnectionSlot(leased.error()));
      }
      return Fail(Wrap("acquire mail provider", leased.error()));
    }
    heldLease held{std::move(*leased)};
    auto bytes = fetchPartOf(held, lease, *row, *folder, part_num);
    if (!bytes) return Fail(bytes.error());
    // Decoded by the encoding recorded in the list, and returned in memory together with the
    // listed name and type.
    auto decoded = decodeAttachmentBytes(*bytes, (*list)[idx].Encoding);
    if (!decoded) return Fail(Wrap("decode attachment bytes", decoded.error()));
    return AttachmentBytes{std::move(decoded->bytes), (*list)[idx].Filename, (*list)[idx].MimeType, true};
  }());
}

// Reads the attachment list anew from the server, carries over known cache paths, stores it on the
// email row and returns it. The attachments table is not touched here.
Result<std::vector<AttachmentEntry>> ContentService::refreshAttachmentMetadata(const db::EmailDB& row) {
  auto folder = db::GetFolderByID(*DB, row.FolderID);
  if (!folder) return Fail(Wrap("get folder", folder.error()));
  auto account = db::GetAccount(*DB, row.AccountID);
  if (!account) return Fail(Wrap("get account", account.error()));
  LoggedAction action(Monitor.get(), row.AccountID, row.FolderID, "refresh_attachment_metadata");
  return action.Done<std::vector<AttachmentEntry>>([&]() -> Result<std::vector<AttachmentEntry>> {
    auto leased = leaseFunc(1)(Context::Background(), row.AccountID);
    if (!leased) {
      if (Is(leased.error(), errCloudSynced)) return Fail(cloudModeUnsupported("This attachment", leased.error()));
      return Fail(Wrap("acquire mail provider", leased.error()));
    }
    heldLease guard{std::move(*leased)};
    sync::ProviderPtr p = guard.lease->Provider;
    std::string remote = folder->RemoteName, pid = row.ProviderMessageID;
    Context ctx;
    auto fresh = sync::runIMAPWithDeadline<std::vector<mailprovider::AttachmentInfo>>(
        ctx, p, kFetchMetadataDeadline, "fetch attachment metadata",
        [p, ctx, remote, pid] { return p->FetchAttachmentMetadata(ctx, remote, pid); }, sync::errIMAPOpStalled);
    if (!fresh) {
      // As in fetchPartOf, only a stall or a dead connection makes the lease unhealthy.
      guard.healthy = !sync::isStallOrDead(fresh.error());
      return Fail(fresh.error());
    }
    // An unreadable old list is tolerated: the fresh one then simply has no cache paths.
    auto old = parseAttachmentMetadata(row.AttachmentMetadata);
    std::vector<AttachmentEntry> list;
    for (const auto& a : *fresh) {
      AttachmentEntry e = a;
      // A local path is never taken from the provider: only this machine's
      // own cache entries carry over.
      e.LocalPath.clear();
      if (old) {
        // Entries are matched by part number, so a part that is new on the server starts without a
        // path.
        int i = indexOfAttachment(*old, a.PartNum);
        if (i >= 0) e.LocalPath = (*old)[i].LocalPath;
      }
      list.push_back(std::move(e));
    }
    // A failed write is only a warning, since the caller can still work with the fresh list.
    if (Error e = db::UpdateEmailAttachmentMetadata(*DB, row.ID, db::EncodeAttachmentMetadata(list))) {
      std::printf("warn: persist refreshed attachment metadata for %s: %s\n", row.ID.c_str(), e.Message().c_str());
    }
    return list;
  }());
}

// Turns a content id into a data URL: find the part in the stored list, refresh the list once if
// it is missing, resolve the part to a file, then encode that file.
Result<std::string> ContentService::ResolveInlineImage(const std::string& email_id, const std::string& cid_in) {
  if (email_id.empty() || cid_in.empty()) return Fail(Error::New("resolve inline image: emailID and cid required"));
  std::string cid(TrimSpace(cid_in));
  // Together with the two loops below this accepts the forms found in HTML and in headers:
  // "cid:<logo@x>" and "<logo@x>" both become "logo@x".
  if (cid.rfind("cid:", 0) == 0) cid = cid.substr(4);
  while (!cid.empty() && (cid.front() == '<' || cid.front() == '>')) cid.erase(0, 1);
  while (!cid.empty() && (cid.back() == '<' || cid.back() == '>')) cid.pop_back();
  if (cid.empty()) return Fail(Error::New("resolve inline image: empty cid"));
  auto row = db::GetEmail(*DB, email_id);
  if (!row) return Fail(Wrap("get email", row.error()));
  auto list = parseAttachmentMetadata(row->AttachmentMetadata);
  if (!list) return Fail(Wrap("parse attachment metadata", list.error()));
  int idx = findAttachmentByCID(*list, cid);
  if (idx < 0) {
    // The stored list may be empty or out of date, so the server is asked before giving up. This
    // happens at most once per call.
    auto fresh = refreshAttachmentMetadata(*row);
    if (!fresh) {
      return Fail(Error::WithCause("refresh attachment metadata: " + fresh.error().Message() + " (cid " + Quote(cid) +
                                       " not in cached metadata)",
                                   fresh.error()));
    }
    *list = std::move(*fresh);
    // The index has to be looked up again, because the list it refers to has been replaced.
    idx = findAttachmentByCID(*list, cid);
  }
  if (idx < 0)
    return Fail(Errorf("inline image with cid %s not found on email %s", Quote(cid).c_str(), email_id.c_str()));
  // The picture travels to the page as a data URL inside the message's
  // document: a part far larger than any picture is refused before it is
  // fetched (the server counts its encoded size), and again after decoding.
  const auto too_large = [&](int64_t size) {
    return Errorf("inline image with cid %s is too large to show (%lld bytes, at most %lld)", Quote(cid).c_str(),
                  static_cast<long long>(size), static_cast<long long>(kMaxInlineImageBytes));
  };
  // Base64 needs 4 characters for 3 bytes, and 4096 is added as slack. With a limit of 3,000,000
  // bytes, for example, listed sizes up to 4,004,096 would pass.
  if ((*list)[idx].Size > kMaxInlineImageBytes / 3 * 4 + 4096) return Fail(too_large((*list)[idx].Size));
  auto resolved = resolveAttachmentTier(email_id, (*list)[idx].PartNum, true);
  if (!resolved) {
    Logf("inline image: resolve attachment (email=%s cid=%s part=%s): %s", email_id.c_str(), Quote(cid).c_str(),
         Quote((*list)[idx].PartNum).c_str(), resolved.error().Message().c_str());
    return Fail(resolved.error());
  }
  std::error_code size_err;
  // The exact limit is applied to the decoded file, which also catches a listed size that was too
  // low. If the size cannot be read, the check is skipped and the read below decides.
  const auto on_disk = fs::file_size(resolved->path, size_err);
  if (!size_err && on_disk > static_cast<uintmax_t>(kMaxInlineImageBytes))
    return Fail(too_large(static_cast<int64_t>(on_disk)));
  std::ifstream in(resolved->path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  // A file that could not be opened leaves the stream neither good nor at its end, so it is
  // reported here instead of producing an empty picture.
  if (!in.good() && !in.eof()) {
    Error e = Errorf("read %s failed", resolved->path.c_str());
    Logf("inline image: read cached file (email=%s cid=%s path=%s): %s", email_id.c_str(), Quote(cid).c_str(),
         Quote(resolved->path).c_str(), e.Message().c_str());
    return Fail(Wrap("read cached inline image", e));
  }
  std::string type(TrimSpace(resolved->entry.MimeType));
  // A data URL without a type would be read as plain text, so a part with no declared type gets
  // the generic binary one.
  if (type.empty()) type = "application/octet-stream";
  return "data:" + type + ";base64," + encryption::Base64Encode(data);
}

// Resolves the attachment to its cached file and copies that to the downloads folder under the
// listed name. The cached file stays in place.
Result<std::string> ContentService::DownloadAttachmentToDownloads(const std::string& email_id,
                                                                  const std::string& part_num) {
  auto r = resolveAttachmentTier(email_id, part_num, true);
  if (!r) return Fail(r.error());
  std::string name(TrimSpace(r->entry.Filename));
  if (name.empty()) name = fs::path(r->path).filename().string();
  // The listed name comes from the message and becomes part of a path, so it is cleaned before
  // use. Cleaning can leave nothing, hence the second fallback to the cached file's name.
  name = sanitizeFilename(name);
  // The store never leaves a cached file's own name empty.
  if (name.empty()) name = fs::path(r->path).filename().string();
  std::string dir;
  // The hook takes precedence, and its error is returned rather than replaced by the default. Only
  // without a hook is $HOME/Downloads used.
  if (DownloadsDir) {
    auto d = DownloadsDir();
    if (!d) return Fail(Wrap("downloads dir", d.error()));
    dir = *d;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail(Wrap("downloads dir", Error::New("$HOME is not defined")));
    dir = (fs::path(home) / "Downloads").string();
  }
  if (Error e = MakeDirs(dir)) return Fail(Wrap("create downloads dir", e));
  auto saved = CopyFileExclusive(r->path, (fs::path(dir) / name).string());
  if (!saved) return Fail(Wrap("copy to downloads", saved.error()));
  // Callers should use this path, as reported by the copy, and not rebuild it from the folder and
  // name.
  return *saved;
}

// Opens the cached file with the hook or, if that is unset, the desktop's opener. Executable types
// are not started; their folder is shown instead, and that counts as success.
Error ContentService::OpenAttachmentLocally(const std::string& email_id, const std::string& part_num) {
  auto r = resolveAttachmentTier(email_id, part_num, true);
  if (!r) return r.error();
  // The cached file's name can differ from the listed one, so both are tested below.
  std::string base = fs::path(r->path).filename().string();
  // Checked here as well as by the opener: by the cached name and by the
  // declared type, so that a launcher under an innocent name stays shut.
  Error err = IsExecutableType(r->entry.Filename, r->entry.MimeType) || IsExecutableType(base, "")
                  ? errExecutableRefused
                  : (OpenFile ? OpenFile(r->path) : OpenFileWithDesktop(r->path));
  if (!err) return {};
  // Reached by the check above and by an opener that refuses with the same error, so both end in
  // the folder being shown.
  if (Is(err, errExecutableRefused)) {
    Logf("open attachment: %s is an executable type; opening its folder instead", base.c_str());
    std::string dir = fs::path(r->path).parent_path().string();
    if (Error e = OpenPath ? OpenPath(dir) : OpenPathWithDesktop(dir)) return Wrap("open attachment folder", e);
    return {};
  }
  // Any other failure to open is returned as it is, without falling back to the folder.
  return Wrap("open attachment", err);
}

}  // namespace kestiva::services::content
