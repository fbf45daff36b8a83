// The relay tunnel's health as a small file ("tunnel-status.json"), written
// by the running hub from the relay agent's connect and disconnect hooks and
// read by "status" and "stats" without talking to the hub.
#include <ctime>
#include <fstream>
#include <ostream>

#include "core/base/files.h"
#include "core/base/text.h"
#include "server/cmd/kestiva-sync/cli.h"
#include "server/cmd/kestiva-sync/internal.h"
#include "server/internal/relayagent/relayagent.h"

namespace kestiva::server::cli {

namespace {
constexpr const char* kFile = "tunnel-status.json";
}

OrderedJson TunnelStatusJSON(const TunnelStatus& s) {
  OrderedJson j;
  j["connected"] = s.Connected;
  if (s.LastConnectMS != 0) j["lastConnectMs"] = s.LastConnectMS;
  if (s.LastDisconnectMS != 0) j["lastDisconnectMs"] = s.LastDisconnectMS;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  j["connects"] = s.Connects;
  j["reconnects"] = s.Reconnects;
  if (!s.TunnelID.empty()) j["tunnelId"] = s.TunnelID;
  j["updatedMs"] = s.UpdatedMS;
  return j;
}

std::string DetailJSON(const TunnelStatus& s) { return DumpJSON(TunnelStatusJSON(s)); }

Error WriteTunnelStatusFile(const std::string& dir, const TunnelStatus& s) {
  if (dir.empty()) return {};
  return WriteFileAtomic(dir + "/" + kFile, DetailJSON(s), 0600);
}

std::optional<TunnelStatus> ReadTunnelStatusFile(const std::string& dir) {
  std::ifstream f(dir + "/" + kFile, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  TunnelStatus s;
  s.Connected = JsonBool(*j, "connected");
  s.LastConnectMS = JsonInt(*j, "lastConnectMs");
  s.LastDisconnectMS = JsonInt(*j, "lastDisconnectMs");
  s.LastError = JsonString(*j, "lastError");
  s.Connects = JsonInt(*j, "connects");
  s.Reconnects = JsonInt(*j, "reconnects");
  s.TunnelID = JsonString(*j, "tunnelId");
  s.UpdatedMS = JsonInt(*j, "updatedMs");
  return s;
}

std::string FmtMS(int64_t unix_ms) {
  if (unix_ms <= 0) return "never";
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

void PrintTunnelStatus(std::ostream& out, const std::string& dir) {
  auto s = ReadTunnelStatusFile(dir);
  if (!s) {
    out << "\nRelay tunnel: unknown (no tunnel-status.json — the service may be pre-tunnel or not running)\n";
    return;
  }
  std::string counts = "(" + std::to_string(s->Connects) + " connect(s), " + std::to_string(s->Reconnects) +
                       " reconnect(s))";
  out << "\n";
  if (s->Connected && s->LastConnectMS > 0) {
    out << "Relay tunnel: connected since " << FmtMS(s->LastConnectMS) << "  " << counts << "\n";
  } else if (s->Connected) {
    out << "Relay tunnel: connected  " << counts << "\n";
  } else {
    out << "Relay tunnel: DISCONNECTED";
    if (s->LastDisconnectMS > 0) out << " since " << FmtMS(s->LastDisconnectMS);
    if (!s->LastError.empty()) out << " — last error: " << s->LastError;
    out << "  " << counts << "\n";
  }
  if (s->UpdatedMS >= 1) out << std::string(14, ' ') << "(updated " << FmtMS(s->UpdatedMS) << ")\n";
}

TunnelTracker::TunnelTracker(std::string dir, std::string tunnel_id, Recorder recorder, Clock* clock)
    : dir_(std::move(dir)), recorder_(std::move(recorder)), clock_(clock ? clock : &RealClock()) {
  std::lock_guard lock(mu_);
  status_.TunnelID = std::move(tunnel_id);
  PersistLocked();
}

TunnelStatus TunnelTracker::PersistLocked() {
  status_.UpdatedMS = UnixMillis(clock_->Now());
  Ignore(WriteTunnelStatusFile(dir_, status_));  // the next change writes it again
  return status_;
}

void TunnelTracker::OnConnect() {
  TunnelStatus copy;
  {
    std::lock_guard lock(mu_);
    status_.Connected = true;
    status_.LastConnectMS = UnixMillis(clock_->Now());
    status_.LastError.clear();
    status_.Connects++;
    if (status_.Connects > 1) status_.Reconnects = status_.Connects - 1;
    copy = PersistLocked();
  }
  if (!recorder_) return;
  std::string msg = copy.Reconnects > 0
                        ? "relay tunnel reconnected (reconnect #" + std::to_string(copy.Reconnects) + ")"
                        : "relay tunnel connected";
  recorder_({"info", msg, DetailJSON(copy)});
}

void TunnelTracker::OnDisconnect(const Error& err) {
  TunnelStatus copy;
  bool was_connected = false;
  std::string cleaned;
  {
    std::lock_guard lock(mu_);
    was_connected = status_.Connected;
    status_.Connected = false;
    status_.LastDisconnectMS = UnixMillis(clock_->Now());
    if (err) {
      cleaned = relayagent::RedactSecrets(err.Message());
      status_.LastError = cleaned;
    }
    copy = PersistLocked();
  }
  if (!recorder_ || !was_connected) return;
  std::string msg = err ? "relay tunnel disconnected: " + cleaned : "relay tunnel disconnected";
  recorder_({"warn", msg, DetailJSON(copy)});
}

TunnelStatus TunnelTracker::Snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace kestiva::server::cli
