// A join request's notice as the hub's join endpoints build it, and a Sent
// item found by a provider as the device's check takes it.
#pragma once

#include <string>

#include "core/join/join.h"
#include "core/join/notice.h"
#include "core/join/pake.h"
#include "core/mailprovider/mailprovider.h"

namespace kestiva::server::cloudsync {

inline const std::string kJoinDev(32, '\x21');
inline const std::string kJoinNonce(16, '\x22');

inline join::Notice JoinNoticeFor(const std::string& address) {
  const std::string hub_pk(32, '\x23');
  join::Notice n;
  n.Email = address;
  n.RequestID = "00112233445566778899aabbccddeeff";
  n.DeviceName = "Carol's laptop";
  n.HubID = "hub-a";
  n.HubPK = hub_pk;
  n.SAS = join::SAS(hub_pk, kJoinDev, kJoinNonce);
  n.Proof = join::Proof(kJoinNonce, n.RequestID, kJoinDev, hub_pk);
  n.Key = std::string(32, '\x24');
  return n;
}

inline join::Candidate CandidateOf(const mailprovider::SentItem& item, const std::string& provider) {
  join::Candidate c;
  c.Provider = provider;
  if (!item.Header.empty()) c.Header = join::HeaderMap(item.Header.begin(), item.Header.end());
  c.Props = item.Props;
  c.InSent = item.InSent;
  c.InInbox = item.InInbox;
  c.KeepsMessageID = item.KeepsMessageID;
  return c;
}

}  // namespace kestiva::server::cloudsync
