// Splitting and lifting parts out of outgoing messages, header insertion
// and blind-copy recipients. GMime reads the rebuilt messages as a second,
// independent parser.
#include "core/mailprovider/graph/mime.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"

namespace kestiva::mailprovider::graph {
namespace {

// The string ends with the blank line, so a test appends its body directly after it. The same
// constant opens the expected output in the tests that compare raw, which holds splitAttachments
// to returning the top-level header byte for byte.
const char kHead[] =
    "From: ann@example.com\r\nTo: bob@example.com\r\nSubject: hi\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"MIX\"\r\n\r\n";

// The leaf parts of raw as GMime sees them: (content type, decoded size).
std::vector<std::pair<std::string, size_t>> Leaves(const std::string& raw) {
  // GMime has to be initialised before its first stream or parser is created, and repeating the
  // call for each message does no harm.
  g_mime_init();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  // Only our own references are dropped here. The message holds references to what it still needs,
  // so its content can be read further down.
  g_object_unref(parser);
  g_object_unref(stream);
  std::vector<std::pair<std::string, size_t>> out;
  // A message GMime cannot build gives an empty list, so the comparison in the test fails instead
  // of the iterator running on null.
  if (!msg) return out;
  GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(msg));
  // A new iterator already stands on the first part, so the body runs once before the first step
  // forward. Multipart containers and anything else that is no GMimePart are passed over by the
  // check below.
  do {
    GMimeObject* o = g_mime_part_iter_get_current(it);
    if (o && GMIME_IS_PART(o)) {
      char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(o));
      GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
      GMimeStream* mem = g_mime_stream_mem_new();
      // Writing the wrapper to a stream undoes the transfer encoding, so the length taken next is
      // that of the decoded content. A base64 part holding "UE5H" counts 3, not 4.
      if (w) g_mime_data_wrapper_write_to_stream(w, mem);
      out.emplace_back(type, static_cast<size_t>(g_mime_stream_length(mem)));
      // The type string is allocated for the caller. It can go now because emplace_back has copied
      // it into a std::string.
      g_free(type);
      g_object_unref(mem);
    }
  } while (g_mime_part_iter_next(it));
  g_mime_part_iter_free(it);
  g_object_unref(msg);
  return out;
}

// The second part has no filename in its disposition, so its name comes from the encoded name
// parameter of Content-Type, and its upper-case ATTACHMENT must still match. Its base64 is broken
// over two lines, "SGVs" and "bG8=", and has to decode to "Hello" as one run.
TEST(SplitAttachments, CutsTopLevelAttachmentsAndKeepsTheRest) {
  std::string raw = std::string(kHead) +
                    "preamble\r\n--MIX\r\nContent-Type: text/plain\r\ncontent-transfer-encoding: 7bit\r\n\r\nHello\r\n"
                    "--MIX\r\nContent-Type: application/pdf; name=\"=?UTF-8?B?UsOpc3Vtw6kucGRm?=\"\r\n"
                    "Content-Disposition: ATTACHMENT\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVs\r\nbG8=\r\n"
                    "--MIX\r\nContent-Disposition: attachment\r\n\r\nraw bytes\r\n"
                    "--MIX--\r\nepilogue\r\n";
  auto got = splitAttachments(raw);
  ASSERT_OK(got);
  ASSERT_EQ(got->parts.size(), 2u);
  EXPECT_EQ(got->parts[0].Name, "Résumé.pdf");
  EXPECT_EQ(got->parts[0].ContentType, "application/pdf");
  EXPECT_EQ(got->parts[0].Data, "Hello");
  EXPECT_FALSE(got->parts[0].Inline);
  // The last part carries nothing but a disposition, so name and type fall back to defaults. With
  // no transfer encoding given, its bytes are taken as they stand, without the CR LF that belongs
  // to the next boundary.
  EXPECT_EQ(got->parts[1].Name, "attachment");
  EXPECT_EQ(got->parts[1].ContentType, "application/octet-stream");
  EXPECT_EQ(got->parts[1].Data, "raw bytes");
  // The rebuilt body loses the preamble and the epilogue, and the part's lower-case field name
  // comes back in canonical form. Only the top-level header escapes such rewriting.
  EXPECT_EQ(got->raw, std::string(kHead) +
                          "--MIX\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\nHello\r\n"
                          "--MIX--\r\n");
  EXPECT_EQ(Leaves(got->raw), (std::vector<std::pair<std::string, size_t>>{{"text/plain", 5}}));
}

