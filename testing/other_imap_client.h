// Another mail client of the same account, as a phone's mail app or a
// webmail is: its own IMAP connection over TLS, speaking the commands such
// a client sends. Each command's tagged answer must be OK. Header-only; for
// test binaries.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/raw_client.h"

namespace kestiva::testing {

class OtherIMAPClient {
 public:
  // Signs in at 127.0.0.1:imaps_port (TLS from the first byte, the server's
  // certificate signed by ca_file) and selects the INBOX.
  OtherIMAPClient(uint16_t imaps_port, const std::string& ca_file, const std::string& user,
                  const std::string& password)
      : c_(imaps_port) {
    EXPECT_EQ(c_.StartTls(ca_file), "");
    EXPECT_TRUE(c_.ReadLine());  // the greeting
    Run("LOGIN " + user + " " + password);
    Run("SELECT INBOX");
  }
  // The UID of the INBOX message with that Message-ID.
  std::string UIDOf(const std::string& message_id) {
    std::string uid;
    for (const std::string& line : Run("UID SEARCH HEADER Message-ID \"" + message_id + "\"")) {
      if (line.rfind("* SEARCH ", 0) == 0) uid = line.substr(9);
    }
    EXPECT_FALSE(uid.empty()) << message_id;
    return uid;
  }
  // The two ways such clients move a message out of the INBOX.
  void Move(const std::string& uid, const std::string& mailbox) { Run("UID MOVE " + uid + " \"" + mailbox + "\""); }
  void CopyThenExpunge(const std::string& uid, const std::string& mailbox) {
    Run("UID COPY " + uid + " \"" + mailbox + "\"");
    Run("UID STORE " + uid + " +FLAGS.SILENT (\\Deleted)");
    Run("UID EXPUNGE " + uid);
  }
  std::vector<std::string> Run(const std::string& command) {
    const std::string tag = "t" + std::to_string(++n_);
    EXPECT_TRUE(c_.WriteLine(tag + " " + command));
    std::vector<std::string> lines;
    while (auto line = c_.ReadLine()) {
      if (line->rfind(tag + " ", 0) == 0) {
        EXPECT_EQ(line->rfind(tag + " OK", 0), 0u) << command << ": " << *line;
        return lines;
      }
      lines.push_back(*line);
    }
    ADD_FAILURE() << command << ": no answer";
    return lines;
  }

 private:
  RawClient c_;
  int n_ = 0;
};

}  // namespace kestiva::testing
