// What the desktop's answers to phone commands reach: the assistant, the
// stored mail and its bodies, the read mark and the send pipeline. Each
// hook left unset makes its command kind answer that it is unavailable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/services/send/send.h"

namespace kestiva::services::lumbet {

inline constexpr Duration kReadBodyLimit = std::chrono::seconds(30);

struct LumbetAskAnswer {
  std::string Answer, Model;
  bool NeedsDownload = false;  // the answer waits for a message not on this computer
};
struct LumbetBody {
  std::string Plain, HTML;
};

struct LumbetCommandHost {
  // A question about one message, and one over a group's inbox focused on
  // a message ("" for none).
  std::function<Result<LumbetAskAnswer>(const Context& ctx, const std::string& email_id, const std::string& q)>
      AskEmail;
  std::function<Result<LumbetAskAnswer>(const Context& ctx, int64_t group_id, const std::string& q,
                                        const std::string& focus_email_id)>
      AskInbox;
  // The full body, fetched from the provider when it is not stored.
  std::function<Result<LumbetBody>(const std::string& email_id)> FetchFullBody;
  // The pool's user-foreground section around a body fetch; unset: none.
  std::function<void()> BeginForeground, EndForeground;
  std::function<Error(const std::string& email_id)> MarkRead;
  std::function<Result<send::SendResult>(const send::SendReplyRequest& req)> SendReply;
  std::function<Result<send::SendResult>(const send::SendComposeRequest& req)> SendCompose;
  // How long a read waits for its body.
  Duration ReadBodyLimit = kReadBodyLimit;
};

// The message's real attachments (a part number, no content id) as
// references a forward carries; none when none qualify or a read fails.
std::vector<send::SendAttachmentRef> forwardAttachments(const std::vector<db::AttachmentInfo>& attachments,
                                                        const std::string& email_id);

}  // namespace kestiva::services::lumbet
