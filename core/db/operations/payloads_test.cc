// Payload bytes (key order, keys left out when empty) and lenient reading.
#include "core/db/operations/payloads.h"

#include <gtest/gtest.h>

namespace kestiva::db {
namespace {

// Each case compares the whole text, so a moved key, an extra space or an empty optional that is
// suddenly written fails it.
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
  // The second attachment is all defaults and must still appear, as "{}": empty fields are left
  // out of an element, but the element itself is not dropped from the list.
  s.Attachments = {inline_part, {}};
  // Recipients stays unset here, which is written as null; the rsvp cases pass an empty list
  // instead, which is written as [].
  SendPayload bare;
  bare.RawRef = "r";
  SendPayload handed;
  handed.RawRef = "r";
  handed.Recipients = std::vector<std::string>{"olga@x"};
  // Sequence is set to 0 and must be written as "sequence":0, because only an unset optional
  // leaves the key out. The empty Summary at the end does leave its key out.
  handed.HandedReply = SendRSVPRef{7, "uid", "", "me@x", "ACCEPTED", "NEEDS-ACTION", 0, "2025-03-04T12:00:00Z", ""};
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
      {"rsvp as recorded",
       SendRSVPPayloadJSON("r", {}, "", {3, "uid", "", "me@x", "ACCEPTED", "NEEDS-ACTION", 2, "2025-03-04T12:00:00Z",
                                         "Planning"}),
       R"({"raw_ref":"r","recipients":[],"sent_folder":"","rsvp":{"account_id":3,"ical_uid":"uid",)"
       R"("recurrence_id":"","attendee_email":"me@x","partstat":"ACCEPTED","prev_partstat":"NEEDS-ACTION",)"
       R"("sequence":2,"dtstamp":"2025-03-04T12:00:00Z","summary":"Planning"}})"},
      // The hub's copy of a device's reply keeps the answer apart from the
      // hub's own replies ("rsvp").
      {"handed reply", EncodeSendPayload(handed),
       R"({"raw_ref":"r","recipients":["olga@x"],"sent_folder":"","handed_rsvp":{"account_id":7,"ical_uid":"uid",)"
       R"("recurrence_id":"","attendee_email":"me@x","partstat":"ACCEPTED","prev_partstat":"NEEDS-ACTION",)"
       R"("sequence":0,"dtstamp":"2025-03-04T12:00:00Z"}})"},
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
  // The unknown key "x" holds nested values that must be skipped whole, and a null for a known key
  // leaves the field at its default instead of refusing the payload.
  auto move = ParseMovePayload(R"({"keep_source":true,"x":[1,{}],"target_folder":"L","mark_done":null})");
  ASSERT_TRUE(move);
  EXPECT_TRUE(move->KeepSource);
  EXPECT_EQ(move->TargetFolder, "L");
  EXPECT_FALSE(move->MarkDone);
  EXPECT_FALSE(ParseMovePayload(R"({"keep_source":"yes"})"));
  EXPECT_FALSE(ParseMovePayload("[]"));
  EXPECT_FALSE(ParseSetFlagPayload(""));
  // One element of the wrong type refuses the whole list; "a" is not kept on its own.
  EXPECT_FALSE(ParseBulkFlagPayload(R"({"flag":"seen","email_ids":["a",1]})"));

