/*
 * Runs short HTML bodies, URLs and JSON values through the image-privacy code and compares the
 * results with fixed expectations. Each HTML test builds its own body, passes it to Analyze and
 * reads the returned Analysis, so the tests share no state and can run in any order. The table
 * test flattens that Analysis into text lines through Describe, while the later tests look at what
 * those lines leave out: spellings, keys, limits, the picture flag and the JSON form. Expected
 * keys come from KeyOf, which one digest written out in full ties down.
 */
#include "core/imageprivacy/imageprivacy.h"

#include <gtest/gtest.h>

#include <set>

#include "core/imageprivacy/json.h"

namespace kestiva::imageprivacy {
namespace {

// One line per reference, in the analysis' order: trackers first.
//   "T <reason> <service or -> <kind> <url>"  or  "I <kind> <url>"
std::vector<std::string> Describe(const Analysis& a) {
  // Document order survives only within each of the two lists. In the tiny-image row 3.gif stands
  // before 4.gif in the HTML but is expected last, because it is an image and 4.gif a tracker.
  // Key, Sources and Picture are not part of the line, so a change in them goes unnoticed by tests
  // that compare this text alone.
  std::vector<std::string> out;
  for (const Ref& r : a.Trackers) {
    // The dash holds the service column open: a tiny image on an unknown host reads "T tiny - img
    // ...", where an empty service would leave two spaces in a row.
    out.push_back("T " + r.Reason + " " + (r.Service.empty() ? "-" : r.Service) + " " + r.Kind + " " + r.URL);
  }
  for (const Ref& r : a.Images) out.push_back("I " + r.Kind + " " + r.URL);
  return out;
}

struct ScanCase {
  const char* name;
  const char* html;
  std::vector<std::string> refs;
  // A row that leaves this out still asserts that nothing was dropped. The style sheet row's 5 is
  // made of two absolute link hrefs, one @import and two url() entries in @font-face; the relative
  // href and the commented-out url() add nothing.
  int64_t dropped = 0;
};

// Some rows differ by one detail on purpose. Width 0 alone makes an image tiny, but width 1
// without a height does not, and a style width of 0px beats a width attribute of 600. Snippets
// that contain a closing parenthesis followed by a quote, as in alert(1)", need the R"h(
// delimiter, since a plain R"( literal would end there.
TEST(AnalyzeTest, FindsImagesAndTrackersInMailHTML) {
  const ScanCase cases[] = {
      {"blank", " \n\t ", {}},
      {"spellings of one image merge",
       R"(<img src="HTTP://Example.COM:80/a.png#top"><img src="http://example.com./a.png">)"
       R"(<table background=" http://example.com/a.png "></table>)",
       {"I img http://example.com/a.png"}},
      {"protocol-relative is https; schemes and ports keep keys apart",
       R"(<img src="//cdn.example/p.png"><img src="http://cdn.example/p.png"><img src="https://cdn.example:8443/p.png">)",
       {"I img https://cdn.example/p.png", "I img http://cdn.example/p.png", "I img https://cdn.example:8443/p.png"}},
      {"data, cid, relative and script URLs are no references",
       R"(<img src="data:image/png;base64,AAAA"><img src="cid:part1@x"><img src="/local.png">)"
       R"h(<img src="javascript:alert(1)"><img src="mailto:a@b.example">)h",
       {}},
      {"tiny images on any host",
       R"(<img src="https://a.example/1.gif" width="1" height="1"><img src="https://a.example/2.gif" width="0">)"
       R"(<img src="https://a.example/3.gif" width="1"><img src="https://a.example/4.gif" width="600" style="width:0px">)",
       {"T tiny - img https://a.example/1.gif", "T tiny - img https://a.example/2.gif",
        "T tiny - img https://a.example/4.gif", "I img https://a.example/3.gif"}},
      {"hidden unless the image carries a class",
       R"(<img src="https://a.example/h.gif" style="DISPLAY: none !important">)"
       R"(<img src="https://a.example/c.gif" style="display:none" class="mobile-only">)"
       R"(<img src="https://a.example/v.gif" style="visibility:hidden"><img src="https://a.example/o.gif" style="opacity: 0.0">)"
       R"(<img src="https://a.example/x.gif" hidden>)",
       {"T hidden - img https://a.example/h.gif", "T hidden - img https://a.example/v.gif",
        "T hidden - img https://a.example/o.gif", "T hidden - img https://a.example/x.gif",
        "I img https://a.example/c.gif"}},
      {"a plain image seen again as a tiny one becomes a tracker keeping its first kind",
       R"(<td background="https://a.example/p.gif"></td><img src="https://A.example/p.gif" width="1" height="1">)",
       {"T tiny - background https://a.example/p.gif"}},
      {"source src counts only inside picture; srcset everywhere",
       R"(<source src="https://a.example/out.png" srcset="https://a.example/s1.png 1x, https://a.example/s2.png 2x">)"
       R"(<picture><source src="https://a.example/in.png"><img src="https://a.example/fb.png"></picture>)"
       R"(<source src="https://a.example/after.png">)",
       {"I srcset https://a.example/s1.png", "I srcset https://a.example/s2.png", "I source https://a.example/in.png",
        "I img https://a.example/fb.png"}},
      {"style sheets and fonts are dropped imports, not references",
       R"(<link rel="stylesheet" href="https://fonts.example/css"><link rel="icon" href="https://a.example/i.ico">)"
       R"(<link href="/relative.css"><style>/* url(https://a.example/commented.png) */ @import url("https://a.example/x.css");)"
       R"(@font-face { font-family: F; src: url(https://f.example/a.woff2), url('https://f.example/a.woff'); })"
       R"h(.hero { background: URL( "https://a.example/bg.jpg" ) }</style><div style="background-image:url(https://a.example/d.png)">)h",
       {"I css https://a.example/bg.jpg", "I css https://a.example/d.png"},
       5},
      {"input images and video posters",
       R"(<input type="IMAGE " src="https://a.example/btn.png"><input type="text" src="https://a.example/no.png">)"
       R"(<video poster="https://a.example/poster.jpg"></video>)",
       {"I input https://a.example/btn.png", "I poster https://a.example/poster.jpg"}},
      {"the first of repeated attributes wins",
       R"(<img src="https://a.example/1.png" src="https://a.example/2.png">)", {"I img https://a.example/1.png"}},
      {"known services, with their label also on tiny images",
       R"(<img src="https://us5.list-manage.com/track/open.php?u=abc&id=1">)"
       R"(<img src="https://list-manage.com/logo.png">)"
       R"(<img src="https://u123.ct.sendgrid.net/wf/open?upn=x" width="1" height="1">)"
       R"(<img src="https://click.shop.example/wf/open?upn=y">)",
       {"T known Mailchimp img https://us5.list-manage.com/track/open.php?u=abc&id=1",
        "T tiny SendGrid img https://u123.ct.sendgrid.net/wf/open?upn=x",
        "T known SendGrid img https://click.shop.example/wf/open?upn=y", "I img https://list-manage.com/logo.png"}},
      {"pattern trackers, and exclusion words that stop them",
       R"(<img src="https://news.example/o/AbCdEfGhIjKlMnOpQr"><img src="https://news.example/e/open.gif?t=0123456789abcdefXYZ">)"
       R"(<img src="https://news.example/track/view/0123456789abcdefXYZ"><img src="https://news.example/logo/open/0123456789abcdefXYZ">)"
       R"(<img src="https://news.example/open.gif?t=short">)",
       {"T pattern - img https://news.example/o/AbCdEfGhIjKlMnOpQr",
        "T pattern - img https://news.example/e/open.gif?t=0123456789abcdefXYZ",
        "T pattern - img https://news.example/track/view/0123456789abcdefXYZ",
        "I img https://news.example/logo/open/0123456789abcdefXYZ", "I img https://news.example/open.gif?t=short"}},
  };
  for (const ScanCase& c : cases) {
    // Names the row in each failure message. The checks below are EXPECTs, so one failing row does
    // not stop the rest.
    SCOPED_TRACE(c.name);
    Analysis a = Analyze(c.html);
    EXPECT_EQ(Describe(a), c.refs);
    EXPECT_EQ(a.DroppedImports, c.dropped);
    EXPECT_EQ(a.Summary.Trackers, static_cast<int64_t>(a.Trackers.size()));
    EXPECT_EQ(a.Summary.Images, static_cast<int64_t>(a.Images.size()));
    // This is the literal 1, not kVersion, so raising the version fails here, and in the JSON text
    // further down, until both are edited.
    EXPECT_EQ(a.Summary.Version, 1);
  }
}

TEST(AnalyzeTest, KeepsEachDistinctSpellingUpToEight) {
  std::string html;
  const char* spellings[] = {"https://a.example/p.png", "HTTPS://a.example/p.png", "https://A.example/p.png",
                             "https://a.example:443/p.png", "https://a.example./p.png", "https://a.example/p.png#1",
                             "https://a.example/p.png#2", "//a.example/p.png", "https://a.EXAMPLE/p.png"};
  // Each spelling goes in twice, the second time with a leading space. Trimming makes the pair
  // equal, so 18 tags offer only nine distinct sources.
  for (const char* s : spellings) html += std::string("<img src=\"") + s + "\"><img src=\" " + s + "\">";
  Analysis a = Analyze(html);
  ASSERT_EQ(a.Images.size(), 1u);
  // The first eight stay in order of appearance; the ninth, with the upper-case EXAMPLE, finds the
  // list full.
  EXPECT_EQ(a.Images[0].Sources, std::vector<std::string>(spellings, spellings + 8));
  EXPECT_EQ(a.Images[0].Key, KeyOf("https://a.example/p.png"));
}

TEST(AnalyzeTest, StopsAtFiveHundredReferencesAndFourMebibytes) {
  std::string html;
  // Numbers 0 to 500 make 501 distinct URLs, one over kMaxRefs, so 499.png is the last one kept.
  for (int i = 0; i < 501; ++i) html += "<img src=\"https://a.example/" + std::to_string(i) + ".png\">";
  // At 1 by 1 this would be a tracker. It comes after 500 images, so an empty tracker list shows
  // that the limit covers both lists together.
  html += R"(<img src="https://b.example/late.gif" width="1" height="1">)";
  Analysis a = Analyze(html);
  EXPECT_EQ(a.Images.size(), 500u);
  EXPECT_EQ(a.Images.back().URL, "https://a.example/499.png");
  EXPECT_TRUE(a.Trackers.empty());

  // An image that starts before the cut and one wholly past it.
  std::string big = "<img src=\"https://a.example/first.png\"><p>";
  // Pads the body to ten bytes short of the limit. The next tag's opening, <img src=", is exactly
  // ten bytes, so the cut falls just before its URL and the tag never closes.
  big.append(kMaxInputBytes - big.size() - 10, 'x');
  big += "<img src=\"https://a.example/cut.png\"><img src=\"https://a.example/past.png\">";
  Analysis b = Analyze(big);
  EXPECT_EQ(Describe(b), std::vector<std::string>{"I img https://a.example/first.png"});
}

TEST(AnalyzeTest, LookupFindsBothListsAndKeysListOnlyImages) {
  Analysis a = Analyze(R"(<img src="https://a.example/pic.png"><img src="https://a.example/px.gif" width="1" height="1">)");
  ASSERT_EQ(a.Images.size(), 1u);
  ASSERT_EQ(a.Trackers.size(), 1u);
  EXPECT_EQ(a.Keys(), std::vector<std::string>{a.Images[0].Key});
  // Compares whole Refs through the defaulted equality, so the spellings and the picture flag must
  // match as well as the key.
  EXPECT_EQ(a.Lookup(a.Trackers[0].Key), a.Trackers[0]);
  // The upper-case scheme, the default port and the fragment all vanish in normalising, which
  // leads to the stored image's key.
  EXPECT_EQ(a.LookupURL("HTTPS://a.example:443/pic.png#x"), a.Images[0]);
  // Two ways to get none: this URL normalises but its key is in neither list, while the cid: text
  // below has no normal form at all.
  EXPECT_FALSE(a.LookupURL("https://a.example/other.png"));
  EXPECT_FALSE(a.LookupURL("cid:x"));
}

TEST(NormalizeURLTest, NormalFormsAndRefusals) {
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  };
  // Path and query are treated differently: a space becomes %20 in the path but stays as it is in
  // the query. A bare trailing question mark is kept, so "a?" and "a" have different keys. Tabs
  // and line breaks inside the text are removed, but a malformed escape such as %zz refuses the
  // whole URL.
  const Case cases[] = {
      {"  HTTP://Example.COM:80  ", "http://example.com/"},
      {"https://example.com:443/a/b?Q=1&x=%20y", "https://example.com/a/b?Q=1&x=%20y"},
      {"https://example.com/a?", "https://example.com/a?"},
      {"https://example.com:8080/a#frag", "https://example.com:8080/a"},
      {"http://exa\nmple.com/p\ta\rth", "http://example.com/path"},
      {"//cdn.example/x.png", "https://cdn.example/x.png"},
      {"http://[2001:DB8::1]:8080/p", "http://[2001:db8::1]:8080/p"},
      {"https://example.com/a b|c", "https://example.com/a%20b%7Cc"},
      {"https://example.com/q?a=b c", "https://example.com/q?a=b c"},
      {"https://user:pw@example.com/p", std::nullopt},
      {"http:example.com/p", std::nullopt},
      {"https:///p", std::nullopt},
      {"ftp://example.com/p", std::nullopt},
      {"/relative.png", std::nullopt},
      {"   ", std::nullopt},
      {"https://example.com/%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(NormalizeURL(c.raw), c.want);
  }
  // A digest written out in full pins the key scheme. The other key checks compare KeyOf with
  // itself and would still pass if the hash changed.
  EXPECT_EQ(KeyOf("https://example.com/"), "0f115db062b7c0dd030b16878c99dea5c354b49dc37b38eb8846179c7783e9d7");
  EXPECT_EQ(KeyForURL("HTTPS://EXAMPLE.COM"), KeyOf("https://example.com/"));
  EXPECT_FALSE(KeyForURL("cid:x"));
}

// Which references the message shows as pictures, the rest being what
// else the HTML loads (frames, media, fonts, cursors, list markers).
TEST(AnalyzeTest, TellsPicturesFromOtherRemoteContent) {
  // The body uses img.png twice, first as an img and last as a cursor, and it must still count as
  // a picture: a later use does not clear the flag. The import, font, frame, embed and audio URLs
  // must appear in neither set.
  const char* html =
      R"x(<style>@import url(https://a.example/import.css); @font-face { src: url(https://a.example/font.woff) })x"
      R"x( .x { cursor: url(https://a.example/cursor.png), auto; background: #fff url("https://a.example/rule.png") }</style>)x"
      R"x(<img src="https://a.example/img.png" srcset="https://a.example/img2.png 2x">)x"
      R"x(<picture><source srcset="https://a.example/pic.webp"><img src="https://a.example/pic.png"></picture>)x"
      R"x(<video poster="https://a.example/poster.png"><source srcset="https://a.example/vid.png"></video>)x"
      R"x(<table background="https://a.example/table.png"><tr><td style="background-image: url('https://a.example/cell.png')">)x"
      R"x(<ul style="list-style-image: url(https://a.example/bullet.png)"></ul><input type="image" src="https://a.example/button.png">)x"
      R"x(<iframe src="https://a.example/frame.html"></iframe><embed src="https://a.example/embed.swf">)x"
      R"x(<audio><source src="https://a.example/sound.mp3"></audio>)x"
      R"x(<div style="cursor: url(https://a.example/img.png)">also the picture above</div>)x";
  Analysis a = Analyze(html);
  std::set<std::string> pictures, others;
  // Every URL in the body starts with the same 18-character prefix, which is cut off to leave the
  // bare file name.
  for (const Ref& r : a.Images) (r.Picture ? pictures : others).insert(r.URL.substr(std::string("https://a.example/").size()));
  EXPECT_EQ(pictures, (std::set<std::string>{"rule.png", "img.png", "img2.png", "pic.webp", "pic.png", "table.png",
                                             "cell.png"}));
  EXPECT_EQ(others, (std::set<std::string>{"cursor.png", "poster.png", "vid.png", "bullet.png", "button.png"}));
  // The loop above reads only Images, so a reference judged a tracker would be missing from both
  // sets.
  EXPECT_TRUE(a.Trackers.empty());
}

TEST(ImagePrivacyJSONTest, LeavesOutEmptyFieldsAndReadsItsOwnForm) {
  Analysis a = Analyze(R"(<img src="https://a.example/pic.png"><img src="https://u1.list-manage.com/track/open.php?u=1">)");
  ASSERT_EQ(a.Images.size(), 1u);
  Json image = ToJSON(a.Images[0]);
  EXPECT_FALSE(image.contains("tracker"));
  EXPECT_FALSE(image.contains("service"));
  EXPECT_FALSE(image.contains("reason"));
  EXPECT_EQ(image["sources"], Json::array({"https://a.example/pic.png"}));
  Json tracker = ToJSON(a.Trackers[0]);
  EXPECT_EQ(tracker["tracker"], true);
  EXPECT_EQ(tracker["service"], "Mailchimp");
  EXPECT_EQ(tracker["reason"], "known");
  // The JSON form leaves out whether the HTML shows a reference as a
  // picture: only a reader of the HTML knows.
  Ref want_tracker = a.Trackers[0], want_image = a.Images[0];
  want_tracker.Picture = want_image.Picture = false;
  // Whole Refs are compared again. For the image, this means the fields left out of the JSON must
  // read back as false and empty strings.
  EXPECT_EQ(RefFromJSON(tracker), want_tracker);
  EXPECT_EQ(RefFromJSON(image), want_image);

  // An empty body still gives a full summary, with services as an empty array and the version set.
  EXPECT_EQ(DumpJSON(ToJSON(Analyze("").Summary)), R"({"images":0,"services":[],"trackers":0,"v":1})");
  EXPECT_EQ(SummaryFromJSON(ToJSON(a.Summary)), a.Summary);
  // Values of the wrong type give none, not a partly filled result: a count held as text, a number
  // among the sources, an array in place of an object.
  EXPECT_FALSE(SummaryFromJSON(Json::parse(R"({"trackers":"3"})")));
  EXPECT_FALSE(RefFromJSON(Json::parse(R"({"sources":[1]})")));
  EXPECT_FALSE(RefFromJSON(Json::array()));
}

}  // namespace
}  // namespace kestiva::imageprivacy
