/*
 * Checks the bytes BuildMessage writes in two ways: against exact expected text, and by reading
 * them back with two unrelated parsers, Python's email package and GMime. Tests start from a small
 * valid envelope, change a few fields and build with a fixed clock, zone and byte source, so the
 * output can be compared literally. Both parsers fill the same summary struct, which lets one
 * helper compare either result with the envelope. Further helpers scan the raw lines for length
 * and fold positions, which a tolerant parser would not report.
 */
#include "core/smtp/message_builder.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/mailheader/message_id.h"
#include "core/smtp/internal.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva::smtp {
namespace {

// --- Fixed inputs so that bytes are reproducible ---

BuildOptions Fixed() {
  BuildOptions o;
  // With the 60-minute offset below, 14:07:09 UTC must show up in the Date header as 15:07:09
  // +0100, while generated Message-IDs use the plain count 1709647629.
  o.Now = [] { return TimePoint(std::chrono::seconds(1709647629)); };  // 2024-03-05 14:07:09 UTC
  o.UTCOffset = std::chrono::minutes(60);
  // The counter sits behind a shared pointer because std::function copies its target; copies of
  // these options then continue one sequence. Each call of Fixed() starts a new one.
  auto counter = std::make_shared<int>(0);
  o.Random = [counter](std::span<unsigned char> b) {
    // Counting up before filling makes the first request all 01 bytes, the second all 02 and so
    // on. The expected boundaries therefore also show the order in which the builder asks for
    // random bytes.
    ++*counter;
    for (auto& c : b) c = static_cast<unsigned char>(*counter);
    return true;
  };
  return o;
}

// The smallest envelope the tests share: pure ASCII, short lines, a given Message-ID and a body
// that ends in a line break. Tests that need an encoding, a multipart or a generated id change
// just the field that causes it.
Envelope Basic() {
  Envelope e;
  e.FromName = "Ann Example";
  e.From = "ann@example.com";
  e.To = {"Bob <bob@example.org>"};
  e.Subject = "Hello";
  e.TextBody = "Hi Bob,\nsee you.\n";
  e.MessageID = "<fixed@example.com>";
  return e;
}

// A failed build is recorded but does not stop the test; the empty string returned then fails the
// caller's own checks. Tests that need the returned Message-ID or an expected error call
// BuildMessage directly.
std::string Build(const Envelope& e, const BuildOptions& o = Fixed()) {
  auto r = BuildMessage(e, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? r->Bytes : "";
}

// --- A summary of a parsed message, filled by two independent parsers ---

struct Leaf {
  // The body is held after transfer decoding, and cid keeps its angle brackets, so both parsers
  // must deliver these forms for the equality below to work.
  std::string type, filename, disposition, cid, body;
  bool operator==(const Leaf&) const = default;
};
// Gives the size of the body instead of its bytes, which keeps binary attachments out of failure
// messages.
std::ostream& operator<<(std::ostream& os, const Leaf& l) {
  return os << l.type << " name=" << l.filename << " disp=" << l.disposition << " cid=" << l.cid
            << " body=" << l.body.size() << "B";
}

// Headers keep their order in the message, and structure lists content types depth first, a
// container before its children. Only the Python parser fills defects.
struct Parsed {
  std::string subject;
  std::vector<std::pair<std::string, std::string>> from, to, cc;
  std::string message_id, in_reply_to;
  std::vector<std::string> references, headers, structure;
  std::vector<Leaf> leaves;
  std::vector<std::string> defects;
};

// Turns pairs of hex digits into bytes, so "4869" gives "Hi" and an empty field stays empty. A
// digit left over at the end is ignored.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Drops a CR only when an LF follows directly: "a\r\nb\rc" becomes "a\nb\rc". A lone CR survives,
// so a body in which the builder failed to normalise one still compares as different.
std::string CRLFtoLF(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Prints one line per value: what it is, then its fields, each as the hex
// of its bytes, separated by tabs.
constexpr char kPythonSummary[] = R"PY(
import sys, email
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
def row(kind, *fields):
    print("\t".join([kind] + [(f if isinstance(f, bytes) else f.encode()).hex() for f in fields]))
def addrs(h):
    v = m[h]
    for a in ([] if v is None else v.addresses):
        row(h, a.display_name, a.addr_spec)
row("subject", str(m["subject"]))
for h in ("from", "to", "cc"):
    addrs(h)
row("message_id", str(m["message-id"] or ""))
row("in_reply_to", str(m["in-reply-to"] or ""))
for r in str(m["references"] or "").split():
    row("references", r)
for k in m.keys():
    row("headers", k)
for p in m.walk():
    row("structure", p.get_content_type())
    for d in p.defects:
        row("defects", type(d).__name__)
    for k, v in p.items():
        for d in getattr(v, "defects", []):
            row("defects", k + ":" + type(d).__name__)
    if p.is_multipart():
        continue
    row("leaf", p.get_content_type(), p.get_filename() or "", p.get_content_disposition() or "",
        str(p["content-id"] or ""), p.get_payload(decode=True) or b"")
)PY";

// Hands the message to the script through a temporary file and rebuilds the summary from its
// output lines. If the interpreter fails, the failure is recorded and an empty summary returned,
// so callers go on to fail on the missing values.
Parsed ParseWithPython(const std::string& bytes) {
  testing::TempDir dir("smtp-py");
  std::string path = dir.path() + "/m.eml";
  // Binary mode keeps the CRLF pairs as built; the temporary stream is flushed and closed at the
  // end of this statement, before the interpreter opens the file.
  std::ofstream(path, std::ios::binary) << bytes;
  auto run = testing::RunCommand({"/usr/bin/python3", "-c", kPythonSummary, path}, "", std::chrono::seconds(60));
  Parsed p;
  if (!run || run->exit_code != 0) {
    ADD_FAILURE() << "python: " << (run ? run->err : run.error().Message());
    return p;
  }
  std::istringstream lines(run->out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    // Splits at each tab and keeps empty fields: an address without a display name arrives as the
    // kind, an empty field and the address, and must still give three entries. Hex digits contain
    // neither tab nor line break, so no value can disturb the split.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      f.push_back(line.substr(start, tab - start));
    }
    f.push_back(line.substr(start));
    // Starts at 1 because the first field is the kind, printed as plain text and not as hex.
    for (size_t i = 1; i < f.size(); ++i) f[i] = Unhex(f[i]);
    const std::string& kind = f[0];
    if (kind == "subject") {
      p.subject = f.at(1);
    } else if (kind == "from" || kind == "to" || kind == "cc") {
      (kind == "from" ? p.from : kind == "to" ? p.to : p.cc).emplace_back(f.at(1), f.at(2));
    } else if (kind == "message_id") {
      p.message_id = f.at(1);
    } else if (kind == "in_reply_to") {
      p.in_reply_to = f.at(1);
    } else if (kind == "references") {
      p.references.push_back(f.at(1));
    } else if (kind == "headers") {
      p.headers.push_back(f.at(1));
    } else if (kind == "structure") {
      p.structure.push_back(f.at(1));
    } else if (kind == "defects") {
      p.defects.push_back(f.at(1));
    } else if (kind == "leaf") {
      // Field order here must match the script's leaf row: type, file name, disposition, content
      // id, decoded body. A row with too few fields makes at() throw, which fails the test instead
      // of reading past the end.
      p.leaves.push_back({f.at(1), f.at(2), f.at(3), f.at(4), f.at(5)});
    } else {
      ADD_FAILURE() << "python: unexpected line " << line;
    }
  }
  return p;
}

// Returns name and address pairs in list order. A null list, which stands for an absent header,
// gives an empty result.
std::vector<std::pair<std::string, std::string>> GMimeAddrs(InternetAddressList* list) {
  std::vector<std::pair<std::string, std::string>> v;
  for (int i = 0; list && i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    // Address groups have no address of their own and are passed over, so the cast to a mailbox
    // below is valid.
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* name = internet_address_get_name(a);
    v.emplace_back(name ? name : "", internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
  }
  return v;
}

// Visits parts in the same order as walk() in the script, container first and then its children
// from left to right, so one expected structure serves both parsers.
void GMimeWalk(GMimeObject* obj, Parsed& p) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  // GMime allocates this string for the caller, so each of the two ways out of the function has to
  // free it.
  char* type = g_mime_content_type_get_mime_type(ct);
  p.structure.push_back(type);
  if (GMIME_IS_MULTIPART(obj)) {
    g_free(type);
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) GMimeWalk(g_mime_multipart_get_part(mp, i), p);
    return;
  }
  Leaf l;
  l.type = type;
  g_free(type);
  GMimePart* part = GMIME_PART(obj);
  // The getters return null for a missing value; the field then stays empty, as the script's
  // fallback to an empty string does. GMime also gives the content id without brackets, so they
  // are put back to match Python.
  if (const char* f = g_mime_part_get_filename(part)) l.filename = f;
  if (const char* d = g_mime_object_get_disposition(obj)) l.disposition = d;
  if (const char* c = g_mime_object_get_content_id(obj)) l.cid = std::string("<") + c + ">";
  GMimeStream* out = g_mime_stream_mem_new();
  // Writing through the data wrapper undoes the base64 or quoted-printable encoding, which
  // corresponds to decode=True in the script.
  if (GMimeDataWrapper* w = g_mime_part_get_content(part)) g_mime_data_wrapper_write_to_stream(w, out);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The byte array belongs to the memory stream, so its contents are copied before the stream is
  // released.
  l.body.assign(reinterpret_cast<const char*>(arr->data), arr->len);
  g_object_unref(out);
  p.leaves.push_back(l);
}

