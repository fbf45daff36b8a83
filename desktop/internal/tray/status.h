// The tray's summary of the program's health: accounts, the sync server,
// outgoing changes and updates, reduced to one level, one headline and the
// lines the tray menu shows. Pure: the tray calls it on every refresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace kestiva::tray {

struct TrayAccountInput {
  int64_t ID = 0;
  std::string Email;
  // "poll", "push", "cloud", "connecting", "error", "auth_error",
  // "cloud_offline"; anything else counts as paused.
  std::string ConnState;
  bool Disabled = false;
  bool Syncing = false;
};

struct TrayServerInput {
  bool Known = false;    // the server's status could be read
  bool Enabled = false;  // a sync server is set up
  std::string Mode;      // "remote_hub", "local_server" or other
  bool Reachable = false;
  bool MustPairAgain = false;
  bool Starting = false;
  std::string AgentLine;  // shown while no server is set up
};

struct TrayUpdateInput {
  bool Enabled = false;
  std::string State;  // "ready", "checking", "available", "downloading", "installing", ...
  std::string AvailableVersion;
  bool CanSelfUpdate = false;
};

struct TrayStatusInputs {
  std::string Version;
  std::vector<TrayAccountInput> Accounts;
  TrayServerInput Server;
  int64_t OutboxPending = 0;
  int64_t OutboxInflight = 0;
  int64_t OutboxFailed = 0;
  // Of those, the ones that are not sends ("Retry Failed Changes" retries
  // them; a send that failed has its own retry in the Outbox).
  int64_t OutboxFailedChanges = 0;
  TrayUpdateInput Update;
  bool ServiceMode = false;
  bool KeepRunning = false;

  // A copy without the short-lived parts (syncing flags, pending changes),
  // so the native menu and tooltip do not flicker with every sync.
  TrayStatusInputs WithoutTransient() const;
};

struct TrayAccount {
  int64_t ID = 0;
  std::string Email;
  std::string State;
  std::string Level;  // "ok", "working", "error" or "off"
  bool operator==(const TrayAccount&) const = default;
};

struct TrayStatus {
  std::string Level;  // "ok", "working" or "error"
  std::string Headline;
  std::string Version;
  std::string ServerLine;
  std::string ServerLevel;
  std::vector<TrayAccount> Accounts;
  int64_t OutboxInFlight = 0;
  int64_t OutboxFailed = 0;
  int64_t OutboxFailedChanges = 0;
  std::string OutboxLine;
  std::string UpdateState;
  std::string UpdateVersion;
  std::string UpdateLabel;
  bool UpdateEnabled = false;
  bool UpdateCanRestart = false;
  bool ServiceMode = false;
  bool KeepRunning = false;
  bool operator==(const TrayStatus&) const = default;
};

TrayStatus SummarizeTrayStatus(const TrayStatusInputs& in);

// The server's part of the inputs from the cross-device service's status
// (GetStatus); Starting is the caller's, who knows the local server.
TrayServerInput ServerInputFromStatus(const OrderedJson& status);

// The page's form ("tray:status" and TrayService.Snapshot).
OrderedJson ToJSON(const TrayStatus& s);

// "1 change" / "3 changes" style counts.
std::string plural(int64_t n, const std::string& singular, const std::string& many);
// "3 changes sending", "1 change failed · 2 sending", or "".
std::string outboxLine(int64_t in_flight, int64_t failed);
// "a", "a, b", "a, b +2".
std::string namesLine(const std::vector<std::string>& addresses);

}  // namespace kestiva::tray