TEST(SplitAttachments, MessagesWithNothingToCutComeBackUnchanged) {
  // Four reasons to leave a message alone: a mixed message without attachments, an attachment
  // under multipart/alternative, a message that is no multipart, and a multipart/mixed that names
  // no boundary.
  const std::string cases[] = {
      std::string(kHead) + "--MIX\r\nContent-Type: text/plain\r\n\r\nHello\r\n--MIX--\r\n",
      "Content-Type: multipart/alternative; boundary=A\r\n\r\n--A\r\nContent-Disposition: "
      "attachment\r\n\r\nx\r\n--A--\r\n",
      "Subject: plain\r\n\r\nJust text.\r\n",
      "Content-Type: multipart/mixed\r\n\r\nno boundary\r\n",
  };
  for (const auto& raw : cases) {
    auto got = splitAttachments(raw);
    ASSERT_OK(got);
    EXPECT_EQ(got->raw, raw);
    EXPECT_TRUE(got->parts.empty());
  }
  // Without a blank line there is no header block, which is an error and not an unchanged message.
  // Searching backwards from position 0 and getting 0 means the message starts with this text.
  EXPECT_EQ(splitAttachments("no header at all").error().Message().rfind("parse message header: ", 0), 0u);
}

// The asterisk is outside the base64 alphabet. The whole split must fail, since cutting the part
// out with damaged data would lose it from the message unnoticed.
TEST(SplitAttachments, BadBase64FailsWithTheName) {
  std::string raw =
      std::string(kHead) +
      "--MIX\r\nContent-Disposition: attachment; filename=a.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "ab*d\r\n--MIX--\r\n";
  auto got = splitAttachments(raw);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("decode attachment \"a.bin\": ")) << got.error().Message();
}

// Only img1 meets every condition: an image with a Content-ID, directly inside multipart/related,
// and not marked as an attachment. Each other part misses one: the HTML root is no image, img2 is
// an attachment, the JPEG has no id, and the last PNG sits in multipart/mixed.
TEST(LiftInlineParts, LiftsRelatedImagesAtAnyDepthOnly) {
  std::string raw =
      "Subject: x\r\nContent-Type: multipart/mixed; boundary=M\r\n\r\n"
      "--M\r\nContent-Type: multipart/alternative; boundary=A\r\n\r\n"
      "--A\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
      "--A\r\nContent-Type: multipart/related; boundary=R\r\n\r\n"
      "--R\r\nContent-Type: text/html\r\nContent-ID: <root>\r\n\r\n<img src=cid:img1>\r\n"
      "--R\r\nContent-Type: image/png\r\nContent-ID: <img1>\r\nContent-Transfer-Encoding: base64\r\n\r\nUE5H\r\n"
      "--R\r\nContent-Type: image/gif\r\nContent-ID: <img2>\r\nContent-Disposition: attachment\r\n\r\nGIF\r\n"
      "--R\r\nContent-Type: image/jpeg\r\n\r\nno id\r\n"
      "--R--\r\n"
      "--A--\r\n"
      "--M\r\nContent-Type: image/png\r\nContent-ID: <top>\r\n\r\nTOP\r\n"
      "--M--\r\n";
  auto got = liftInlineParts(raw);
  ASSERT_OK(got);
  ASSERT_EQ(got->parts.size(), 1u);
  EXPECT_EQ(got->parts[0].ContentID, "img1");
  EXPECT_EQ(got->parts[0].Data, "PNG");
  EXPECT_TRUE(got->parts[0].Inline);
  EXPECT_EQ(got->parts[0].ContentType, "image/png");
  // The sizes show that the parts left behind kept their content through the nested rebuild:
  // "plain" is 5 bytes, the img tag 18, "GIF" 3, "no id" 5 and "TOP" 3.
  auto leaves = Leaves(got->raw);
  EXPECT_EQ(leaves, (std::vector<std::pair<std::string, size_t>>{
                        {"text/plain", 5}, {"text/html", 18}, {"image/gif", 3}, {"image/jpeg", 5}, {"image/png", 3}}));
}

TEST(LiftInlineParts, DeepNestingAndUnterminatedPartsDoNotFail) {
  std::string raw = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Each round opens a part of boundary b(i-1) that is itself a multipart/related with boundary
  // b(i). With the outer b0 this nests 200 multiparts, the innermost being b199, and none of them
  // gets a closing delimiter.
  for (int i = 1; i < 200; ++i) {
    raw += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/related; boundary=b" + std::to_string(i) +
           "\r\n\r\n";
  }
  raw += "--b199\r\nContent-Type: text/html\r\n\r\nx";  // never closed
  auto got = liftInlineParts(raw);
  ASSERT_OK(got);
  EXPECT_TRUE(got->parts.empty());
  // Since nothing was lifted, the input must come back as it was, still unterminated, and not as a
  // tidied rebuild.
  EXPECT_EQ(got->raw, raw);
}