Parsed ParseWithGMime(const std::string& bytes) {
  // A function-local static runs its initialiser once, so GMime is set up on the first parse and
  // not again on later ones.
  static bool init = [] {
    g_mime_init();
    return true;
  }();
  (void)init;
  Parsed p;
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  // The message is complete at this point, and the local references to parser and stream can go
  // before the null check, which leaves nothing to release on the early return.
  g_object_unref(parser);
  g_object_unref(s);
  if (!m) {
    ADD_FAILURE() << "gmime could not parse the message";
    return p;
  }
  if (const char* subj = g_mime_message_get_subject(m)) p.subject = subj;
  // The address lists, header strings and parts read from here on belong to the message, so they
  // are copied into the summary before the message is released at the end.
  p.from = GMimeAddrs(g_mime_message_get_from(m));
  p.to = GMimeAddrs(g_mime_message_get_to(m));
  p.cc = GMimeAddrs(g_mime_message_get_cc(m));
  if (const char* id = g_mime_message_get_message_id(m)) p.message_id = std::string("<") + id + ">";
  GMimeHeaderList* hl = g_mime_object_get_header_list(GMIME_OBJECT(m));
  for (int i = 0; i < g_mime_header_list_get_count(hl); ++i) {
    p.headers.push_back(g_mime_header_get_name(g_mime_header_list_get_header_at(hl, i)));
  }
  // GMime's accessor for the header gives raw text, so it is parsed into ids, which come without
  // brackets and get them back. An absent header leaves the list empty.
  const char* refs_text = g_mime_object_get_header(GMIME_OBJECT(m), "References");
  if (GMimeReferences* refs = refs_text ? g_mime_references_parse(nullptr, refs_text) : nullptr) {
    for (int i = 0; i < g_mime_references_length(refs); ++i) {
      p.references.push_back(std::string("<") + g_mime_references_get_message_id(refs, i) + ">");
    }
    g_mime_references_free(refs);
  }
  GMimeWalk(g_mime_message_get_mime_part(m), p);
  g_object_unref(m);
  return p;
}

