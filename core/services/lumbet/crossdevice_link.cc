#include "core/services/lumbet/crossdevice_link.h"

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::lumbet {

namespace {

using crossdevice::CrossDeviceSyncService;

class Link final : public LumbetHubLink {
 public:
  explicit Link(std::shared_ptr<CrossDeviceSyncService> cd) : cd_(std::move(cd)) {}

  std::string ServerURL() override { return std::string(TrimSpace(cd_->BaseURL())); }
  bool HasSession() override { return !cd_->Bearer().empty(); }
  Result<std::string> GetJSON(const Context& ctx, const std::string& path) override {
    return cd_->Requester()->Get(ctx, path, "");
  }
  Result<std::string> PostJSON(const Context& ctx, const std::string& path, const std::string& body) override {
    return cd_->Requester()->Post(ctx, path, "", body);
  }
  std::optional<std::string> DataKey() override { return cd_->dek(); }
  Result<std::string> DeviceID() override {
    auto me = cd_->deviceIdentity();
    if (!me) return Fail(me.error());
    return me->id;
  }
  std::string DefaultDeviceName() override { return crossdevice::defaultDeviceName(); }
  Result<std::string> MintPairingCode(const Context& ctx, bool phone) override {
    return cd_->mintPairingCode(ctx, phone);
  }
  std::string OwnHubPin() override {
    auto pin = cd_->ownHubPin();
    return pin ? pin->record.Pin : std::string();
  }
  void AddNotifyHook(std::function<void()> fn) override { cd_->AddNotifyHook(std::move(fn)); }
  Result<std::vector<HubDevice>> ListDevices(const Context& ctx) override {
    auto got = cd_->Requester()->Get(ctx, "/devices", "");
    if (!got) return Fail(got.error());
    return ParseDeviceList(*got);
  }
  SyncMode DeviceSyncMode() override {
    auto m = cd_->DeviceSyncMode();
    return SyncMode{m.mode, m.url, m.mode == "local_server" ? m.hub_id : std::string()};
  }
  std::string RelayURL() override { return cd_->RelayURL; }

 private:
  std::shared_ptr<CrossDeviceSyncService> cd_;
};

}  // namespace

std::shared_ptr<LumbetHubLink> CrossDeviceHubLink(std::shared_ptr<CrossDeviceSyncService> cd) {
  return std::make_shared<Link>(std::move(cd));
}

Result<std::vector<HubDevice>> ParseDeviceList(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j) return Fail(j.error());
  std::vector<HubDevice> out;
  const Json* list = j->is_object() ? MemberFold(*j, "devices") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const Json& d : *list) {
    if (!d.is_object()) continue;
    HubDevice dev;
    if (auto it = d.find("id"); it != d.end() && it->is_string()) dev.ID = it->get<std::string>();
    if (dev.ID.empty()) continue;
    if (auto it = d.find("name"); it != d.end() && it->is_string()) dev.Name = it->get<std::string>();
    if (auto it = d.find("enrolledAt"); it != d.end()) dev.EnrolledAt = ExactInteger<int64_t>(*it).value_or(0);
    if (auto it = d.find("lastSeen"); it != d.end()) dev.LastSeen = ExactInteger<int64_t>(*it).value_or(0);
    if (auto it = d.find("current"); it != d.end() && it->is_boolean()) dev.Current = it->get<bool>();
    if (auto it = d.find("lumbet"); it != d.end() && it->is_boolean()) dev.Lumbet = it->get<bool>();
    out.push_back(std::move(dev));
  }
  return out;
}

int64_t lumbetPhoneCount(const std::vector<HubDevice>& devices) {
  int64_t n = 0;
  for (const HubDevice& d : devices) {
    if (d.Current) continue;
    const bool phone = d.Lumbet ? *d.Lumbet : TrimSpace(d.Name).starts_with("Kestiva Lumbet");
    n += phone;
  }
  return n;
}

}  // namespace kestiva::services::lumbet
