#include "core/imap/parser.h"

#include <gtest/gtest.h>

#include "core/imap/envelope.h"
#include "core/imap/fetch_item.h"
#include "core/imap/internal.h"
#include "core/imap/quote.h"
#include "core/imap/seqset.h"

namespace kestiva::imap {
namespace {

Response MustParse(std::string_view in) {
  Response r;
  size_t used = 0, need = 0;
  std::string err;
  EXPECT_EQ(ParseResponse(in, {}, &r, &used, &need, &err), ParseStatus::kOk) << in << " " << err;
  EXPECT_EQ(used, in.size()) << in;
  return r;
}

// Real server output (Dovecot captures) and the forms other servers send.
TEST(ParserTest, ServerOutputTable) {
  struct Case {
    std::string in;
    std::function<void(const Response&)> check;
  };
  const Case cases[] = {
      {"* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.status, "OK");
         EXPECT_EQ(r.code, "CAPABILITY");
         EXPECT_EQ(r.code_args.size(), 8u);
         EXPECT_EQ(r.text, "Dovecot ready.");
       }},
      {"* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.\r\n",
       [](const Response& r) {
         ASSERT_EQ(r.code_args.size(), 1u);
         EXPECT_EQ(r.code_args[0].list.size(), 6u);
         EXPECT_EQ(r.code_args[0].list[5].value, "\\*");
       }},
      {"K7 OK [COPYUID 1700000000 4 9] Move completed (0.003 + 0.000 secs).\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::kTagged);
         EXPECT_EQ(r.tag, "K7");
         EXPECT_EQ(r.code, "COPYUID");
         EXPECT_EQ(r.code_args[2].value, "9");
       }},
      {"K3 NO [ALREADYEXISTS] Mailbox already exists\r\n",
       [](const Response& r) { EXPECT_EQ(r.code, "ALREADYEXISTS"); }},
      {"* 23 EXISTS\r\n", [](const Response& r) {
         EXPECT_TRUE(r.has_number);
         EXPECT_EQ(r.number, 23u);
         EXPECT_EQ(r.name, "EXISTS");
       }},
      {"* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n", [](const Response& r) {
         EXPECT_EQ(r.name, "LIST");
         EXPECT_EQ(r.args[2].value, "Sent");
       }},
      // A mailbox name sent as a literal.
      {"* LIST (\\HasNoChildren) \"/\" {12}\r\nQuo\"te Box\r\n\r\n", [](const Response& r) {
         ASSERT_EQ(r.args.size(), 3u);
         EXPECT_EQ(r.args[2].type, ArgType::kLiteral);
         EXPECT_EQ(r.args[2].value, "Quo\"te Box\r\n");
       }},
      {"* SEARCH 2 84 882 (MODSEQ 917162500)\r\n", [](const Response& r) { EXPECT_EQ(r.args.size(), 4u); }},
      {"* SEARCH\r\n", [](const Response& r) { EXPECT_TRUE(r.args.empty()); }},
      {"+ idling\r\n", [](const Response& r) {
         EXPECT_EQ(r.kind, ResponseKind::kContinuation);
         EXPECT_EQ(r.text, "idling");
       }},
      {"+\r\n", [](const Response& r) { EXPECT_EQ(r.kind, ResponseKind::kContinuation); }},
      // Envelope with a literal subject, 8-bit header bytes and NIL fields.
      {"* 1 FETCH (UID 4 FLAGS (\\Seen $Junk) ENVELOPE (\"Tue, 1 Jul 2003 10:52:37 +0200\" {9}\r\nCaf\xC3\xA9 \xE2\x9C\x93"
       " ((\"J\\\"o\" NIL \"j\" \"ex.org\")) NIL NIL ((NIL NIL \"a\" \"b.c\")) NIL NIL \"<p@x>\" \"<m@x>\")"
       " BODY[HEADER.FIELDS (REFERENCES)] {19}\r\nReferences: <a@b>\r\n BODY[TEXT]<0> NIL)\r\n",
       [](const Response& r) {
         auto it = ParseFetchItem(r);
         ASSERT_TRUE(it) << it.error().Message();
         EXPECT_EQ(it->uid, 4u);
         EXPECT_TRUE(it->HasFlag("\\SEEN"));
         EXPECT_EQ(it->envelope->subject, "Caf\xC3\xA9 \xE2\x9C\x93");
         EXPECT_EQ(it->envelope->from[0].name, "J\"o");
         EXPECT_EQ(*it->Section("HEADER.FIELDS"), "References: <a@b>\r\n");
         EXPECT_EQ(*it->Section("TEXT"), "");
         FetchedMessage m = buildFetchedMessage(*it);
         EXPECT_EQ(m.MessageID, "m@x");
         EXPECT_EQ(m.InReplyTo, "p@x");
         EXPECT_EQ(m.FromEmail, "j@ex.org");
         EXPECT_EQ(m.Date, "2003-07-01T10:52:37+02:00");
         EXPECT_EQ(m.To, std::vector<std::string>{"a@b.c"});
       }},
      // Extended BODYSTRUCTURE of a multipart/mixed with an attachment and an
      // inline image with a Content-ID, as Dovecot sends it.
      {"* 2 FETCH (UID 9 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" BODYSTRUCTURE ((\"text\" \"plain\" "
       "(\"charset\" \"iso-8859-1\") NIL NIL \"quoted-printable\" 120 4 NIL NIL NIL NIL)(\"image\" \"png\" NIL "
       "\"<img1@x>\" NIL \"base64\" 800 NIL (\"inline\" NIL) NIL NIL)(\"application\" \"pdf\" (\"name\" \"a.pdf\") "
       "NIL NIL \"base64\" 5000 NIL (\"attachment\" (\"filename\" \"report.pdf\")) NIL NIL) \"mixed\" "
       "(\"boundary\" \"b1\") NIL NIL NIL))\r\n",
       [](const Response& r) {
         auto it = ParseFetchItem(r);
         ASSERT_TRUE(it) << it.error().Message();
         FetchedMessage m = buildFetchedMessage(*it);
         EXPECT_EQ(m.InternalDate, "1996-07-17T09:44:25Z");
         ASSERT_TRUE(m.Attachments);
         ASSERT_EQ(m.Attachments->size(), 2u);
         EXPECT_EQ((*m.Attachments)[0].ContentID, "img1@x");
         EXPECT_EQ((*m.Attachments)[0].Filename, "");
         EXPECT_EQ((*m.Attachments)[0].PartNum, "2");
         EXPECT_EQ((*m.Attachments)[1].Filename, "report.pdf");
         EXPECT_EQ((*m.Attachments)[1].Encoding, "base64");
         auto tp = findTextPart(&*it->body_structure);
         ASSERT_TRUE(tp);
         EXPECT_EQ(formatPartPath(tp->path), "1");
         EXPECT_EQ(tp->charset, "iso-8859-1");
       }},
      // Bare LF line ends are tolerated.
      {"* 3 EXPUNGE\n", [](const Response& r) { EXPECT_EQ(r.name, "EXPUNGE"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    c.check(MustParse(c.in));
  }
}

TEST(ParserTest, IncompleteInputAsksForMore) {
  const std::string full = "* 1 FETCH (BODY[] {10}\r\n0123456789)\r\n";
  for (size_t cut = 0; cut < full.size(); cut++) {
    Response r;
    size_t used = 0, need = 0;
    std::string err;
    ASSERT_EQ(ParseResponse(std::string_view(full).substr(0, cut), {}, &r, &used, &need, &err),
              ParseStatus::kNeedMore)
        << cut;
    // Inside the literal the parser names the length it needs.
    if (cut >= 24 && cut < 34) {
      EXPECT_EQ(need, 34u) << cut;
    }
  }
}

TEST(ParserTest, RejectsBrokenAndOversizedInput) {
  const std::string bad[] = {
      "* 1 FETCH (UID 1))\r\n",       // unbalanced
      "K1 FOO bar\r\n",               // tagged without status
      "* LIST (\\A \"/\" x\r\n",      // line ends inside a list
      "* 1 FETCH (BODY[] {99999999999})\r\n",
  };
  ParserLimits limits;
  limits.max_literal_bytes = 1 << 20;
  for (const auto& in : bad) {
    Response r;
    size_t used = 0, need = 0;
    std::string err;
    EXPECT_EQ(ParseResponse(in, limits, &r, &used, &need, &err), ParseStatus::kError) << in;
  }
  limits.max_line_bytes = 100;
  Response r;
  size_t used = 0, need = 0;
  std::string err;
  EXPECT_EQ(ParseResponse("* OK " + std::string(200, 'x'), limits, &r, &used, &need, &err), ParseStatus::kError);
}

// A hostile server's answer of short atoms would cost dozens of times its
// size in parsed structure: only FETCH data and the number lists that grow
// with the mailbox may have long lines, and no response may hold more than
// max_elements arguments.
TEST(ParserTest, LongLinesOnlyWhereTheMailboxNeedsThemAndElementsAreBounded) {
  const size_t over_short = (256u << 10) + 16;
  auto atoms = [](size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; i++) out += " a";
    return out;
  };
  const std::string literal_name(over_short, 'm');
  struct Case {
    const char* name;
    std::string in;
    std::string want_error;  // empty: parses
  } cases[] = {
      {"LIST of short atoms", "* LIST (\\X) \"/\" x" + atoms(over_short / 2) + "\r\n", "response line too long"},
      {"status text", "* OK " + std::string(over_short, 't') + "\r\n", "response line too long"},
      {"tagged status", "K1 OK " + std::string(over_short, 't') + "\r\n", "response line too long"},
      {"continuation", "+ " + std::string(over_short, 't') + "\r\n", "response line too long"},
      {"FLAGS", "* FLAGS (" + atoms(over_short / 2) + ")\r\n", "response line too long"},
      {"LIST with a long name in a literal", "* LIST () \"/\" {" + std::to_string(literal_name.size()) + "}\r\n" +
                                                 literal_name + "\r\n",
       ""},
      {"FETCH", "* 7 FETCH (FLAGS (" + atoms(over_short / 2) + "))\r\n", ""},
      {"SEARCH", "* SEARCH" + atoms(over_short / 2) + "\r\n", ""},
      {"ESEARCH", "* ESEARCH (TAG \"K1\") UID ALL " + std::string(over_short, '1') + "\r\n", ""},
      {"VANISHED", "* VANISHED (EARLIER) " + std::string(over_short, '1') + "\r\n", ""},
      {"FETCH of too many atoms", "* 7 FETCH (X (" + atoms((1u << 20) + 1) + "))\r\n",
       "too many elements in one response"},
      {"SEARCH of too many numbers", "* SEARCH" + atoms((1u << 20) + 1) + "\r\n", "too many elements in one response"},
  };
  for (const Case& c : cases) {
    Response r;
    size_t used = 0, need = 0;
    std::string err;
    ParseStatus st = ParseResponse(c.in, {}, &r, &used, &need, &err);
    if (c.want_error.empty()) {
      EXPECT_EQ(st, ParseStatus::kOk) << c.name << ": " << err;
      EXPECT_EQ(used, c.in.size()) << c.name;
    } else {
      EXPECT_EQ(st, ParseStatus::kError) << c.name;
      EXPECT_EQ(err, c.want_error) << c.name;
    }
    // The framer holds the same line limits, so a long short-class line is
    // refused before it is all buffered.
    ResponseFramer f;
    size_t length = 0;
    std::string ferr;
    FrameStatus fs = f.Scan(std::string_view(c.in).substr(0, over_short + 64), {}, &length, &ferr);
    if (c.want_error == "response line too long") {
      EXPECT_EQ(fs, FrameStatus::kError) << c.name;
      EXPECT_EQ(ferr, "response line too long") << c.name;
    } else {
      EXPECT_NE(fs, FrameStatus::kError) << c.name << ": " << ferr;
    }
  }
}

// Feeds `in` to a framer `chunk` bytes at a time, as reads would deliver it,
// and returns the first answer that is not kNeedMore (kNeedMore when the
// input runs out first).
FrameStatus FrameInChunks(ResponseFramer& f, std::string_view in, size_t chunk, const ParserLimits& limits,
                          size_t* length, std::string* err) {
  for (size_t have = std::min(chunk, in.size());; have = std::min(have + chunk, in.size())) {
    FrameStatus st = f.Scan(in.substr(0, have), limits, length, err);
    if (st != FrameStatus::kNeedMore || have == in.size()) return st;
  }
}

TEST(FramerTest, FindsTheEndOfEachResponse) {
  struct Case {
    std::string in;
    FrameStatus want;
    size_t length;  // for kComplete
  } cases[] = {
      {"* 3 EXISTS\r\n", FrameStatus::kComplete, 12},
      {"* 3 EXISTS\n* 4 EXISTS\r\n", FrameStatus::kComplete, 11},  // bare LF; the next response stays
      {"* 1 FETCH (BODY[] {5}\r\na\r\n\nb)\r\n", FrameStatus::kFirstLineLiteral, 0},
      {"* 1 FETCH (BODY[] {0}\r\n)\r\n", FrameStatus::kFirstLineLiteral, 0},
      {"* OK ready {5}\r\n", FrameStatus::kFirstLineLiteral, 0},  // only the parser can tell
      {"* 1 FETCH (UID 1\r\n", FrameStatus::kComplete, 18},
      {"* 1 FETCH (UID 1", FrameStatus::kNeedMore, 0},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, c.in.size()}) {
      ResponseFramer f;
      size_t length = 0;
      std::string err;
      EXPECT_EQ(FrameInChunks(f, c.in, chunk, {}, &length, &err), c.want) << c.in << " by " << chunk;
      if (c.want == FrameStatus::kComplete) {
        EXPECT_EQ(length, c.length) << c.in << " by " << chunk;
      }
    }
  }
  // After a literal the framer goes on to the line that closes the response.
  const std::string two = "* 1 FETCH (BODY[1] {3}\r\n\n\n\n BODY[2] {2+}\r\n}\n)\r\n* 2 EXISTS\r\n";
  ResponseFramer f;
  size_t length = 0;
  std::string err;
  ASSERT_EQ(f.Scan(two, {}, &length, &err), FrameStatus::kFirstLineLiteral);
  ASSERT_EQ(f.Scan(two, {}, &length, &err), FrameStatus::kComplete);
  EXPECT_EQ(length, two.size() - std::string("* 2 EXISTS\r\n").size());
  Response r;
  size_t used = 0, need = 0;
  ASSERT_EQ(ParseResponse(std::string_view(two).substr(0, length), {}, &r, &used, &need, &err), ParseStatus::kOk);
  EXPECT_EQ(used, length);
}

// A hostile server's long line arrives in small reads: each byte is searched
// once, not once per read, and the line limit still ends it.
TEST(FramerTest, LongLineIsSearchedOnce) {
  ParserLimits limits;
  limits.max_line_bytes = 4u << 20;
  std::string line = "* 1 FETCH (" + std::string(limits.max_line_bytes, 'x');
  ResponseFramer f;
  size_t length = 0;
  std::string err;
  EXPECT_EQ(FrameInChunks(f, line, 4096, limits, &length, &err), FrameStatus::kError);
  EXPECT_EQ(err, "response line too long");
  EXPECT_LE(f.examined(), line.size());
  EXPECT_EQ(f.need(), line.size() + 1);
}

// Many literals in one response: their bytes are skipped, not searched, and
// the response is complete only at its last line.
TEST(FramerTest, LiteralsAreSkippedAndCountTowardsTheResponseLimit) {
  std::string chunk(64u << 10, '\n');  // line ends inside literals must not end anything
  std::string in = "* 1 FETCH (UID 1";
  for (int i = 0; i < 1000; i++) in += " BODY[" + std::to_string(i) + "] {65536}\r\n" + chunk;
  in += ")\r\n";
  ResponseFramer f;
  size_t length = 0;
  std::string err;
  ASSERT_EQ(FrameInChunks(f, in, 65536, {}, &length, &err), FrameStatus::kFirstLineLiteral);
  ASSERT_EQ(FrameInChunks(f, in, 65536, {}, &length, &err), FrameStatus::kComplete) << err;
  EXPECT_EQ(length, in.size());
  EXPECT_EQ(f.examined(), in.size() - 1000 * chunk.size());

  // The same response under a smaller whole-response bound, for the framer
  // and for the parser alike.
  ParserLimits limits;
  limits.max_response_bytes = 10u << 20;
  f.Reset();
  EXPECT_EQ(FrameInChunks(f, in, 65536, limits, &length, &err), FrameStatus::kFirstLineLiteral);
  EXPECT_EQ(FrameInChunks(f, in, 65536, limits, &length, &err), FrameStatus::kError);
  EXPECT_EQ(err, "response too large");
  Response r;
  size_t used = 0, need = 0;
  EXPECT_EQ(ParseResponse(in, limits, &r, &used, &need, &err), ParseStatus::kError);
  EXPECT_EQ(err, "response too large");
  // A single literal over the bound is refused as soon as it is announced.
  f.Reset();
  EXPECT_EQ(f.Scan("* 1 FETCH (BODY[] {10485761}\r\n", limits, &length, &err), FrameStatus::kError);
  EXPECT_EQ(err, "response too large");
}

TEST(ParserTest, UnparseableBodyStructureIsASemanticError) {
  Response r = MustParse("* 1 FETCH (UID 5 BODYSTRUCTURE (\"text\"))\r\n");
  EXPECT_FALSE(ParseFetchItem(r));
}

// A list nested past the limit is read past and left empty: parentheses in
// its strings and literals do not count, the items after it are intact, and
// a structure that deep keeps the parts above the cut.
TEST(ParserTest, ListsNestedTooDeeplyAreSkippedInStep) {
  ParserLimits limits;
  limits.max_depth = 2;
  struct Case {
    const char* name;
    std::string deep;  // one level past the limit
  } cases[] = {
      {"plain", "(((x)))"},
      {"parentheses in a quoted string", "((\"a)\\\"(\" y))"},
      {"parentheses in a literal", "(({3}\r\n))) z))"},
      {"binary literal", "(~{2}\r\n(()"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string in = "* 1 FETCH (X (A " + tc.deep + " B) UID 9)\r\n";
    Response r;
    size_t used = 0, need = 0;
    std::string err;
    ASSERT_EQ(ParseResponse(in, limits, &r, &used, &need, &err), ParseStatus::kOk) << err;
    EXPECT_EQ(used, in.size());
    const auto& items = r.args[0].list;
    ASSERT_EQ(items.size(), 4u);
    const Arg& mid = items[1].list[1];
    EXPECT_EQ(mid.type, ArgType::kList);
    EXPECT_TRUE(mid.truncated);
    EXPECT_TRUE(mid.list.empty());
    EXPECT_EQ(items[1].list[2].value, "B");
    EXPECT_EQ(items[3].value, "9");
  }
  // Cut short anywhere inside the skipped list, it asks for more.
  std::string full = "* 1 FETCH (X (A (({3}\r\nabc)) B))\r\n";
  for (size_t cut = 14; cut < full.size(); cut++) {
    Response r;
    size_t used = 0, need = 0;
    std::string err;
    EXPECT_EQ(ParseResponse(std::string_view(full).substr(0, cut), limits, &r, &used, &need, &err),
              ParseStatus::kNeedMore)
        << cut;
  }

  // A structure nested deeper than is read keeps its first text part.
  std::string bs = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1)";
  for (int i = 0; i < 60; i++) bs = "(" + bs + " \"mixed\")";
  bs = "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1) " + bs + " \"mixed\")";
  Response deep = MustParse("* 1 FETCH (UID 5 BODYSTRUCTURE " + bs + ")\r\n");
  auto item = ParseFetchItem(deep);
  ASSERT_TRUE(item) << item.error().Message();
  ASSERT_TRUE(item->body_structure);
  auto part = findTextPart(&*item->body_structure);
  ASSERT_TRUE(part);
  EXPECT_EQ(formatPartPath(part->path), "1");
}

TEST(QuoteTest, OutsideValuesNeverSpliceRaw) {
  struct Case {
    std::string value;
    bool literal;
  };
  const Case cases[] = {
      {"plain id@x", false}, {"a\"b", true}, {"line\r\nA2 DELETE INBOX", true}, {"caf\xC3\xA9", true}, {"back\\slash", true},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.Raw("SEARCH HEADER Message-ID ").String(c.value);
    EXPECT_FALSE(cmd.error());
    auto segs = cmd.Segments(false);
    EXPECT_EQ(segs.size() > 1, c.literal) << c.value;
    // No value ever ends a command line early.
    EXPECT_EQ(segs.front().text.find("\r\nA2"), std::string::npos);
  }
  Command nul;
  nul.String(std::string("a\0b", 3));
  EXPECT_TRUE(Is(nul.error(), ErrNulInValue));
  Command inbox;
  inbox.Mailbox("inbox").Sp().Mailbox("");
  EXPECT_EQ(inbox.Segments(false)[0].text, "INBOX \"\"\r\n");
}

TEST(SeqSetTest, CompactAndBack) {
  EXPECT_EQ(FormatSeqSet({5, 1, 2, 3, 3}), "1:3,5");
  EXPECT_EQ(FormatSeqSet({}), "");
  EXPECT_EQ(FormatRange(7, 0), "7:*");
  EXPECT_EQ(ParseSeqSet("304,319:320"), (std::vector<uint32_t>{304, 319, 320}));
  EXPECT_TRUE(ParseSeqSet("1:*").empty());
  EXPECT_TRUE(ParseSeqSet("1:4000000000", 1000).empty());
}

}  // namespace
}  // namespace kestiva::imap