// What both parsers must read back from a message built from `e`.
void ExpectReadsBack(const Envelope& e, const std::string& bytes, const std::vector<std::string>& structure,
                     const std::vector<Leaf>& leaves) {
  for (const char* who : {"python", "gmime"}) {
    SCOPED_TRACE(who);
    Parsed p = std::string(who) == "python" ? ParseWithPython(bytes) : ParseWithGMime(bytes);
    // The expected subject and display name go through headerSafe because the builder cleans them:
    // an envelope value with line breaks cannot come back unchanged.
    EXPECT_EQ(p.subject, headerSafe(e.Subject));
    // The ASSERT lines return from this helper only. They guard the indexing that follows, and a
    // failure here also skips the second parser, while the calling test continues.
    ASSERT_EQ(p.from.size(), 1u);
    EXPECT_EQ(p.from[0].first, headerSafe(e.FromName));
    EXPECT_EQ(p.structure, structure);
    ASSERT_EQ(p.leaves.size(), leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
      Leaf got = p.leaves[i], want = leaves[i];
      // Text bodies travel with CRLF whatever the envelope held, so both sides are reduced to LF
      // first. Other types must match byte for byte.
      if (got.type.starts_with("text/")) {
        got.body = CRLFtoLF(got.body);
        want.body = CRLFtoLF(want.body);
      }
      EXPECT_EQ(got, want) << "leaf " << i;
    }
    if (std::string(who) == "python") {
      // Encoded words inside quoted file names are the format's choice;
      // Python reads them but notes a defect. Nothing else may be flagged.
      std::erase_if(p.defects, [](const std::string& d) {
        return d == "Content-Type:InvalidHeaderDefect" || d == "Content-Disposition:InvalidHeaderDefect";
      });
      EXPECT_TRUE(p.defects.empty()) << ::testing::PrintToString(p.defects);
    }
  }
}

// --- Golden bytes ---

TEST(BuildMessage, GoldenPlainText) {
  // With one body and no attachment there is no multipart and no boundary, and short ASCII text
  // goes out as 7bit. The bare line feeds of the body must come out as CRLF.
  EXPECT_EQ(Build(Basic()),
            "From: \"Ann Example\" <ann@example.com>\r\n"
            "To: \"Bob\" <bob@example.org>\r\n"
            "Subject: Hello\r\n"
            "Date: Tue, 05 Mar 2024 15:07:09 +0100\r\n"
            "Message-ID: <fixed@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Hi Bob,\r\nsee you.\r\n");
}

// Covers the deepest nesting: mixed holds related, which holds alternative. The boundaries run 01,
// 02, 03 from the outside in, so taking random bytes in another order changes the expected text
// even if the message stays valid.
TEST(BuildMessage, GoldenFullStructure) {
  Envelope e = Basic();
  e.FromName = "Zoë";
  e.Cc = {"carol@example.net"};
  e.Subject = "Café menu";
  e.TextBody = "Menu attached.";
  e.HTMLBody = "<p>Menu <img src=\"cid:logo\"></p>";
  e.InReplyTo = "parent@example.org";
  e.References = {"<root@example.org>", " parent@example.org "};
  // The explicit length gives exactly four bytes, 89 50 4E 47. Base64 turns the first three into
  // "iVBO" and the last into "Rw==", the line expected below.
  e.Attachments = {{"logo.png", "image/png", std::string("\x89PNG", 4), "<logo>", true},
                   {"menu \"v2\".pdf", "application/pdf", "%PDF-1.4", "", false}};
  // The lower-case method must be written as REQUEST. The content ends in its own line break and
  // the delimiter needs another before it, hence the blank line after END:VCALENDAR in the
  // expected bytes.
  e.Calendar = CalendarPart{"request", "BEGIN:VCALENDAR\nEND:VCALENDAR\n"};
  std::string bytes = Build(e);
  EXPECT_EQ(bytes,
            "From: =?utf-8?q?Zo=C3=AB?= <ann@example.com>\r\n"
            "To: \"Bob\" <bob@example.org>\r\n"
            "Cc: <carol@example.net>\r\n"
            "Subject: =?utf-8?q?Caf=C3=A9_menu?=\r\n"
            "Date: Tue, 05 Mar 2024 15:07:09 +0100\r\n"
            "Message-ID: <fixed@example.com>\r\n"
            "In-Reply-To: <parent@example.org>\r\n"
            "References: <root@example.org> <parent@example.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"kestiva-mp-010101010101010101010101\"\r\n"
            "\r\n"
            "--kestiva-mp-010101010101010101010101\r\n"
            "Content-Type: multipart/related; type=\"multipart/alternative\"; "
            "boundary=\"kestiva-mp-020202020202020202020202\"\r\n"
            "\r\n"
            "--kestiva-mp-020202020202020202020202\r\n"
            "Content-Type: multipart/alternative; boundary=\"kestiva-mp-030303030303030303030303\"\r\n"
            "\r\n"
            "--kestiva-mp-030303030303030303030303\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Menu attached.\r\n"
            "--kestiva-mp-030303030303030303030303\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "<p>Menu <img src=3D\"cid:logo\"></p>\r\n"
            "--kestiva-mp-030303030303030303030303\r\n"
            "Content-Type: text/calendar; charset=\"UTF-8\"; method=REQUEST\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n\r\n"
            "--kestiva-mp-030303030303030303030303--\r\n"
            "--kestiva-mp-020202020202020202020202\r\n"
            "Content-Type: image/png; name=\"logo.png\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-ID: <logo>\r\n"
            "Content-Disposition: inline; filename=\"logo.png\"\r\n"
            "\r\n"
            "iVBORw==\r\n"
            "--kestiva-mp-020202020202020202020202--\r\n"
            "--kestiva-mp-010101010101010101010101\r\n"
            "Content-Type: application/pdf; name=\"menu \\\"v2\\\".pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"menu \\\"v2\\\".pdf\"\r\n"
            "\r\n"
            "JVBERi0xLjQ=\r\n"
            "--kestiva-mp-010101010101010101010101--\r\n");
  // The line break before a delimiter belongs to the delimiter, not to the part. "Menu attached."
  // is therefore expected without one, while the calendar keeps the single break it was given.
  ExpectReadsBack(e, bytes,
                  {"multipart/mixed", "multipart/related", "multipart/alternative", "text/plain", "text/html",
                   "text/calendar", "image/png", "application/pdf"},
                  {{"text/plain", "", "", "", "Menu attached."},
                   {"text/html", "", "", "", e.HTMLBody},
                   {"text/calendar", "", "", "", "BEGIN:VCALENDAR\nEND:VCALENDAR\n"},
                   {"image/png", "logo.png", "inline", "<logo>", std::string("\x89PNG", 4)},
                   {"application/pdf", "menu \"v2\".pdf", "attachment", "", "%PDF-1.4"}});
}

