// The hooks of the hub core that the hub's own areas serve.
#include "server/internal/api/internal.h"
#include "server/internal/api/join_book.h"
#include "server/internal/api/mail_area.h"

namespace kestiva::server::api {

void Server::installAreaHooks() {
  if (!mail_area) mail_area = std::make_shared<MailArea>();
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
  // Inline body fetches use the mail engine: they end before it may go.
  if (mail_area) mail_area->Stop(std::chrono::seconds(5));
}

}  // namespace kestiva::server::api
