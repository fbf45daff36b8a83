// The alerts the hub forwards to the user by Telegram, and the hub's
// recent events for this user. The hub keeps the settings and seals the
// bot token: the token goes up, and never comes back.
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/services/crossdevice/internal.h"
#include "core/services/crossdevice/service.h"
#include "core/services/hubclient/requester.h"

namespace kestiva::services::crossdevice {

namespace {

constexpr Duration kAlertCallLimit = std::chrono::seconds(30);

}  // namespace

nlohmann::json TelegramConfigJSON(const CrossDeviceSyncService::TelegramConfig& c) {
  return {{"enabled", c.Enabled}, {"chatId", c.ChatID}, {"hasToken", c.HasToken}, {"minSeverity", c.MinSeverity}};
}

nlohmann::json SyncServerEventsJSON(const CrossDeviceSyncService::SyncServerEvents& e) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& ev : e.Events) {
    list.push_back({{"id", ev.ID},
                    {"ts", ev.TS},
                    {"account", ev.Account},
                    {"kind", ev.Kind},
                    {"severity", ev.Severity},
                    {"message", ev.Message},
                    {"detail", ev.Detail}});
  }
  return {{"events", list}, {"cursor", e.Cursor}, {"now", e.Now}};
}

Error CrossDeviceSyncService::SetTelegramConfig(const Context& ctx, const std::string& chat_id,
                                                const std::string& bot_token, bool enabled,
                                                const std::string& min_severity) {
  auto body = EncodeBody(Json{{"chatId", std::string(TrimSpace(chat_id))},
                              {"botToken", std::string(TrimSpace(bot_token))},
                              {"enabled", enabled},
                              {"minSeverity", std::string(TrimSpace(min_severity))}});
  if (!body) return body.error();
  auto [limited, cancel] = WithTimeout(ctx, kAlertCallLimit);
  auto got = Requester()->Put(limited, "/notify/telegram", "", *body);
  cancel();
  return got ? Error() : got.error();
}

Result<CrossDeviceSyncService::TelegramConfig> CrossDeviceSyncService::GetTelegramConfig(const Context& ctx) {
  auto got = Requester()->Get(ctx, "/notify/telegram", "");
  if (!got) return Fail(got.error());
  TelegramConfig c;
  auto j = ParseJSON(*got);
  if (!j || !j->is_object()) return c;
  c.Enabled = j->value("enabled", false);
  c.ChatID = FoldedText(*j, "chatId");
  c.HasToken = j->value("hasToken", false);
  c.MinSeverity = FoldedText(*j, "minSeverity");
  return c;
}

Error CrossDeviceSyncService::ClearTelegramConfig(const Context& ctx) {
  auto [limited, cancel] = WithTimeout(ctx, kAlertCallLimit);
  auto got = Requester()->Delete(limited, "/notify/telegram", "");
  cancel();
  return got ? Error() : got.error();
}

Result<CrossDeviceSyncService::TelegramTestResult> CrossDeviceSyncService::TestTelegram(const Context& ctx) {
  auto got = Requester()->Post(ctx, "/notify/telegram/test", "", "{}");
  if (!got) return Fail(got.error());
  TelegramTestResult r;
  auto j = ParseJSON(*got);
  if (!j || !j->is_object()) return r;
  r.OK = j->value("ok", false);
  r.Error = FoldedText(*j, "error");
  return r;
}

Result<CrossDeviceSyncService::SyncServerEvents> CrossDeviceSyncService::GetRecentSyncEvents(
    const Context& ctx, int64_t since, const std::string& severity) {
  std::string query = "/events/mine?since=" + std::to_string(since);
  const std::string sev(TrimSpace(severity));
  if (!sev.empty()) query += "&severity=" + hubclient::QueryEscape(sev);
  auto got = Requester()->Get(ctx, query, "");
  if (!got) return Fail(got.error());
  SyncServerEvents page;
  page.Cursor = since;
  auto j = ParseJSON(*got);
  if (!j || !j->is_object()) return page;
  if (auto list = j->find("events"); list != j->end() && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      page.Events.push_back({IntMember(e, "id"), IntMember(e, "ts"), FoldedText(e, "account"), FoldedText(e, "kind"),
                             FoldedText(e, "severity"), FoldedText(e, "message"), FoldedText(e, "detail")});
    }
  }
  if (j->contains("cursor")) page.Cursor = IntMember(*j, "cursor");
  page.Now = IntMember(*j, "now");
  return page;
}

}  // namespace kestiva::services::crossdevice