// --- Structure choices, read back by both parsers ---

TEST(BuildMessage, BodyEncodingsAndStructures) {
  // Even at 991 bytes, a plain ASCII line is expected to leave 7bit for quoted-printable, with
  // soft breaks of "=" and CRLF inside it.
  std::string long_line(991, 'x');
  // Each case gives the inputs, the content types in depth-first order and fragments the bytes
  // must contain. The fragments pin what parsing hides, such as the chosen transfer encoding. In
  // the non-ASCII case only the last of two trailing blanks becomes =20. A calendar moves to
  // base64 for non-ASCII text or an overlong line.
  struct Case {
    const char* name;
    std::string text, html;
    std::vector<Attachment> atts;
    std::optional<CalendarPart> cal;
    std::vector<std::string> structure;
    std::vector<std::string> must_contain;
  } cases[] = {
      {"ascii", "plain\r\ntext\rmix\n", "", {}, {}, {"text/plain"}, {"7bit\r\n\r\nplain\r\ntext\r\nmix\r\n"}},
      {"non-ascii", "naïve = yes  \n", "", {}, {}, {"text/plain"},
       {"quoted-printable\r\n\r\nna=C3=AFve =3D yes =20\r\n"}},
      {"991-byte line", long_line, "", {}, {}, {"text/plain"}, {"quoted-printable", "=\r\n"}},
      {"text and html", "t", "<b>h</b>", {}, {}, {"multipart/alternative", "text/plain", "text/html"},
       {"quoted-printable\r\n\r\nt\r\n"}},
      {"html, inline without content id",
       "t",
       "<b>h</b>",
       {{"a.png", "image/png", "PNG", "", true}},
       {},
       {"multipart/mixed", "multipart/alternative", "text/plain", "text/html", "image/png"},
       {"Content-Disposition: attachment; filename=\"a.png\""}},
      {"plain, inline with content id",
       "t",
       "",
       {{"a.png", "image/png", "PNG", "<a1>", true}},
       {},
       {"multipart/mixed", "text/plain", "image/png"},
       {"Content-ID: <a1>\r\nContent-Disposition: attachment"}},
      {"calendar non-ascii", "t", "", {}, CalendarPart{" reply ", "SUMMARY:Café\r\n"},
       {"multipart/alternative", "text/plain", "text/calendar"},
       {"method=REPLY\r\nContent-Transfer-Encoding: base64\r\n"}},
      {"calendar long line", "t", "", {}, CalendarPart{"", "X:" + std::string(1000, 'y')},
       {"multipart/alternative", "text/plain", "text/calendar"},
       {"charset=\"UTF-8\"\r\nContent-Transfer-Encoding: base64\r\n"}},
      {"empty named attachment", "t", "", {{"", "", "data", "", false}}, {},
       {"multipart/mixed", "text/plain", "application/octet-stream"},
       {"Content-Type: application/octet-stream; name=\"attachment\""}},
      {"non-ascii file name", "t", "", {{"résumé.pdf", "application/pdf", "x", "", false}}, {},
       {"multipart/mixed", "text/plain", "application/pdf"},
       {"name=\"=?utf-8?q?r=C3=A9sum=C3=A9=2Epdf?=\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e = Basic();
    e.TextBody = c.text;
    e.HTMLBody = c.html;
    e.Attachments = c.atts;
    e.Calendar = c.cal;
    std::string bytes = Build(e);
    for (const std::string& s : c.must_contain) EXPECT_NE(bytes.find(s), std::string::npos) << s << "\n" << bytes;
    std::vector<Leaf> leaves;
    std::string text = c.text;
    // A single-part body always ends with a line break.
    if (c.structure.size() == 1 && !text.ends_with('\n')) text += '\n';
    leaves.push_back({"text/plain", "", "", "", text});
    if (!c.html.empty()) leaves.push_back({"text/html", "", "", "", c.html});
    if (c.cal) leaves.push_back({"text/calendar", "", "", "", c.cal->Content});
    // Each attachment is expected with the disposition "attachment", even those marked Inline: no
    // case here has both an HTML body and a content id for an inline image, so none goes into a
    // related part.
    for (const Attachment& a : c.atts) {
      // Brackets are taken off and added again, so "a1" and "<a1>" lead to the same expectation
      // and an empty id stays empty instead of becoming "<>".
      std::string cid = headerSafe(mailheader::StripAngles(a.ContentID));
      leaves.push_back({a.MIMEType.empty() ? "application/octet-stream" : a.MIMEType,
                        a.Filename.empty() ? "attachment" : a.Filename, "attachment",
                        cid.empty() ? "" : "<" + cid + ">", a.Content});
    }
    // Line ends are normalised in bodies: compare by text.
    for (Leaf& l : leaves) {
      // Turns CRLF and lone CR into LF, as the builder is expected to treat both as line ends:
      // "plain\r\ntext\rmix\n" becomes "plain\ntext\nmix\n". CRLFtoLF would leave the lone CR in
      // place and the comparison would fail.
      if (l.type.starts_with("text/")) {
        std::string s;
        for (size_t i = 0; i < l.body.size(); ++i) {
          if (l.body[i] == '\r') {
            s += '\n';
            if (i + 1 < l.body.size() && l.body[i + 1] == '\n') ++i;
          } else {
            s += l.body[i];
          }
        }
        l.body = s;
      }
    }
    ExpectReadsBack(e, bytes, c.structure, leaves);
  }
}

// Three bytes give four characters, so 57 bytes fill exactly one line of 76. With 58 bytes there
// are 80 characters, split into 76 and 4. Zero bytes must give no line at all, so the delimiter
// directly follows the blank line after the part's headers.
TEST(BuildMessage, Base64WrapsAt76) {
  for (auto [size, lines] : {std::pair{57, 1}, {58, 2}, {0, 0}}) {
    Envelope e = Basic();
    e.Attachments = {{"f.bin", "application/octet-stream", std::string(size, 'a'), "", false}};
    std::string bytes = Build(e);
    // Matching the blank line as well finds the last header of the attachment; the next search
    // then locates that blank line, and adding 4 steps over it to the first body byte.
    size_t start = bytes.find("filename=\"f.bin\"\r\n\r\n");
    ASSERT_NE(start, std::string::npos);
    start = bytes.find("\r\n\r\n", start) + 4;
    std::string body = bytes.substr(start, bytes.find("--kestiva", start) - start);
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), lines) << size;
    if (lines > 0) {
      // Holds for both non-empty sizes, since the first line is full in each.
      EXPECT_EQ(body.find("\r\n"), 76u) << size;
    }
  }
}

