/*
 * Pins the exact JSON text of the content records and the reading of a browser request, so a
 * renamed, reordered or newly written key fails here.
 */
#include "core/services/content/content_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestiva::services::content {
namespace {

TEST(ContentJSON, Forms) {
  EmailBody b{"hi", "", {}};
  EXPECT_EQ(wire::JSONText(b), R"({"plain":"hi","html":""})") << "no links: the key is left out";
  b.DriveLinks.push_back({"https://docs.google.com/document/d/x/edit", "x", "doc", "Plan"});
  EXPECT_EQ(wire::JSONText(b),
            R"({"plain":"hi","html":"","driveLinks":[{"url":"https://docs.google.com/document/d/x/edit",)"
            R"("fileId":"x","kind":"doc","title":"Plan"}]})");

  // The lone byte e9 is not valid UTF-8; it comes out as ef bf bd, the replacement character
  // U+FFFD.
  EmailBody broken{"caf\xe9", "", {}};
  EXPECT_EQ(wire::JSONText(broken), "{\"plain\":\"caf\xef\xbf\xbd\",\"html\":\"\"}") << "invalid bytes never throw";

  EmailDebugInfo d;
  d.EmailID = "e1";
  d.ServerStateError = "connect: refused";
  std::string text = wire::JSONText(d);
  // rfind from position 0 can match only at the start, so this checks that the text begins with
  // these two keys.
  EXPECT_EQ(text.rfind(R"({"email_id":"e1","account_id":0,)", 0), 0u) << text;
  // The closing brace is part of the match: it proves that the empty body and raw source fields
  // after the error add no keys.
  EXPECT_NE(text.find(R"("server_state_ok":false,"server_state_error":"connect: refused"})"), std::string::npos);
  EXPECT_EQ(text.find("raw_rfc822"), std::string::npos);
  EXPECT_EQ(text.find("labels"), std::string::npos);

  EXPECT_EQ(wire::JSONText(EnsureBodiesResult{40, 10, 25, 0, 5}),
            R"({"Requested":40,"AlreadyHad":10,"Fetched":25,"Failed":0,"Skipped":5})");

  auto req = nlohmann::json::parse(
                 R"({"group_id":3,"account_ids":[1,2],"sort":"date_desc","limit":50,"include_decorative":true,)"
                 R"("drive_kind":"sheet","unknown":1,"offset":null})")
                 .get<AttachmentBrowserRequest>();
  EXPECT_EQ(req.GroupID, 3);
  EXPECT_EQ(req.AccountIDs, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(req.Limit, 50);
  // The null "offset" leaves the field's default of 0, and the "unknown" key is ignored.
  EXPECT_EQ(req.Offset, 0);
  EXPECT_TRUE(req.IncludeDecorative);
  EXPECT_EQ(req.DriveKind, "sheet");
}

}  // namespace
}  // namespace kestiva::services::content
