#include "core/wire/imap.h"

#include <gtest/gtest.h>

namespace kestiva::wire {
namespace {

TEST(IMAPForms, ConnectionTestAndFolderStatus) {
  imap::ConnectionResult refused;
  refused.Message = "Kestiva only connects to public mail servers.";
  EXPECT_EQ(JSONText(refused),
            R"({"success":false,"message":"Kestiva only connects to public mail servers.","folders":null})");

  imap::FolderStatus broken;
  broken.Name = "Broken";
  broken.Error = "imap: NO [SERVERBUG] cannot open";
  EXPECT_EQ(JSONText(broken),
            R"({"name":"Broken","exists":0,"recent":0,"unseen":null,"flags":null,"permanent_flags":null,)"
            R"("uid_validity":null,"uid_next":null,"highest_mod_seq":null,)"
            R"("error":"imap: NO [SERVERBUG] cannot open"})");

  imap::FolderStatus inbox;
  inbox.Name = "INBOX";
  inbox.Exists = 3;
  inbox.Flags = std::vector<std::string>{"\\Seen"};
  inbox.UIDValidity = 7;
  inbox.HighestModSeq = 18446744073709551615u;
  imap::ConnectionResult ok{true, "ok", std::vector<imap::FolderStatus>{inbox}};
  EXPECT_EQ(JSONText(ok),
            R"({"success":true,"message":"ok","folders":[{"name":"INBOX","exists":3,"recent":0,"unseen":null,)"
            R"("flags":["\\Seen"],"permanent_flags":null,"uid_validity":7,"uid_next":null,)"
            R"("highest_mod_seq":18446744073709551615,"error":null}]})");
}

TEST(IMAPForms, SyncRange) {
  imap::SyncRange r;
  r.FolderName = "Sent";
  EXPECT_EQ(JSONText(r), R"({"folder_name":"Sent","messages_fetched":0,"highest_uid":null,"lowest_uid":null,)"
                         R"("highest_seq":0,"lowest_seq":0})");
}

TEST(IMAPForms, FetchedMessageLeavesOutEmptyHeaders) {
  imap::FetchedMessage m;
  m.UID = 12;
  m.Subject = std::string("caf\xe9");
  m.To = {"b@x"};
  OrderedJson j = m;
  EXPECT_TRUE(j["attachments"].is_null());  // not looked at, unlike an empty list
  for (const char* key : {"in_reply_to", "references", "cc", "list_unsubscribe", "list_unsubscribe_post",
                          "precedence"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_NE(JSONText(m).find("\"subject\":\"caf\xef\xbf\xbd\""), std::string::npos);

  imap::AttachmentInfo a;
  a.Filename = "r.pdf";
  a.MimeType = "application/pdf";
  a.Size = 5;
  a.PartNum = "2";
  imap::AttachmentInfo b = a;
  b.Encoding = "base64";
  b.ContentID = "cid1";
  m.Attachments = std::vector<imap::AttachmentInfo>{a, b};
  m.Cc = {"c@x"};
  m.Precedence = "bulk";
  j = m;
  EXPECT_EQ(j["attachments"].dump(),
            R"([{"filename":"r.pdf","mime_type":"application/pdf","size":5,"part_num":"2"},)"
            R"({"filename":"r.pdf","mime_type":"application/pdf","size":5,"part_num":"2","encoding":"base64",)"
            R"("content_id":"cid1"}])");
  EXPECT_EQ(j["cc"].dump(), R"(["c@x"])");
  EXPECT_EQ(j["precedence"], "bulk");
}

}  // namespace
}  // namespace kestiva::wire