// --- Headers: injection, folding, addresses, ids ---

TEST(BuildMessage, LineBreaksInHeaderValuesCannotAddHeaders) {
  // Puts CR, LF or CRLF into each kind of value that ends up in a header, of the message and of
  // its parts, followed by text that looks like another header.
  Envelope e = Basic();
  e.FromName = "Ann\r\nBcc: victim@example.net";
  e.From = "ann@example.com\nX-Injected: from";
  e.To = {"bob@example.org\r\nX-Injected: to"};
  e.Cc = {"Carol\r\n <carol@example.net>"};
  e.Subject = "Hi\r\nX-Injected: subject\r\n\r\nbody";
  e.MessageID = "id@x\r\nX-Injected: id";
  e.InReplyTo = "p@x\nX-Injected: irt";
  e.References = {"r@x\rX-Injected: ref"};
  e.Attachments = {{"a.txt\r\nX-Injected: name", "text/plain\r\nX-Injected: type", "x", "c@x\nX-Injected: cid",
                    false}};
  e.Calendar = CalendarPart{"REQUEST\r\nX-Injected: method", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"};
  std::string bytes = Build(e);
  // The text itself may survive inside a value, so only an occurrence at the start of a line
  // counts as a new header.
  EXPECT_EQ(bytes.find("\nX-Injected"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("\nBcc"), std::string::npos) << bytes;
  for (const char* who : {"python", "gmime"}) {
    Parsed p = std::string(who) == "python" ? ParseWithPython(bytes) : ParseWithGMime(bytes);
    std::vector<std::string> want = {"From",       "To",          "Cc",         "Subject",     "Date",
                                     "Message-ID", "In-Reply-To", "References", "MIME-Version"};
    // GMime files the top-level Content-Type under the body part.
    if (std::string(who) == "python") want.push_back("Content-Type");
    // Comparing the whole ordered list also catches an added, lost or repeated header whose name
    // the searches above do not cover.
    EXPECT_EQ(p.headers, want) << who;
    // A run of line breaks turns into one blank, so the CRLF CRLF before "body" leaves a single
    // blank and does not end the header block.
    EXPECT_EQ(p.subject, "Hi X-Injected: subject body") << who;
    ASSERT_EQ(p.cc.size(), 1u) << who;
    EXPECT_EQ(p.cc[0], (std::pair<std::string, std::string>{"Carol", "carol@example.net"})) << who;
  }
}

// Every line of the message holds at most 998 octets before its CRLF.
void ExpectLinesWithin998(const std::string& bytes) {
  // Measures the distance between CRLF pairs over headers and body alike. A last line without CRLF
  // is measured up to the end of the data.
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    EXPECT_LE(end - start, 998u) << bytes.substr(start, 60);
    start = end + 2;
  }
}

// No fold of an address, MIME or id field falls inside a quoted string or
// an angle-bracketed address.
void ExpectFoldsBetweenTokens(const std::string& bytes) {
  // Subject is not listed because it is free text, without quoted strings or bracketed addresses
  // to protect.
  static const std::vector<std::string> kStructured = {"From:", "To:", "Cc:", "References:", "Content-Type:",
                                                       "Content-Disposition:"};
  // The quote and bracket state carries over from one line to the next within a field. Whatever is
  // still open when a continuation line begins was cut by the fold.
  bool in_field = false, quoted = false, angle = false;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (in_field && continuation) {
      EXPECT_FALSE(quoted || angle) << "folded inside a token before: " << line.substr(0, 60);
    } else {
      // A line that is no continuation starts afresh, and the state is cleared so that one field
      // cannot affect the next. The scan covers the whole message, so headers of the parts are
      // checked too; an empty line switches it off until a listed field begins.
      in_field = std::any_of(kStructured.begin(), kStructured.end(), [&](const std::string& f) {
        return line.starts_with(f);
      });
      quoted = angle = false;
    }
    if (in_field) {
      for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
          // Skips the character after a backslash, so the escaped quote in \" does not end the
          // string.
          if (c == '\\') ++i;
          if (c == '"') quoted = false;
        } else if (angle) {
          // Quotes are ignored until the closing bracket, so <"john doe"@example.org> counts as
          // one token.
          angle = c != '>';
        } else {
          quoted = c == '"';
          angle = c == '<';
        }
      }
    }
    start = end + 2;
  }
}

