// The devices linked to this sync user, as the hub lists them: reading the
// list, renaming one, unlinking another, and telling phones apart.
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {

namespace {

// Bounds the quick list and rename calls. RevokeDevice takes the longer kRevokeLimit below.
constexpr Duration kDeviceCallLimit = std::chrono::seconds(5);
constexpr Duration kRevokeLimit = std::chrono::seconds(30);
// Counted in decoded characters, not bytes, and a folded run of blanks counts as one.
constexpr size_t kDeviceNameMax = 64;

}  // namespace

// Walks the name one decoded character at a time. A blank is only remembered and is written with
// the next visible character, so leading and trailing blanks never reach the result: "\t Work \t
// laptop \n" gives "Work laptop". A name of blanks alone gives an empty string, which RenameDevice
// refuses.
std::string normalizeDeviceName(std::string_view name) {
  std::string out;
  size_t count = 0;
  bool space = false;
  for (size_t i = 0; i < name.size() && count < kDeviceNameMax;) {
    size_t len = 1;
    const char32_t c = DecodeRune(name, i, &len);
    if (IsUnicodeSpace(c)) {
      // Still false while nothing has been written, which drops leading blanks.
      space = !out.empty();
    } else {
      if (space) {
        // A name cut right after a fold would end in a blank.
        if (count + 1 >= kDeviceNameMax) break;
        out.push_back(' ');
        space = false;
        ++count;
      }
      // Copies the whole byte sequence of the character, so the cut at the limit never splits one.
      out.append(name.substr(i, len));
      ++count;
    }
    i += len;
  }
  return out;
}

// A flag sent by the hub decides, also when it is false. The name counts only when the flag is
// absent, and then it must begin with the prefix once outer blanks are gone.
bool isLumbetDevice(const CrossDeviceSyncService::SyncDevice& d) {
  if (d.Lumbet) return *d.Lumbet;
  return TrimUnicodeSpace(d.Name).starts_with("Kestiva Lumbet");
}

int64_t lumbetPhoneCount(const std::vector<CrossDeviceSyncService::SyncDevice>& devices) {
  int64_t n = 0;
  for (const auto& d : devices) n += !d.Current && isLumbetDevice(d);
  return n;
}

nlohmann::json SyncDeviceJSON(const CrossDeviceSyncService::SyncDevice& d) {
  nlohmann::json j{{"id", d.ID},           {"name", d.Name},       {"enrolledAt", d.EnrolledAt},
                   {"lastSeen", d.LastSeen}, {"current", d.Current}};
  // Left out when the hub sent no flag, so a reader can tell unknown from false.
  if (d.Lumbet) j["lumbet"] = *d.Lumbet;
  return j;
}

// Only a failed request is an error. An unlinked device, or a reply without a "devices" array,
// gives an empty list.
Result<std::vector<CrossDeviceSyncService::SyncDevice>> CrossDeviceSyncService::ListDevices(const Context& ctx) {
  std::vector<SyncDevice> out;
  if (Bearer().empty()) return out;
  auto [limited, cancel] = WithTimeout(ctx, kDeviceCallLimit);
  auto got = Requester()->Get(limited, "/devices", "");
  cancel();
  if (!got) return Fail(Wrap("list devices", got.error()));
  auto j = ParseJSON(*got);
  if (!j || !j->is_object()) return out;
  auto list = j->find("devices");
  if (list == j->end() || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    SyncDevice d;
    d.ID = FoldedText(e, "id");
    d.Name = FoldedText(e, "name");
    d.EnrolledAt = IntMember(e, "enrolledAt");
    d.LastSeen = IntMember(e, "lastSeen");
    d.Current = e.value("current", false);
    // A value that is not a boolean leaves the field unset, and isLumbetDevice then goes by the
    // name.
    if (auto l = e.find("lumbet"); l != e.end() && l->is_boolean()) d.Lumbet = l->get<bool>();
    out.push_back(std::move(d));
  }
  return out;
}

// The id and the name are checked before the link is, so bad input gets its own message even on an
// unlinked device.
Error CrossDeviceSyncService::RenameDevice(const Context& ctx, const std::string& device_id, const std::string& name) {
  const std::string id(TrimSpace(device_id));
  if (id.empty()) return Error::New("select a device to rename");
  const std::string clean = normalizeDeviceName(name);
  if (clean.empty()) return Error::New("give the device a name");
  if (Bearer().empty()) return Error::New("this device isn't linked to a sync account");
  auto body = EncodeBody(Json{{"deviceId", id}, {"name", clean}});
  if (!body) return body.error();
  auto [limited, cancel] = WithTimeout(ctx, kDeviceCallLimit);
  auto got = Requester()->Post(limited, "/devices/rename", "", *body);
  cancel();
  if (!got) return Wrap("rename device", got.error());
  return {};
}

Error CrossDeviceSyncService::RevokeDevice(const Context& ctx, const std::string& device_id) {
  const std::string id(TrimSpace(device_id));
  if (id.empty()) return Error::New("select a device to unlink");
  if (Bearer().empty()) return Error::New("this device isn't linked to a sync account");
  if (DB) {
    // Compared after trimming, so blanks around the id cannot hide that it is this device's own.
    if (auto own = db::GetOrCreateDeviceID(*DB); own && *own == id) {
      return Error::New("this is the device you're using \xE2\x80\x94 unlink it from the sync panel instead");
    }
  }
  auto body = EncodeBody(Json{{"deviceId", id}});
  if (!body) return body.error();
  auto [limited, cancel] = WithTimeout(ctx, kRevokeLimit);
  auto got = Requester()->Post(limited, "/devices/revoke", "", *body);
  cancel();
  if (!got) return Wrap("unlink device", got.error());
  return {};
}

// Unlinks the others one by one and returns how many went.
Result<int64_t> CrossDeviceSyncService::StopSharing(const Context& ctx) {
  if (!DB) return Fail(Error::New("cross-device sync service is not configured"));
  if (DeviceSyncMode().mode != "local_server") {
    return Fail(Error::New("only a computer that is its own sync server can stop sharing"));
  }
  auto devices = ListDevices(ctx);
  if (!devices) return Fail(devices.error());
  auto own = db::GetOrCreateDeviceID(*DB);
  int64_t unlinked = 0;
  for (const auto& d : *devices) {
    // This device stays, also when the hub does not mark it.
    if (d.Current || (own && *own == d.ID)) continue;
    // The first failure ends the loop. Devices unlinked before it stay unlinked, and a repeated
    // call starts from a fresh list.
    if (Error e = RevokeDevice(ctx, d.ID)) return Fail(e);
    ++unlinked;
  }
  return unlinked;
}

}  // namespace kestiva::services::crossdevice