  // This overload takes neither a SEQUENCE nor a DTSTAMP, so its text stands for a reply queued
  // before those were kept, and Sequence must come back unset rather than 0.
  auto send = ParseSendPayload(SendRSVPPayloadJSON("r", {"a@x"}, "Sent", 3, "uid", "rid", "me@x", "A", "B"));
  ASSERT_TRUE(send);
  EXPECT_EQ(send->RawRef, "r");
  ASSERT_TRUE(send->Recipients);
  EXPECT_EQ(*send->Recipients, std::vector<std::string>{"a@x"});
  ASSERT_TRUE(send->RSVP);
  EXPECT_EQ(send->RSVP->AccountID, 3);
  EXPECT_EQ(send->RSVP->RecurrenceID, "rid");
  EXPECT_FALSE(send->RSVP->Sequence) << "written before the answer's SEQUENCE was kept";
  EXPECT_FALSE(send->Structured);
  auto recorded = ParseSendPayload(
      R"({"raw_ref":"r","rsvp":{"partstat":"ACCEPTED","sequence":0,"dtstamp":"2025-03-04T12:00:00Z"}})");
  ASSERT_TRUE(recorded && recorded->RSVP);
  // A SEQUENCE of 0 has to stay distinct from an absent one: code that compares answers by
  // sequence can do so with 0, but has to fall back to the time stamps when there is none.
  EXPECT_EQ(recorded->RSVP->Sequence, std::optional<int64_t>(0));
  EXPECT_EQ(recorded->RSVP->DTStamp, "2025-03-04T12:00:00Z");
  EXPECT_FALSE(ParseSendPayload(R"({"raw_ref":"r","rsvp":{"sequence":"2"}})"));
  auto handed = ParseSendPayload(R"({"raw_ref":"r","handed_rsvp":{"ical_uid":"uid","partstat":"DECLINED"}})");
  ASSERT_TRUE(handed && handed->HandedReply);
  EXPECT_FALSE(handed->RSVP) << "a handed reply is not one of the hub's own";
  EXPECT_EQ(handed->HandedReply->Partstat, "DECLINED");
  // Unlike a "draft", a "handed_rsvp" of the wrong shape refuses the entire send.
  EXPECT_FALSE(ParseSendPayload(R"({"raw_ref":"r","handed_rsvp":"ACCEPTED"})"));
  // Null is what the writer emits for an unset list, so it has to read back as unset and not as an
  // empty list.
  auto null_recipients = ParseSendPayload(R"({"raw_ref":"r","recipients":null})");
  ASSERT_TRUE(null_recipients);
  EXPECT_FALSE(null_recipients->Recipients);
  EXPECT_FALSE(ParseSendPayload(R"({"raw_ref":"r","structured":{"attachments":[3]}})"));
}

// The composer's fields ride along with a send for a cancel; a "draft" of
// the wrong shape costs the cancel its fields, never the send.
TEST(PayloadsTest, TheComposerFieldsOfASendRoundTripAndNeverSpoilIt) {
  SendPayload p;
  p.RawRef = "r";
  p.Recipients = std::vector<std::string>{"a@x"};
  SendDraft d;
  d.DraftID = "reply:e1:reply";
  d.Mode = "reply";
  d.ParentEmailID = "e1";
  d.To = {"Ann <a@x>"};
  d.Bcc = {"b@x"};
  d.Subject = "Re: Hi";
  d.Body = "text";
  d.BodyHTML = "<p>text <img src=\"cid:p1\"></p>";
  // The two attachments cover both sides of the optional keys: the first has neither a content id
  // nor the pasted mark and writes only its name and size, the second writes all four keys.
  d.Attachments = {{"plan.pdf", "", 1234, false}, {"image.png", "p1", 99, true}};
  p.Draft = d;
  const std::string text = EncodeSendPayload(p);
  EXPECT_EQ(text,
            R"({"raw_ref":"r","recipients":["a@x"],"sent_folder":"","draft":{"id":"reply:e1:reply","mode":"reply",)"
            R"("parentEmailId":"e1","to":["Ann <a@x>"],"bcc":["b@x"],"subject":"Re: Hi","body":"text",)"
            R"("bodyHtml":"<p>text <img src=\"cid:p1\"></p>","attachments":[{"filename":"plan.pdf","size":1234},)"
            R"({"filename":"image.png","contentId":"p1","size":99,"pasted":true}]}})");
  auto back = ParseSendPayload(text);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Draft);
  EXPECT_EQ(back->Draft->To, d.To);
  EXPECT_EQ(back->Draft->Bcc, d.Bcc);
  EXPECT_EQ(back->Draft->BodyHTML, d.BodyHTML);
  ASSERT_EQ(back->Draft->Attachments.size(), 2u);
  EXPECT_EQ(back->Draft->Attachments[0].Size, 1234);
  EXPECT_TRUE(back->Draft->Attachments[1].Pasted);

  // The shapes go wrong at three depths: the draft is not an object, a list field holds a text,
  // and a number inside an attachment holds a text. Each one drops the draft as a whole, with no
  // half-filled draft left over.
  for (const char* bad : {R"("x")", R"({"to":"a@x"})", R"({"attachments":[{"size":"big"}]})"}) {
    auto read = ParseSendPayload(std::string(R"({"raw_ref":"r","recipients":["a@x"],"draft":)") + bad + "}");
    ASSERT_TRUE(read) << bad;
    EXPECT_EQ(read->RawRef, "r");
    EXPECT_FALSE(read->Draft) << bad;
  }
}

// Payloads come back from other devices and the hub: deep nesting, broken
// bytes and truncation cost the payload, never the process.
TEST(PayloadsTest, HostilePayloadsAreRefusedOrReadSafely) {
  // The brackets balance, so the text is well-formed, and an array is refused as "structured"
  // anyway. What matters is that the reader gets to that answer without using up the stack on
  // 200000 levels.
  std::string deep = R"({"raw_ref":"r","structured":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(ParseSendPayload(deep));
  // Here the nesting sits under an unknown key and is never closed, so skipping a value nobody
  // asked for has to withstand the depth as well.
  std::string deep_unknown = R"({"flag":"seen","x":)" + std::string(200000, '{');
  EXPECT_FALSE(ParseSetFlagPayload(deep_unknown));
  // An unreadable payload still gets a key, with the flag part empty, so the function needs no
  // failure result.
  EXPECT_EQ(coalesceKey("set_flag", deep_unknown), "set_flag:");
  std::string full = SendPayloadJSON("r", {"a@x"}, "Sent");
  // Each proper prefix, the empty text included, lacks the closing brace, so a payload cut short
  // can never pass for a shorter valid one.
  for (size_t cut = 0; cut < full.size(); ++cut) EXPECT_FALSE(ParseSendPayload(full.substr(0, cut))) << cut;
  // Refusing the text and replacing the broken byte are both accepted. The one forbidden result is
  // dropping the byte, which would turn a damaged flag into the valid name "seen".
  auto bad_utf8 = ParseSetFlagPayload("{\"flag\":\"se\xff\"}");
  EXPECT_FALSE(bad_utf8 && bad_utf8->Flag == "seen");
}

}  // namespace
}  // namespace kestiva::db