TEST(BuildMessage, LongHeaderLinesAreFolded) {
  Envelope e = Basic();
  std::vector<std::string> ids;
  // Sixty ids of 32 or 33 octets come to about 2,000 with the blanks between them, so References
  // needs more than one fold.
  for (int i = 0; i < 60; ++i) ids.push_back("<" + std::to_string(i) + ".thread-part@mail.example.com>");
  e.References = ids;
  for (int i = 0; i < 50; ++i) e.To.push_back("Person " + std::to_string(i) + " <p" + std::to_string(i) + "@example.org>");
  // A run of 2,000 letters has no blank to fold at, yet the subject must stay within the line
  // limit and read back unchanged from both parsers.
  std::string word(2000, 'w');
  e.Subject = "start " + word + " end";
  std::string bytes = Build(e);
  ExpectLinesWithin998(bytes);
  ExpectFoldsBetweenTokens(bytes);
  for (const char* who : {"python", "gmime"}) {
    Parsed p = std::string(who) == "python" ? ParseWithPython(bytes) : ParseWithGMime(bytes);
    EXPECT_EQ(p.references, ids) << who;
    // Fifty added recipients plus the one from Basic().
    EXPECT_EQ(p.to.size(), 51u) << who;
    EXPECT_EQ(p.subject, e.Subject) << who;
  }
  // Short lines keep their exact unfolded form.
  EXPECT_NE(bytes.find("\r\nMessage-ID: <fixed@example.com>\r\n"), std::string::npos);
}

