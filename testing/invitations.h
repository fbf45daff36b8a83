// Invitations by mail in the shapes calendar programs send them, for tests
// that read them: the iCalendar object beside the text in
// multipart/alternative with no file name (Outlook and Exchange), attached
// as invite.ics in multipart/mixed (Thunderbird and most mail programs),
// both at once (Google Calendar: the alternative and an application/ics
// attachment), and a message that is itself text/calendar (some calendar
// servers); and any of them forwarded as an attachment. Header-only; for
// test binaries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestiva::testing {

enum class InvitationShape { kInlineAlternative, kAttachedInMixed, kInlineAndAttached, kItselfCalendar };

inline const char* InvitationShapeName(InvitationShape s) {
  switch (s) {
    case InvitationShape::kInlineAlternative:
      return "inline alternative";
    case InvitationShape::kAttachedInMixed:
      return "attached in mixed";
    case InvitationShape::kInlineAndAttached:
      return "inline and attached";
    case InvitationShape::kItselfCalendar:
      return "itself text/calendar";
  }
  return "?";
}

// Standard base64 in lines of 76, as mail programs fold it.
inline std::string FoldedBase64(std::string_view in) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    line += kTable[(n >> 18) & 63];
    line += kTable[(n >> 12) & 63];
    line += i + 1 < in.size() ? kTable[(n >> 6) & 63] : '=';
    line += i + 2 < in.size() ? kTable[n & 63] : '=';
    if (line.size() >= 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  return out + (line.empty() ? "" : line + "\r\n");
}

// Quoted-printable of text with CRLF line ends: "=" and bytes outside
// ASCII escaped, lines longer than 76 broken softly.
inline std::string QuotedPrintable(std::string_view in) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t width = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      width = 0;
      continue;
    }
    std::string piece(1, static_cast<char>(c));
    if (c == '=' || c >= 127 || (c < 32 && c != '\t')) piece = std::string("=") + kHex[c >> 4] + kHex[c & 15];
    if (width + piece.size() > 75) {
      out += "=\r\n";
      width = 0;
    }
    out += piece;
    width += piece.size();
  }
  return out;
}

struct InvitationMailSpec {
  InvitationShape shape = InvitationShape::kInlineAlternative;
  std::string message_id;  // without angle brackets
  std::string subject;
  std::string from_name, from;  // the organiser
  std::string to;               // the attendee's address
  std::string date;             // a Date header value
  std::string ics;              // the iCalendar object, CRLF line ends
};

// The whole message. The texts beside the object say what an organiser's
// program says; the object goes in as those programs encode it (7bit in
// the alternative, base64 when attached, quoted-printable when the message
// is the object itself).
inline std::string InvitationMail(const InvitationMailSpec& s) {
  const std::string head = "From: " + s.from_name + " <" + s.from + ">\r\nTo: " + s.to + "\r\nSubject: " + s.subject +
                           "\r\nDate: " + s.date + "\r\nMessage-ID: <" + s.message_id + ">\r\nMIME-Version: 1.0\r\n";
  const std::string plain = "You have been invited to " + s.subject + ".\r\n";
  const std::string html = "<html><body><p>You have been invited to <b>" + s.subject + "</b>.</p></body></html>\r\n";
  auto alternative = [&](const std::string& boundary, bool with_calendar) {
    std::string out = "--" + boundary +
                      "\r\nContent-Type: text/plain; charset=\"UTF-8\"; format=flowed; delsp=yes\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n" +
                      FoldedBase64(plain) + "--" + boundary +
                      "\r\nContent-Type: text/html; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                      html;
    if (with_calendar) {
      out += "--" + boundary +
             "\r\nContent-Type: text/calendar; charset=\"UTF-8\"; method=REQUEST\r\n"
             "Content-Transfer-Encoding: 7bit\r\n\r\n" +
             s.ics;
    }
    return out + "--" + boundary + "--\r\n";
  };
  switch (s.shape) {
    case InvitationShape::kInlineAlternative:
      return head + "Content-Type: multipart/alternative; boundary=\"_000_DB9PR04MB8\"\r\n\r\n" +
             alternative("_000_DB9PR04MB8", true);
    case InvitationShape::kAttachedInMixed:
      return head + "Content-Type: multipart/mixed; boundary=\"------------mix1\"\r\n\r\n"
                    "This is a multi-part message in MIME format.\r\n--------------mix1\r\n"
                    "Content-Type: multipart/alternative; boundary=\"------------alt1\"\r\n\r\n" +
             alternative("------------alt1", false) +
             "\r\n--------------mix1\r\nContent-Type: text/calendar; charset=UTF-8; method=REQUEST; name=\"invite.ics\"\r\n"
             "Content-Disposition: attachment; filename=\"invite.ics\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             FoldedBase64(s.ics) + "--------------mix1--\r\n";
    case InvitationShape::kInlineAndAttached:
      return head + "Content-Type: multipart/mixed; boundary=\"000000000000b1c2\"\r\n\r\n--000000000000b1c2\r\n"
                    "Content-Type: multipart/alternative; boundary=\"000000000000b1c1\"\r\n\r\n" +
             alternative("000000000000b1c1", true) +
             "\r\n--000000000000b1c2\r\nContent-Type: application/ics; name=\"invite.ics\"\r\n"
             "Content-Disposition: attachment; filename=\"invite.ics\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             FoldedBase64(s.ics) + "--000000000000b1c2--\r\n";
    case InvitationShape::kItselfCalendar:
      return head + "Content-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
             QuotedPrintable(s.ics);
  }
  return head;
}

// A message forwarded as an attachment, as Thunderbird's "Forward As
// Attachment" and Outlook's send it: the forwarder's note, then the whole
// message as a message/rfc822 part named after its subject.
struct ForwardSpec {
  std::string message_id;  // without angle brackets
  std::string subject;
  std::string from_name, from;  // the forwarder
  std::string to;
  std::string date;
  std::string note;
};

inline std::string ForwardedAsAttachment(const ForwardSpec& f, const std::string& message,
                                         const std::string& message_subject) {
  return "From: " + f.from_name + " <" + f.from + ">\r\nTo: " + f.to + "\r\nSubject: " + f.subject +
         "\r\nDate: " + f.date + "\r\nMessage-ID: <" + f.message_id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"------------0Bg4fwd7\"\r\n"
         "Content-Language: en-US\r\n\r\nThis is a multi-part message in MIME format.\r\n--------------0Bg4fwd7\r\n"
         "Content-Type: text/plain; charset=UTF-8; format=flowed\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
         f.note + "\r\n\r\n--------------0Bg4fwd7\r\nContent-Type: message/rfc822; charset=UTF-8;\r\n name=\"" +
         message_subject + ".eml\"\r\nContent-Disposition: attachment;\r\n filename=\"" + message_subject +
         ".eml\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + message + "\r\n--------------0Bg4fwd7--\r\n";
}

}  // namespace kestiva::testing
