// The hooks of the hub core that the hub's own areas serve.
#include "server/internal/api/internal.h"
#include "server/internal/api/join_book.h"

namespace kestiva::server::api {

void Server::installAreaHooks() {
  if (!JoinBindSuperseded) JoinBindSuperseded = [this](const std::string& bind) { return joinBindSuperseded(bind); };
  if (!JoinClaimed) {
    JoinClaimed = [this](const std::string& user, const std::string& bind, const std::string& device,
                         const std::string& name) { joinClaimed(user, bind, device, name); };
  }

  if (!NotifyUserAlert) {
    // Emit already runs this on a background task.
    NotifyUserAlert = [this](const std::string& user, const std::string& severity, const std::string& kind,
                             const std::string& message, const std::string& detail) {
      notifyUser(user, severity, kind, message, detail);
    };
  }
}

void Server::stopAreas() {
  // The book's tasks use the server: they end before anything else goes.
  join_.reset();
}

}  // namespace kestiva::server::api
