// The calendar entities of raw messages: which entities count, how they
// are decoded, and the bounds that hostile nesting and sizes meet.
#include "core/services/calendar/parts.h"

#include <gtest/gtest.h>

#include "core/encryption/base64.h"

namespace kestiva::services::calendar {
namespace {

const std::string kIcs = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

std::string Part(const std::string& type, const std::string& headers, const std::string& body) {
  return "Content-Type: " + type + "\r\n" + headers + "\r\n" + body + "\r\n";
}

std::string Multipart(const std::string& boundary, const std::vector<std::string>& parts,
                      const std::string& type = "multipart/mixed") {
  std::string s = "Content-Type: " + type + "; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const auto& p : parts) s += "--" + boundary + "\r\n" + p;
  s += "--" + boundary + "--\r\n";
  return s;
}

std::string Message(const std::string& entity) {
  return "From: a@example.com\r\nTo: b@example.com\r\nSubject: x\r\nMIME-Version: 1.0\r\n" + entity;
}

// A folded base64 body with blanks and tabs between the lines.
std::string Folded(const std::string& bytes) {
  std::string b64 = encryption::Base64Encode(bytes), out;
  for (size_t i = 0; i < b64.size(); i += 20) out += b64.substr(i, 20) + (i % 40 ? " \t\r\n" : "\r\n");
  return out;
}

TEST(CalendarParts, WhichEntitiesCountAndHowTheyDecode) {
  const std::string big(kMaxCalendarPart, 'x');
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> want;
  };
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(Part("text/calendar", "", "PART" + std::to_string(i)));
  // A calendar part nested nine multipart levels below the message.
  std::string deep = Part("text/calendar", "", kIcs);
  for (int i = 0; i < 9; ++i) deep = Multipart("b" + std::to_string(i), {deep});
  std::string eight = Part("text/calendar", "", kIcs);
  for (int i = 0; i < 8; ++i) eight = Multipart("b" + std::to_string(i), {eight});
  // An invitation forwarded as an attachment, as mail programs attach a
  // message; and forwards of forwards, each one level more.
  auto attached = [](const std::string& message) {
    return Part("message/rfc822; name=\"Invitation.eml\"",
                "Content-Disposition: attachment; filename=\"Invitation.eml\"\r\n", message);
  };
  const std::string forwarded =
      Message(Multipart("f", {Part("text/plain", "", "See below."), attached(Message(Part("text/calendar", "", kIcs)))}));
  std::string forwards = Part("text/calendar", "", kIcs);
  for (int i = 0; i < 9; ++i) forwards = attached(Message(forwards));
  const std::vector<Case> cases = {
      {"plain text/calendar", Message(Part("text/calendar; method=REQUEST", "", kIcs)), {kIcs}},
      {"folded base64",
       Message(Multipart("x", {Part("text/plain", "", "hi"),
                               Part("application/ics", "Content-Transfer-Encoding: base64\r\n", Folded(kIcs))})),
       {kIcs}},
      {"quoted-printable",
       Message(Part("text/calendar", "Content-Transfer-Encoding: quoted-printable\r\n",
                    "BEGIN:VCALENDAR=0D=0ASUMMARY:Caf=C3=A9=0D=0AEND:VCALENDAR")),
       {"BEGIN:VCALENDAR\r\nSUMMARY:Caf\xC3\xA9\r\nEND:VCALENDAR"}},
      {"unknown encoding taken as is",
       Message(Part("text/x-vcalendar", "Content-Transfer-Encoding: x-custom\r\n", "RAW")), {"RAW"}},
      {".ics by name in any case",
       Message(Multipart("x", {Part("application/octet-stream",
                                    "Content-Disposition: attachment; filename=\"Invite.ICS\"\r\n", kIcs)})),
       {kIcs}},
      // Inside a multipart the line end before the delimiter is the
      // delimiter's, so these bodies are exactly 524,288 and 524,289 bytes.
      {"exact size", Message(Multipart("x", {Part("text/calendar", "", big)})), {big}},
      {"one byte over", Message(Multipart("x", {Part("text/calendar", "", big + "x")})), {}},
      {"multipart without boundary", Message("Content-Type: multipart/mixed\r\n\r\n" + Part("text/calendar", "", kIcs)),
       {}},
      {"ninth part ignored", Message(Multipart("x", nine)),
       {"PART0", "PART1", "PART2", "PART3", "PART4", "PART5", "PART6", "PART7"}},
      {"eight levels deep", Message(eight), {kIcs}},
      {"nine levels deep", Message(deep), {}},
      {"in an attached message", forwarded, {kIcs}},
      {"attached nine messages deep", Message(forwards), {}},
      {"not a message", "", {}},
  };
  for (const auto& c : cases) {
    auto got = extractCalendarParts(c.raw);
    // Bodies keep the line end before the next delimiter out.
    for (auto& g : got) {
      while (!g.empty() && (g.back() == '\n' || g.back() == '\r')) g.pop_back();
    }
    auto want = c.want;
    for (auto& w : want) {
      while (!w.empty() && (w.back() == '\n' || w.back() == '\r')) w.pop_back();
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

}  // namespace
}  // namespace kestiva::services::calendar