TEST(LiftInlineParts, HostileMessagesFailOrPassThroughWithoutHarm) {
  std::string garbage;
  // Because 7919 is odd, i * 7919 runs through all 256 byte values before repeating. The 4096
  // bytes therefore hold each value 16 times, including NUL, CR and LF.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) & 0xFF));
  const std::string cases[] = {
      "Content-Type: multipart/related; boundary=R\r\n\r\n--R\r\n--R\r\n--R--",
      "Content-Type: multipart/related; boundary=\"\"\r\n\r\n--\r\nx\r\n----\r\n",
      "Content-Type: multipart/related; boundary=R\r\n\r\n--R\r\nno colon here\r\n\r\nx\r\n--R\r\n"
      "Content-ID: <a>\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=ZZ=\r\n=4\r\n--R--\r\n",
      "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Disposition: attachment\r\n"
      "Content-Type: \xff\xfe/\x80; name*=UTF-8''%FF%00\r\n\r\n" +
          garbage + "\r\n--M--\r\n",
      "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/plain\r\n\r\n" +
          std::string(5 * 1024 * 1024, 'a') + "\r\n--M--\r\n",
  };
  for (const auto& raw : cases) {
    // Both rewriters share one signature, so each input goes through both, whichever multipart
    // type it was written for.
    for (auto* rewrite : {&splitAttachments, &liftInlineParts}) {
      auto got = (*rewrite)(raw);
      // Either an error, or a message no larger than the rebuilt part
      // headers make it.
      if (got) {
        // Part headers are written anew and may grow a little, so 4096 bytes of slack are allowed.
        // Content that was copied twice, as in the 5 MiB case, would go far beyond that.
        EXPECT_LE(got->raw.size(), raw.size() + 4096);
      }
    }
  }
}

TEST(Headers, InsertHeaderKeepsTheLineEnds) {
  EXPECT_EQ(insertHeader("A: 1\r\nB: 2\r\n\r\nbody\r\n", "Thread-Index", "AQ=="),
            "A: 1\r\nB: 2\r\nThread-Index: AQ==\r\n\r\nbody\r\n");
  EXPECT_EQ(insertHeader("A: 1\nB: 2\n\nbody\n", "X", "y"), "A: 1\nB: 2\nX: y\n\nbody\n");
  EXPECT_EQ(insertHeader("A: 1 and no blank line", "X", "y"), "A: 1 and no blank line");
  // "A: 1" fills offsets 0 to 3, its line feed is 4, "B: 2" fills 5 to 8, so the separator starts
  // at 9. In the next line the CR LF pair at 4 must win over the later LF LF, which belongs to the
  // body.
  EXPECT_EQ(headerEnd("A: 1\nB: 2\n\nbody\n"), std::make_pair(9L, 2));
  EXPECT_EQ(headerEnd("A: 1\r\n\r\nb\n\n"), std::make_pair(4L, 4));
}

TEST(Headers, BlindCopiesAreEnvelopeRecipientsNoVisibleFieldNames) {
  MIMEHeader h = {{"To", {"\"Bob, B\" <Bob@Example.com>, carol@example.com"}}, {"Cc", {"dave@example.com"}}};
  // Bob and Carol are visible in To despite the different case and the comma inside Bob's quoted
  // name. The first Eve is kept trimmed but in her own spelling, the second is a duplicate, Frank
  // is reduced to the bare address, and the empty entry is dropped.
  EXPECT_EQ(bccRecipients(h, {"bob@example.com", " Eve@Example.com ", "eve@example.com", "CAROL@example.com",
                              "Frank <frank@example.com>", ""}),
            (std::vector<std::string>{"Eve@Example.com", "frank@example.com"}));
  // A To field the address parser refuses still hides its addresses.
  MIMEHeader broken = {{"To", {"<<bob@example.com;; \"carol@example.com"}}};
  // If the unreadable field counted as empty, both people would be taken for blind copies although
  // the message already shows them.
  auto seen = headerAddresses(broken, {"To"});
  EXPECT_TRUE(seen.count("bob@example.com"));
  EXPECT_TRUE(seen.count("carol@example.com"));
  EXPECT_TRUE(bccRecipients(broken, {"bob@example.com", "carol@example.com"}).empty());
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
