// Labels as folders: resolution, listing with counts, state, create and
// rename.
#include <atomic>
#include <thread>

#include "core/base/text.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/provider.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

// Upper bound on the threads ListFolders starts to read label counts.
constexpr int kParallelLabelReads = 8;

// Do hands back only an Error, so the labels leave the closure through a captured variable, which
// is filled only when the request succeeds.
Result<std::vector<Label>> ListLabels(Provider& p, const Context& ctx, const Service& svc) {
  std::vector<Label> labels;
  Error err = p.Do(
      ctx,
      [&] {
        auto r = svc.ListLabels(ctx);
        if (r) labels = std::move(*r);
        return ResultError(r);
      },
      cost::kLabelsList);
  if (err) return Fail(Wrap("gmailapi: list labels", err));
  return labels;
}

// Works like ListLabels, but returns the error without a prefix of its own.
Result<Label> GetLabel(Provider& p, const Context& ctx, const Service& svc, const std::string& id) {
  Label label;
  Error err = p.Do(
      ctx,
      [&] {
        auto r = svc.GetLabel(ctx, id);
        if (r) label = std::move(*r);
        return ResultError(r);
      },
      cost::kLabelsGet);
  if (err) return Fail(err);
  return label;
}

}  // namespace

// Has three outcomes besides an error: a label id, an empty string for the all-mail folder, which
// has no label, and nullopt when no label has the name. Callers that need a real label must rule
// out both of the last two.
Result<std::optional<std::string>> Provider::resolveLabelID(const Context& ctx, const std::string& folder) {
  if (folder == kAllMailFolder) return std::optional<std::string>(std::string());
  // Fixed names are settled before connecting, so they cost no request, and a user label of the
  // same name cannot take their place.
  if (auto id = SystemLabelForFolder(folder)) return std::optional<std::string>(*id);
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto labels = ListLabels(*this, ctx, **svc);
  if (!labels) return Fail(labels.error());
  for (const auto& l : *labels) {
    // The name must match exactly, case included, and system labels are passed over.
    if (l.type == "user" && l.name == folder) return std::optional<std::string>(l.id);
  }
  return std::optional<std::string>();
}

// Reads the id from the profile and returns it in decimal, the form in which folder states carry
// their cursor.
Result<std::string> Provider::mailboxHistoryIDErr(const Context& ctx) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  Profile profile;
  Error err = Do(
      ctx,
      [&] {
        auto r = (*svc)->GetProfile(ctx);
        if (r) profile = *r;
        return ResultError(r);
      },
      cost::kGetProfile);
  if (err) return Fail(Wrap("gmailapi: users.getProfile", err));
  return std::to_string(profile.historyId);
}

// Lists the labels, keeps those that map to a folder, reads their counts in parallel and adds the
// all-mail folder last. Only a failed connection or label list fails the call.
Result<std::vector<ProviderFolder>> Provider::ListFolders(const Context& ctx) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto labels = ListLabels(*this, ctx, **svc);
  if (!labels) return Fail(labels.error());
  std::string history;
  // Without a history id the folders are still listed, with an empty cursor. The id is read before
  // the counts, so a change that arrives during those reads lies after the cursor.
  if (auto h = mailboxHistoryIDErr(ctx)) history = *h;

  struct labelFolder {
    std::string id;
    ProviderFolder f;
  };
  std::vector<labelFolder> kept;
  for (const auto& l : *labels) {
    std::string name;
    if (l.type == "system") {
      // A system label without a folder name is left out of the listing.
      auto folder = SystemLabelFolder(l.id);
      if (!folder) continue;
      name = *folder;
    } else {
      if (l.name.empty()) continue;
      name = l.name;
    }
    labelFolder lf;
    lf.id = l.id;
    lf.f.Name = std::move(name);
    lf.f.State.Identity = std::string(kIdentity);
    // History belongs to the whole mailbox, so each folder gets the same cursor.
    lf.f.State.NextCursor = history;
    kept.push_back(std::move(lf));
  }

  // Counts come from one read per label; a failed read marks its folder
  // and leaves the rest alone. Each worker writes only the slots it takes.
  std::atomic<size_t> next{0};
  {
    // The closing brace of this block destroys the jthreads and so joins them. That has to happen
    // before the folders are moved out below. kept no longer grows at this point, so the slots
    // stay where they are.
    std::vector<std::jthread> workers;
    // With three labels three workers start, and with none the block does nothing.
    size_t n = std::min<size_t>(kParallelLabelReads, kept.size());
    for (size_t w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        // next++ gives each index to exactly one worker, so the slots need no lock. A worker stops
        // at the first index past the end.
        for (size_t i = next++; i < kept.size(); i = next++) {
          auto label = GetLabel(*this, ctx, **svc, kept[i].id);
          if (label) {
            kept[i].f.State.MessageCount = label->messagesTotal;
          } else {
            kept[i].f.Error = label.error().Message();
          }
        }
      });
    }
  }

  std::vector<ProviderFolder> out;
  out.reserve(kept.size() + 1);
  for (auto& lf : kept) out.push_back(std::move(lf.f));
  // All mail has no label to read, so its count is not filled in.
  ProviderFolder all;
  all.Name = std::string(kAllMailFolder);
  all.State.Identity = std::string(kIdentity);
  all.State.NextCursor = history;
  out.push_back(std::move(all));
  return out;
}

