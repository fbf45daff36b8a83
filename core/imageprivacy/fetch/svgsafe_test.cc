#include "core/imageprivacy/fetch/svgsafe.h"

#include <gtest/gtest.h>

#include <string>

namespace kestiva::imageprivacy {
namespace {

std::string Nested(int depth) {
  std::string s = "<svg>";
  for (int i = 0; i < depth; ++i) s += "<g>";
  for (int i = 0; i < depth; ++i) s += "</g>";
  return s + "</svg>";
}

std::string Many(int elements) {
  std::string s = "<svg>";
  for (int i = 0; i < elements; ++i) s += "<rect/>";
  return s + "</svg>";
}

TEST(SVGSafe, Cases) {
  struct Case {
    const char* name;
    std::string svg;
    bool safe;
  } cases[] = {
      {"plain shapes", "<svg xmlns='http://www.w3.org/2000/svg'><circle r='3'/></svg>", true},
      {"xml declaration and comment", "<?xml version='1.0'?><!-- hi --><svg/>", true},
      {"paint url to a fragment", "<svg><rect fill='url(#g)' style='fill: url( \"#g\" )'/></svg>", true},
      {"href to a fragment and a png data url",
       "<svg xmlns:xlink='http://www.w3.org/1999/xlink'><use xlink:href='#a'/><image href=' data:image/PNG;base64,AA'/></svg>",
       true},
      {"style element with a local url", "<svg><style>rect { fill: url(#g) }</style></svg>", true},
      {"predefined entities", "<svg><text>&lt;&amp;&gt;&quot;&apos;&#65;</text></svg>", true},
      {"no svg element", "<?xml version='1.0'?><html/>", false},
      {"script", "<svg><script>alert(1)</script></svg>", false},
      {"prefixed script", "<svg xmlns:s='x'><s:SCRIPT/></svg>", false},
      {"foreignObject", "<svg><foreignObject/></svg>", false},
      {"event handler", "<svg><rect onclick='x()'/></svg>", false},
      {"prefixed event handler", "<svg xmlns:e='x'><rect e:OnLoad='x()'/></svg>", false},
      {"external xlink:href", "<svg xmlns:xlink='http://www.w3.org/1999/xlink'><use xlink:href='http://x.example/a#b'/></svg>",
       false},
      {"embedded svg data url", "<svg><image href='data:image/svg+xml;base64,AA'/></svg>", false},
      {"style attribute url to http", "<svg><rect style='fill:url(http://x.example/a)'/></svg>", false},
      {"url with nothing after it", "<svg><rect style='fill:url('/></svg>", false},
      {"escaped url in a style element", "<svg><style>rect{fill:\\75 rl(http://x.example/a)}</style></svg>", false},
      {"image-set in a style attribute", "<svg><rect style='background:image-set(\"http://x.example/a\" 1x)'/></svg>",
       false},
      {"src() in a style element", "<svg><style>@font-face{font-family:f;src:src(\"http://x\")}</style></svg>", false},
      {"import in CDATA", "<svg><style><![CDATA[@import 'http://x.example/a.css';]]></style></svg>", false},
      {"expression", "<svg><rect style='width:expression(alert(1))'/></svg>", false},
      {"javascript url in an attribute", "<svg><a href='javascript:alert(1)'/></svg>", false},
      {"animation of href", "<svg><set attributeName='xlink:HREF' to='http://x'/></svg>", false},
      {"doctype", "<!DOCTYPE svg><svg/>", false},
      {"entity declaration", "<!DOCTYPE svg [<!ENTITY a 'b'>]><svg>&a;</svg>", false},
      {"undeclared entity", "<svg>&nbsp;</svg>", false},
      {"processing instruction", "<?xml-stylesheet href='http://x.example/a.css'?><svg/>", false},
      {"not well-formed", "<svg><g></svg>", false},
      {"256 levels deep", Nested(255), true},
      {"257 levels deep", Nested(256), false},
      {"20,000 elements", Many(kMaxSVGElements - 1), true},
      {"20,001 elements", Many(kMaxSVGElements), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SVGSafe(c.svg), c.safe) << c.name;
}

// Style text split over many parser callbacks is judged as one text.
TEST(SVGSafe, StyleTextAcrossPieces) {
  std::string filler(200000, ' ');
  EXPECT_FALSE(SVGSafe("<svg><style>a{b:u" + filler.substr(0, 0) + "rl(" + filler + "http://x)}</style></svg>"));
  EXPECT_TRUE(SVGSafe("<svg><style>a{b:url(" + filler + "#g)}</style></svg>"));
  EXPECT_FALSE(SVGSafe("<svg><style>" + filler + "@imp&#111;rt 'x';</style></svg>"));
}

}  // namespace
}  // namespace kestiva::imageprivacy
