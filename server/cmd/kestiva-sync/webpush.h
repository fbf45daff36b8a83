// Web Push as the hub start-up wires it (off when KESTIVA_LUMBET_PUSH is
// "0"): the pusher, its join warnings and the engine's important-mail
// report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/api/server.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"
#include "server/internal/store/store.h"
#include "server/internal/webpush/pusher.h"

namespace kestiva::server::cli {

// Null when push is off; sets the server's join warning.
std::shared_ptr<webpush::Pusher> NewPusher(api::Server& server, store::Store* store);
// The engine's OnImportantMail over the pusher (null without one).
std::function<void(const std::string&, const std::string&, const std::vector<cloudsync::LumbetImportantMail>&)>
ImportantMailReport(std::shared_ptr<webpush::Pusher> pusher);

}  // namespace kestiva::server::cli
