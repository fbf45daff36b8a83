// Payload bytes (key order, keys left out when empty) and lenient reading.
#include "core/db/operations/payloads.h"

#include <gtest/gtest.h>

namespace kestiva::db {
namespace {

TEST(PayloadsTest, WritersEmitKeysInOrderAndLeaveEmptyOptionalsOut) {
  StructuredSend s;
  s.Kind = "reply";
  s.AccountEmail = "me@x";
  s.To = {"a@x"};
  s.BodyPlain = "hi";
  StructuredAttachment inline_part;
  inline_part.Filename = "f.txt";
  inline_part.ContentID = "c1";
  inline_part.Inline = true;
  s.Attachments = {inline_part, {}};
  SendPayload bare;
  bare.RawRef = "r";
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"move", MovePayloadJSON("archive", true), R"({"target_folder_type":"archive","mark_done":true})"},
      {"move to folder", MoveToFolderPayloadJSON("Work/A", true, false),
       R"({"target_folder_type":"","mark_done":false,"target_folder":"Work/A","create_target":true})"},
      {"label", MoveToFolderPayloadJSON("L", false, true),
       R"({"target_folder_type":"","mark_done":false,"target_folder":"L","keep_source":true})"},
      {"flag", SetFlagPayloadJSON("seen", false), R"({"flag":"seen","value":false})"},
      {"append sent", AppendSentPayloadJSON("Sent", "r.eml"), R"({"sent_folder":"Sent","raw_ref":"r.eml"})"},
      {"send", SendPayloadJSON("r.eml", {"a@x", "b@x"}, ""),
       R"({"raw_ref":"r.eml","recipients":["a@x","b@x"],"sent_folder":""})"},
      {"send without recipients list", EncodeSendPayload(bare),
       R"({"raw_ref":"r","recipients":null,"sent_folder":""})"},
      {"rsvp", SendRSVPPayloadJSON("r", {}, "Sent", 3, "uid", "", "me@x", "ACCEPTED", "NEEDS-ACTION"),
       R"({"raw_ref":"r","recipients":[],"sent_folder":"Sent","rsvp":{"account_id":3,"ical_uid":"uid",)"
       R"("recurrence_id":"","attendee_email":"me@x","partstat":"ACCEPTED","prev_partstat":"NEEDS-ACTION"}})"},
      {"structured", SendPayloadStructuredJSON("r", {"a@x"}, "Sent", s),
       R"({"raw_ref":"r","recipients":["a@x"],"sent_folder":"Sent","structured":{"kind":"reply",)"
       R"("accountEmail":"me@x","to":["a@x"],"bodyPlain":"hi","attachments":[{"filename":"f.txt",)"
       R"("contentId":"c1","inline":true},{}]}})"},
      {"empty structured left out", SendPayloadStructuredJSON("r", {}, "", StructuredSend{}),
       R"({"raw_ref":"r","recipients":[],"sent_folder":""})"},
      {"invalid utf-8 replaced", SetFlagPayloadJSON("se\xffn", true), "{\"flag\":\"se\xef\xbf\xbdn\",\"value\":true}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PayloadsTest, ReadersAcceptAnyKeyOrderAndRefuseWrongTypes) {
  auto move = ParseMovePayload(R"({"keep_source":true,"x":[1,{}],"target_folder":"L","mark_done":null})");
  ASSERT_TRUE(move);
  EXPECT_TRUE(move->KeepSource);
  EXPECT_EQ(move->TargetFolder, "L");
  EXPECT_FALSE(move->MarkDone);
  EXPECT_FALSE(ParseMovePayload(R"({"keep_source":"yes"})"));
  EXPECT_FALSE(ParseMovePayload("[]"));
  EXPECT_FALSE(ParseSetFlagPayload(""));
  EXPECT_FALSE(ParseBulkFlagPayload(R"({"flag":"seen","email_ids":["a",1]})"));

  auto send = ParseSendPayload(SendRSVPPayloadJSON("r", {"a@x"}, "Sent", 3, "uid", "rid", "me@x", "A", "B"));
  ASSERT_TRUE(send);
  EXPECT_EQ(send->RawRef, "r");
  ASSERT_TRUE(send->Recipients);
  EXPECT_EQ(*send->Recipients, std::vector<std::string>{"a@x"});
  ASSERT_TRUE(send->RSVP);
  EXPECT_EQ(send->RSVP->AccountID, 3);
  EXPECT_EQ(send->RSVP->RecurrenceID, "rid");
  EXPECT_FALSE(send->Structured);
  auto null_recipients = ParseSendPayload(R"({"raw_ref":"r","recipients":null})");
  ASSERT_TRUE(null_recipients);
  EXPECT_FALSE(null_recipients->Recipients);
  EXPECT_FALSE(ParseSendPayload(R"({"raw_ref":"r","structured":{"attachments":[3]}})"));
}

// Payloads come back from other devices and the hub: deep nesting, broken
// bytes and truncation cost the payload, never the process.
TEST(PayloadsTest, HostilePayloadsAreRefusedOrReadSafely) {
  std::string deep = R"({"raw_ref":"r","structured":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(ParseSendPayload(deep));
  std::string deep_unknown = R"({"flag":"seen","x":)" + std::string(200000, '{');
  EXPECT_FALSE(ParseSetFlagPayload(deep_unknown));
  EXPECT_EQ(coalesceKey("set_flag", deep_unknown), "set_flag:");
  std::string full = SendPayloadJSON("r", {"a@x"}, "Sent");
  for (size_t cut = 0; cut < full.size(); ++cut) EXPECT_FALSE(ParseSendPayload(full.substr(0, cut))) << cut;
  auto bad_utf8 = ParseSetFlagPayload("{\"flag\":\"se\xff\"}");
  EXPECT_FALSE(bad_utf8 && bad_utf8->Flag == "seen");
}

}  // namespace
}  // namespace kestiva::db
