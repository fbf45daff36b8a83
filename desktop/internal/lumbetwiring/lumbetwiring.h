// Builds the desktop's phone companion service from the desktop's own
// services; each one left null makes the command kinds that need it answer
// that they are unavailable, and leaves its part of the glance empty.
#pragma once

#include <memory>

#include "core/services/lumbet/service.h"
#include "core/services/shellaudit/shellaudit.h"

namespace kestiva::events {
class Emitter;
}
namespace kestiva::agent {
class AskLister;
}
namespace kestiva::services {
namespace assistant {
class EmailAskService;
}
namespace content {
class ContentService;
}
namespace crossdevice {
class CrossDeviceSyncService;
}
namespace email {
class EmailService;
}
namespace mailbox {
class MailboxActions;
}
namespace send {
class SendService;
}
}  // namespace kestiva::services

namespace kestiva::desktop::lumbetwiring {

struct Deps {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<services::crossdevice::CrossDeviceSyncService> crossdevice;
  services::assistant::EmailAskService* assistant = nullptr;
  std::shared_ptr<services::content::ContentService> content;
  services::email::EmailService* email = nullptr;
  std::shared_ptr<services::mailbox::MailboxActions> mailbox;
  services::send::SendService* send = nullptr;
  // The needs-you list of groups without a model.
  std::shared_ptr<agent::AskLister> action_box;
};

std::shared_ptr<services::lumbet::LumbetService> MakeLumbetService(const Deps& d);

// The audit of the phone shell served for the hub this desktop syncs
// through: where it is served, and whether it goes through the relay at
// all, is the cross-device service's sync mode and relay address at the
// moment of each audit, so the audit starts working as soon as the phone
// goes through the relay. A null cross-device service keeps it off.
std::shared_ptr<services::shellaudit::LumbetShellAuditService> MakeShellAudit(
    std::shared_ptr<db::Database> db, std::shared_ptr<services::crossdevice::CrossDeviceSyncService> crossdevice,
    std::shared_ptr<events::Emitter> events);

}  // namespace kestiva::desktop::lumbetwiring
