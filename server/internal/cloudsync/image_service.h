// The hub's image proxy as the mail engine sees it, and the engine as the
// proxy sees it. The proxy (server/internal/imageproxy) fetches the remote
// images of a user's mail once, never the trackers, caches them per user
// and serves them to devices; the engine hands it bodies as they are
// stored and device requests as they come, and answers its questions
// about users and messages through ImageSource. Header only, so that the
// proxy implements it without linking the engine.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::server::cloudsync {

// What the engine answers the proxy. Every call for a user the engine is
// not running answers nothing (and never opens that user's database).
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The analysis of the message's stored HTML, and whether there was one.
  virtual std::pair<imageprivacy::Analysis, bool> EmailAnalysis(const std::string& user_id,
                                                                const std::string& email_id) = 0;
  virtual std::pair<TimePoint, bool> EmailTimestamp(const std::string& user_id, const std::string& email_id) = 0;
  // Those of the ids that still exist and are not deleted.
  virtual Result<std::set<std::string>> LiveEmails(const std::string& user_id,
                                                   const std::vector<std::string>& email_ids) = 0;
  // Ids of messages with an HTML body dated at or after `since`, newest
  // first, at most `limit` (500 when 0 or less).
  virtual Result<std::vector<std::string>> RecentEmails(const std::string& user_id, TimePoint since, int limit) = 0;
  virtual std::vector<std::string> Users() = 0;
};

// One image as the proxy serves it.
struct ServedImage {
  std::string Key;
  std::string ContentType;
  std::string Data;
};

// The outcome of firing a message's trackers.
struct FireResult {
  int Fired = 0;   // tracker requests made
  int Failed = 0;  // those that failed
  bool Deduped = false;  // fired less than 10 minutes ago: nothing done
};

class ImageService {
 public:
  virtual ~ImageService() = default;
  virtual void SetSource(ImageSource* source) = 0;
  // One image of one message: refused for a tracker's key ("image is a
  // tracker") and a key not among the message's images ("image is not part
  // of this email").
  virtual Result<ServedImage> Image(const Context& ctx, const std::string& user_id, const std::string& email_id,
                                    const imageprivacy::Analysis& analysis, const std::string& key) = 0;
  virtual Result<FireResult> FireTrackers(const Context& ctx, const std::string& user_id,
                                          const std::string& email_id,
                                          const std::vector<imageprivacy::Ref>& trackers) = 0;
  // Queues the prefetch of a stored body's images; false when dropped.
  virtual bool Enqueue(const std::string& user_id, const std::string& email_id,
                       const imageprivacy::Analysis& analysis) = 0;
  // The user was purged: its cache goes.
  virtual void DropUser(const std::string& user_id) = 0;
};

}  // namespace kestiva::server::cloudsync

namespace kestiva::server::cloudsync {

// The remote-image choices that apply to one message.
struct RemoteImagePrefs {
  bool Enabled = false;           // "enabled": remote images on for the user
  bool SenderAlwaysShow = false;  // "senderAlwaysShow"
  bool Show = false;              // "show": either of the two
};

// A message's privacy information for devices.
struct MailPrivacyInfo {
  imageprivacy::Summary Privacy;             // "privacy"
  std::vector<imageprivacy::Ref> Images;     // "images", never null
  std::vector<imageprivacy::Ref> Trackers;   // "trackers", never null
  RemoteImagePrefs RemoteImages;             // "remoteImages"
  bool TrackersAllowed = false;              // "trackersAllowed"
};

// An inline part a body refers to by content id.
struct MailInlinePart {
  std::string CID;       // "cid", without angle brackets
  std::string Part;      // "part"
  std::string MimeType;  // "mimeType", left out when empty
  int64_t Size = 0;      // "size", left out when 0
};

extern const Error ErrImagePrivacyOff;       // "image privacy is off on this sync server"
extern const Error ErrTrackingNotAllowed;    // "tracking is not allowed for this sender"

}  // namespace kestiva::server::cloudsync