// Only a failed connection is an error. When the history id, the folder lookup or the count cannot
// be had, that field keeps its default and the caller still gets a state.
Result<mailprovider::FolderState> Provider::FolderState(const Context& ctx, const std::string& folder) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  mailprovider::FolderState st;
  st.Identity = std::string(kIdentity);
  if (auto h = mailboxHistoryIDErr(ctx)) st.NextCursor = *h;
  auto id = resolveLabelID(ctx, folder);
  // The order matters: the lookup succeeded, a label was found, and it is not the empty id of all
  // mail.
  if (id && *id && !(*id)->empty()) {
    if (auto label = GetLabel(*this, ctx, **svc, **id)) st.MessageCount = label->messagesTotal;
  }
  return st;
}

Error Provider::CreateFolder(const Context& ctx, const std::string& name) {
  auto svc = connected(ctx);
  if (!svc) return svc.error();
  auto id = resolveLabelID(ctx, name);
  // A name that already has a label counts as success, so the call can be repeated. A failed
  // lookup is not returned; the create request below then decides.
  if (id && *id && !(*id)->empty()) return {};
  Label label;
  label.name = name;
  label.labelListVisibility = "labelShow";
  label.messageListVisibility = "show";
  Error err = Do(
      ctx, [&] { return ResultError((*svc)->CreateLabel(ctx, label)); }, cost::kLabelsCreate);
  if (!err) return {};
  // Another device may have made it a moment ago.
  const std::string& text = err.Message();
  if (text.find("already exists") != std::string::npos || text.find("409") != std::string::npos) return {};
  return Wrap("gmailapi: create label " + Quote(name), err);
}

Error Provider::RenameFolder(const Context& ctx, const std::string& old_name, const std::string& new_name) {
  auto svc = connected(ctx);
  if (!svc) return svc.error();
  auto id = resolveLabelID(ctx, old_name);
  // Unlike in CreateFolder, a failed lookup ends the call, because the request needs the label's
  // id.
  if (!id) return id.error();
  // The all-mail folder has no label to rename, so it is reported like an unknown name.
  if (!*id || (*id)->empty()) return Errorf("gmailapi: rename: label %s not found", Quote(old_name).c_str());
  Error err = Do(
      ctx, [&] { return ResultError((*svc)->PatchLabelName(ctx, **id, new_name)); }, cost::kLabelsPatch);
  if (err) return Wrap("gmailapi: rename " + Quote(old_name) + "→" + Quote(new_name), err);
  return {};
}

// Maps label ids to names, which gives the names for the ids that convertMessage puts in
// UserLabelIDs, such as "Label_12".
Result<std::map<std::string, std::string>> Provider::UserLabelNames(const Context& ctx) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto labels = ListLabels(*this, ctx, **svc);
  if (!labels) return Fail(labels.error());
  std::map<std::string, std::string> out;
  for (const auto& l : *labels) {
    if (l.type == "user" && !l.name.empty()) out[l.id] = l.name;
  }
  return out;
}

}  // namespace kestiva::mailprovider::gmailapi