TEST(BuildMessage, TokensTooLongForALineAreWrittenSoTheyFold) {
  Envelope e = Basic();
  e.TextBody = "See attached.";
  // A display name of 1,200 octets: as a quoted string it could not fold.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "Committee " + std::to_string(i) + " ";
  // The loop leaves a blank at the end, which would not come back from a parser as part of the
  // name.
  long_name = std::string(TrimSpace(long_name));
  e.To = {long_name + " <board@example.org>", "Bob <bob@example.org>"};
  // An id that no line can hold is left out of References and In-Reply-To;
  // a given Message-ID of that size is replaced by a generated one.
  std::string huge_id = std::string(1500, 'i') + "@example.org";
  e.References = {"<root@example.org>", "<" + huge_id + ">", "<parent@example.org>"};
  e.InReplyTo = huge_id;
  e.MessageID = huge_id;
  std::string ascii_name = std::string(1200, 'n') + ".pdf";
  std::string utf8_name;
  // Each ü takes two bytes in UTF-8, so this is 600 bytes before any encoding; written as =C3=BC
  // they need 1,800 characters, more than one line can hold.
  for (int i = 0; i < 300; ++i) utf8_name += "ü";
  utf8_name += " report.txt";
  e.Attachments = {
      // Parameters in the given type are no part of it.
      {ascii_name, "application/pdf; name=\"evil.exe\"", "%PDF", "", false},
      {utf8_name, " text/plain ", "text", "", false},
      {"x.bin", "not a type", "bin", "", false},
      {"y.bin", "image/png\r\nX-Injected: 1", "png", "", false},
  };
  auto built = BuildMessage(e, Fixed());
  ASSERT_OK(built);
  const std::string& bytes = built->Bytes;
  ExpectLinesWithin998(bytes);
  ExpectFoldsBetweenTokens(bytes);
  // The generated id is made of the seconds, 24 hex digits of random bytes, the word kestiva and
  // the domain of From. The 01 bytes show that the id takes its random bytes before the first
  // boundary does.
  EXPECT_EQ(built->MessageID, "1709647629.010101010101010101010101.kestiva@example.com");
  EXPECT_EQ(bytes.find("iiiiiiii"), std::string::npos);
  EXPECT_NE(bytes.find("\r\nReferences: <root@example.org> <parent@example.org>\r\n"), std::string::npos);
  // With its only id dropped, the header must be absent, not present and empty.
  EXPECT_EQ(bytes.find("In-Reply-To:"), std::string::npos);
  EXPECT_EQ(bytes.find("evil.exe"), std::string::npos);

  // The expected types show how the given ones are treated: blanks around a type are removed,
  // parameters are cut off, and text that does not form a type, including one with a line break in
  // it, falls back to application/octet-stream.
  ExpectReadsBack(e, bytes, {"multipart/mixed", "text/plain", "application/pdf", "text/plain",
                             "application/octet-stream", "application/octet-stream"},
                  {{"text/plain", "", "", "", e.TextBody},
                   {"application/pdf", ascii_name, "attachment", "", "%PDF"},
                   {"text/plain", utf8_name, "attachment", "", "text"},
                   {"application/octet-stream", "x.bin", "attachment", "", "bin"},
                   {"application/octet-stream", "y.bin", "attachment", "", "png"}});
  // The exact long display name is compared through GMime only, because Python keeps blanks
  // between adjacent encoded words in a name.
  Parsed g = ParseWithGMime(bytes);
  EXPECT_EQ(g.to, (std::vector<std::pair<std::string, std::string>>{{long_name, "board@example.org"},
                                                                     {"Bob", "bob@example.org"}}));
  EXPECT_EQ(g.references, (std::vector<std::string>{"<root@example.org>", "<parent@example.org>"}));

  // The type's own name parameter reads back whole too.
  static bool init = [] {
    g_mime_init();
    return true;
  }();
  (void)init;
  // Parses once more because the summary keeps one file name per part, and GMime takes that from
  // Content-Disposition first; a damaged name parameter in Content-Type would go unnoticed there.
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_NE(m, nullptr);
  GMimeMultipart* mixed = GMIME_MULTIPART(g_mime_message_get_mime_part(m));
  std::vector<std::string> names;
  // Part 0 is the text body, so the attachments start at 1.
  for (int i = 1; i < g_mime_multipart_get_count(mixed); ++i) {
    const char* n = g_mime_content_type_get_parameter(
        g_mime_object_get_content_type(g_mime_multipart_get_part(mixed, i)), "name");
    // A missing parameter comes back as null, which must not reach the string constructor; the
    // placeholder makes the mismatch readable.
    names.push_back(n ? n : "<none>");
  }
  EXPECT_EQ(names, (std::vector<std::string>{ascii_name, utf8_name, "x.bin", "y.bin"}));
  g_object_unref(m);
  g_object_unref(parser);
  g_object_unref(stream);

  // The last resort for an address no line can hold: cut, and every line,
  // the continuations too, still within the limit.
  Envelope huge = Basic();
  // Only the line lengths are checked here, since a cut address cannot read back as it was given.
  huge.To = {std::string(2500, 'a') + "@example.org", "bob@example.org"};
  ExpectLinesWithin998(Build(huge));
}

TEST(BuildMessage, AddressFormatting) {
  // The header field is the exact text after "To: ", while name and addr are what Python must read
  // from it. An empty addr marks an entry that is no usable address, for which only the written
  // form is checked.
  struct Case {
    std::string entry, header, name, addr;
  } cases[] = {
      {"bob@example.org", "<bob@example.org>", "", "bob@example.org"},
      {"  Bob Smith  <bob@example.org> ", "\"Bob Smith\" <bob@example.org>", "Bob Smith", "bob@example.org"},
      {"\"Smith, Bob\" <bob@example.org>", "\"Smith, Bob\" <bob@example.org>", "Smith, Bob", "bob@example.org"},
      {"José <jose@example.org>", "=?utf-8?q?Jos=C3=A9?= <jose@example.org>", "José", "jose@example.org"},
      {"\"Müller, Jörg\" <j@example.org>", "=?utf-8?b?TcO8bGxlciwgSsO2cmc=?= <j@example.org>", "Müller, Jörg",
       "j@example.org"},
      {"=?utf-8?q?J=C3=B6rg?= <j@example.org>", "=?utf-8?q?J=C3=B6rg?= <j@example.org>", "Jörg", "j@example.org"},
      // Any character set the header decoder knows, not only UTF-8 and Latin-1.
      {"=?windows-1252?Q?Ren=E9_M=FCller?= <r@example.org>", "=?utf-8?q?Ren=C3=A9_M=C3=BCller?= <r@example.org>",
       "René Müller", "r@example.org"},
      {"\"john doe\"@example.org", "<\"john doe\"@example.org>", "", "\"john doe\"@example.org"},
      {"not an address", "<\"not an address\"@>", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Envelope e = Basic();
    // The second entry is blank and must leave no trace: the search below requires CRLF right
    // after the first address, so even a trailing comma would fail.
    e.To = {c.entry, "   "};
    std::string bytes = Build(e);
    EXPECT_NE(bytes.find("\r\nTo: " + c.header + "\r\n"), std::string::npos) << bytes.substr(0, 200);
    if (c.addr.empty()) continue;
    Parsed p = ParseWithPython(bytes);
    ASSERT_EQ(p.to.size(), 1u);
    EXPECT_EQ(p.to[0], (std::pair{c.name, c.addr}));
  }
}

TEST(BuildMessage, LongDisplayNameBecomesSeveralEncodedWords) {
  Envelope e = Basic();
  e.FromName = "Ångström " + std::string(40, 'a') + " ünïcödé " + std::string(40, 'b');
  std::string bytes = Build(e);
  // From is the first header and To follows it, so this cuts out the complete From field with its
  // folds.
  std::string from = bytes.substr(0, bytes.find("\r\nTo:"));
  // Walks from one encoded word to the next and checks that each, delimiters included, keeps to
  // the 75 characters RFC 2047 allows. Continuing at p + 2 steps over the closing "?=" of the word
  // just measured.
  for (size_t p = from.find("=?"); p != std::string::npos; p = from.find("=?", p + 2)) {
    // The opening =?utf-8?q? is 10 characters long. Searching any earlier could take its last "?"
    // and the "=" of a first escape such as =C3 for the end of the word.
    size_t end = from.find("?=", p + 10);
    EXPECT_LE(end + 2 - p, 75u);
    p = end;
  }
  EXPECT_EQ(ParseWithGMime(bytes).from[0].first, e.FromName);
  // Python's address parser keeps the blank between adjacent encoded words
  // of a display name, against RFC 2047; compare the rest.
  auto no_blanks = [](std::string s) {
    std::erase(s, ' ');
    return s;
  };
  EXPECT_EQ(no_blanks(ParseWithPython(bytes).from[0].first), no_blanks(e.FromName));
}

TEST(BuildMessage, MessageIDs) {
  Envelope e = Basic();
  // Blanks and brackets come off for the returned id, and the header gets exactly one pair of
  // brackets, so the caller can store the returned value without trimming it.
  e.MessageID = "  <given@example.com> ";
  auto r = BuildMessage(e, Fixed());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MessageID, "given@example.com");
  EXPECT_NE(r->Bytes.find("\r\nMessage-ID: <given@example.com>\r\n"), std::string::npos);

  e.MessageID = "";
  r = BuildMessage(e, Fixed());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MessageID, "1709647629.010101010101010101010101.kestiva@example.com");

  // Without an @ in From there is no domain to use, and the id falls back to kestiva.local.
  e.From = "ann";
  r = BuildMessage(e, Fixed());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MessageID, "1709647629.010101010101010101010101.kestiva@kestiva.local");

  // A failing random source falls back to time for ids and boundaries.
  BuildOptions broken = Fixed();
  // When the source reports failure, the fixed time in nanoseconds takes the place of the seconds
  // and random digits: 1709647629 seconds become 1709647629000000000.
  broken.Random = [](std::span<unsigned char>) { return false; };
  // An attachment forces a multipart, without which there would be no boundary to look at.
  e.Attachments = {{"a", "", "x", "", false}};
  r = BuildMessage(e, broken);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MessageID, "1709647629000000000.kestiva@kestiva.local");
  EXPECT_NE(r->Bytes.find("boundary=\"kestiva-mp-1709647629000000000\""), std::string::npos);

  // Production defaults: random ids that differ between builds.
  e.From = "ann@example.com";
  // Uses the default options with the real clock and random source, so only the difference between
  // the ids and their ending can be checked.
  auto a = BuildMessage(e), b = BuildMessage(e);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->MessageID, b->MessageID);
  EXPECT_TRUE(a->MessageID.ends_with(".kestiva@example.com"));
}

TEST(BuildMessage, InputErrorsAndOmittedHeaders) {
  Envelope e = Basic();
  e.From = "";
  EXPECT_TRUE(Is(BuildMessage(e).error(), ErrEmptyFrom));
  e = Basic();
  e.To.clear();
  // Basic() sets no Cc, so clearing To leaves both lists empty, the one recipient error the
  // builder reports.
  EXPECT_EQ(BuildMessage(e).error().Message(), "smtp/envelope: no To or Cc recipients");

  e.To = {" ", ""};  // present but blank: accepted, header left out
  e.Subject = "";
  std::string bytes = Build(e);
  EXPECT_EQ(bytes.find("\r\nTo:"), std::string::npos);
  // Unlike To, an empty Subject is still written, with the blank after its colon.
  EXPECT_NE(bytes.find("\r\nSubject: \r\n"), std::string::npos);
}

TEST(QuotedPrintable, LinesStayWithin76) {
  Envelope e = Basic();
  // The final é forces quoted-printable, as short ASCII lines alone would go out as 7bit. The 200
  // equals signs grow to 600 characters of =3D and need soft breaks, and the second line ends in a
  // blank and a tab.
  e.TextBody = std::string(200, '=') + "\n" + std::string(100, 'a') + " \t\n" + "é";
  std::string bytes = Build(e);
  std::string body = bytes.substr(bytes.find("\r\n\r\n") + 4);
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\r\n", start);
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
  // A tab at the end of a line must be written as =09, while the blank before it may stay. Eleven
  // letters are enough for the search, since the soft break may fall anywhere earlier in the run
  // of 100.
  EXPECT_NE(body.find(std::string(11, 'a') + " =09\r\n"), std::string::npos);
  // The text ends without a line break and a single-part body gets one, hence the added "\n". The
  // equality also shows that the trailing blank and tab survive decoding.
  EXPECT_EQ(CRLFtoLF(ParseWithPython(bytes).leaves.at(0).body), e.TextBody + "\n");
}

}  // namespace
}  // namespace kestiva::smtp
