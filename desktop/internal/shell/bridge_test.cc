/*
 * Follows a page call from its hash to its reply: names and ids first, then a Registry filled
 * through Bind, then a Bridge that passes JSON messages on to such a Registry. The larger tests
 * run tables of cases, and where a table mixes results and failures, a leading "!" in the wanted
 * text marks a failure. Error texts are mostly compared whole, since the page receives them as
 * they are. Tests that only need working methods share Fixture, while those about conversion or
 * refused bindings build their own Registry.
 */
#include "desktop/internal/shell/bridge.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "core/base/assert_ok.h"
#include "core/base/attempt.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::shell {
namespace {

// An empty name skips the hash loop, so the first value below is simply the starting value of h,
// 2166136261 = 0x811c9dc5.
TEST(MethodID, IsFNV1aOfTheQualifiedName) {
  // Reference values of 32-bit FNV-1a.
  EXPECT_EQ(MethodID(""), 0x811c9dc5u);
  // One round of the loop: 0x811c9dc5 ^ 0x61 = 0x811c9da4, times 16777619 modulo 2^32 gives
  // 0xe40c292c. Multiplying before the XOR would give a different id.
  EXPECT_EQ(MethodID("a"), 0xe40c292cu);
  EXPECT_EQ(MethodID("foobar"), 0xbf9cf968u);
  EXPECT_EQ(QualifiedName("services", "EmailService", "GetEmail"), "services.EmailService.GetEmail");
}

// Has one method for each way a call can end: a value, a failure with text, no value, an
// exception, and a failure with a recorded outcome. Bridge keeps a reference to the Registry, so a
// test must declare the Fixture before the Bridge.
struct Fixture {
  Registry r;
  Fixture() {
    Bind(r, "svc", "Mail", "Add", [](int a, int b) { return a + b; });
    Bind(r, "svc", "Mail", "Subjects", [](std::vector<std::string> ids) -> Result<std::vector<std::string>> {
      if (ids.empty()) return Fail(Error::New("no ids"));
      for (auto& id : ids) id = "re: " + id;
      return ids;
    });
    // Returning a plain Error means there is no result value; success reaches the caller as JSON
    // null.
    Bind(r, "svc", "Mail", "Check", [](bool ok) -> Error { return ok ? Error() : Error::New("check failed"); });
    // Registry::Invoke catches this and logs "boom"; the caller sees only "internal error".
    Bind(r, "svc", "Mail", "Boom", []() -> int { throw std::runtime_error("boom"); });
    // The attached outcome is what Bridge::Handle finds through OutcomeOf, which makes it send the
    // marked JSON form instead of the bare text.
    Bind(r, "svc", "Mail", "SignIn", []() -> Error {
      return WithOutcome(Error::New("imap connect: failed to login: imap: connection closed"),
                         SaidAt(AttemptOutcome::Said::kNothing, AttemptOutcome::Protocol::kIMAP,
                                AttemptOutcome::Stage::kSignIn));
    });
  }
};

TEST(Registry, CallsByNameAndIDWithTypedArguments) {
  Fixture f;
  // The fixture ignores what Bind reports, so a refused binding shows up here through the first
  // error the Registry kept, rather than later as an unknown method.
  ASSERT_FALSE(f.r.Err());
  auto byName = f.r.CallByName("svc.Mail.Add", Json::array({2, 3}));
  ASSERT_TRUE(byName);
  EXPECT_EQ(*byName, 5);
  // The outer array is the argument list and the inner one is the single list argument. The id is
  // resolved to a name first, and the name then finds the handler.
  auto byID = f.r.CallByID(MethodID("svc.Mail.Subjects"), Json::array({Json::array({"a", "b"})}));
  ASSERT_TRUE(byID);
  EXPECT_EQ(*byID, Json::array({"re: a", "re: b"}));
  auto ok = f.r.CallByName("svc.Mail.Check", Json::array({true}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
}

TEST(Registry, ErrorsCarryExactTexts) {
  Fixture f;
  struct Case {
    const char* name;
    Json args;
    const char* want;
  } cases[] = {
      {"svc.Mail.Subjects", Json::array({Json::array()}), "no ids"},
      {"svc.Mail.Check", Json::array({false}), "check failed"},
      {"svc.Mail.Add", Json::array({1}), "svc.Mail.Add: want 2 argument(s), got 1"},
      {"svc.Mail.Missing", Json::array(), "unknown method \"svc.Mail.Missing\""},
      {"svc.Mail.Boom", Json::array(), "svc.Mail.Boom: internal error"},
  };
  for (const auto& c : cases) {
    auto res = f.r.CallByName(c.name, c.args);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.want);
  }
  // Searching backwards from position 0 can match only at the start, so this pins the prefix and
  // leaves the rest of the text free. Arguments are counted from 1, so "two" is argument 2.
  auto bad = f.r.CallByName("svc.Mail.Add", Json::array({1, "two"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("svc.Mail.Add: argument 2: ", 0), 0u) << bad.error().Message();
  auto unknown = f.r.CallByID(12345, Json::array());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown method id 12345");
}

// A record decoded by its own from_json.
struct BridgeTestRange {
  int from = 0, to = 0;
};
// The JSON library finds this by argument-dependent lookup, so it has to stay in the same
// namespace as BridgeTestRange.
void from_json(const Json& j, BridgeTestRange& r) {
  r.from = CheckedGet<int>(j.at("from"));
  r.to = CheckedGet<int>(j.at("to"));
}

// Range ends are tried from both sides. 3.0 passes as 3 because nothing is lost, but 1.9 fails.
// 9.223372036854775807e18 rounds as a double to 2^63, one above the int64 maximum, and is refused,
// while -9.223372036854775808e18 is exactly -2^63 and passes.
TEST(Registry, TakesOnlyArgumentsThatConvertWithoutLoss) {
  Registry r;
  Bind(r, "t", "Conv", "Int", [](int v) { return v; });
  Bind(r, "t", "Conv", "U32", [](uint32_t v) { return v; });
  Bind(r, "t", "Conv", "I64", [](int64_t v) { return v; });
  Bind(r, "t", "Conv", "U8", [](uint8_t v) { return v; });
  Bind(r, "t", "Conv", "Real", [](double v) { return v; });
  Bind(r, "t", "Conv", "Flag", [](bool v) { return v; });
  Bind(r, "t", "Conv", "Text", [](std::string v) { return v; });
  Bind(r, "t", "Conv", "Ids", [](std::vector<int64_t> v) { return v; });
  Bind(r, "t", "Conv", "Counts", [](std::map<std::string, uint32_t> v) { return v; });
  Bind(r, "t", "Conv", "Span", [](BridgeTestRange v) { return v.to - v.from; });
  // Both branches are wrapped in Json because the conditional operator needs a common type.
  Bind(r, "t", "Conv", "Maybe", [](std::optional<int> v) { return v ? Json(*v) : Json(nullptr); });
  ASSERT_OK(r.Err());
  const std::string kInt = "want an integer between -2147483648 and 2147483647";
  const std::string kU32 = "want an integer between 0 and 4294967295";
  struct Case {
    const char* method;
    const char* arg;   // JSON text as the page sends it
    std::string want;  // the result's JSON, or "!" + the error after "<method>: argument 1: "
  } cases[] = {
      {"Int", "7", "7"},
      {"Int", "-2147483648", "-2147483648"},
      {"Int", "3.0", "3"},
      {"Int", "1.9", "!" + kInt},
      {"Int", "2147483648", "!" + kInt},
      {"Int", "1e10", "!" + kInt},
      {"Int", "true", "!" + kInt},
      {"Int", "\"5\"", "!" + kInt},
      {"Int", "null", "!" + kInt},
      {"U32", "4294967295", "4294967295"},
      {"U32", "-1", "!" + kU32},
      {"U32", "false", "!" + kU32},
      {"U8", "256", "!want an integer between 0 and 255"},
      {"I64", "-9223372036854775808", "-9223372036854775808"},
      {"I64", "1e21", "!want an integer between -9223372036854775808 and 9223372036854775807"},
      {"I64", "9.223372036854775807e18", "!want an integer between -9223372036854775808 and 9223372036854775807"},
      {"I64", "-9.223372036854775808e18", "-9223372036854775808"},
      {"Real", "1.5", "1.5"},
      {"Real", "2", "2.0"},
      {"Real", "true", "!want a number"},
      {"Flag", "true", "true"},
      {"Flag", "1", "!want true or false"},
      {"Text", "\"x\"", "\"x\""},
      {"Text", "5", "!want a string"},
      {"Ids", "[1, 2]", "[1,2]"},
      {"Ids", "[1, 2.5]", "!item 2: want an integer between -9223372036854775808 and 9223372036854775807"},
      {"Ids", "{}", "!want a list"},
      {"Counts", "{\"a\": 1}", "{\"a\":1}"},
      {"Counts", "{\"a\": -1}", "!key \"a\": " + kU32},
      {"Span", "{\"from\": 2, \"to\": 5}", "3"},
      {"Span", "[2, 5]", "!want an object"},
      {"Span", "{\"from\": \"2\", \"to\": 5}", "!want an object whose fields have the right types"},
      {"Span", "{\"from\": 2.5, \"to\": 5}", "!want an object whose fields have the right types"},
      {"Span", "{\"from\": -1e19, \"to\": 5}", "!want an object whose fields have the right types"},
      {"Maybe", "null", "null"},
      {"Maybe", "4", "4"},
      {"Maybe", "4.5", "!" + kInt},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.method) + "(" + c.arg + ")";
    // Parsing the text, instead of building the value in C++, keeps the difference between 3, 3.0
    // and 1e10 that the parser sees in a real message.
    auto arg = ParseJSON(c.arg);
    ASSERT_TRUE(arg) << label;
    auto res = r.CallByName(std::string("t.Conv.") + c.method, Json::array({*arg}));
    // Reading the first character relies on no row having an empty want.
    if (c.want[0] == '!') {
      ASSERT_FALSE(res) << label << " gave " << res->dump();
      EXPECT_EQ(res.error().Message(), "t.Conv." + std::string(c.method) + ": argument 1: " + c.want.substr(1))
          << label;
    } else {
      ASSERT_TRUE(res) << label << ": " << res.error().Message();
      // Comparing the dumped text tells 2 from 2.0, which comparing the JSON values as numbers
      // would not.
      EXPECT_EQ(res->dump(), c.want) << label;
    }
  }
}

TEST(Registry, RefusesDuplicatesAndMalformedNames) {
  Registry r;
  Bind(r, "svc", "A", "M", []() { return 1; });
  EXPECT_OK(r.Err());
  // Each refused one leaves the method count at one.
  Bind(r, "svc", "A", "M", []() { return 2; });
  // This makes four parts, "svc.A.B.M": SplitName still finds a dot in its third piece, "B.M", and
  // gives up. The empty method name after it fails in IsIdentifier.
  Bind(r, "svc", "A.B", "M", []() { return 3; });
  Bind(r, "svc", "A", "", []() { return 3; });
  ASSERT_TRUE(r.Err());
  // Three bindings were refused for different reasons, but only the first error is kept.
  EXPECT_EQ(r.Err().Message(), "bind svc.A.M: bound twice");
  EXPECT_EQ(r.Methods().size(), 1u);
}

TEST(Registry, RefusesIDCollisions) {
  // Find two method names with the same 32-bit id (a birthday search needs
  // some tens of thousands of names).
  std::unordered_map<uint32_t, std::string> seen;
  std::string a, b;
  for (int i = 0; a.empty(); ++i) {
    std::string name = "p.S.m" + std::to_string(i);
    // emplace leaves an existing entry alone, so on a repeated id the iterator still points to the
    // earlier name. The two names differ in their number, so Add meets an id collision and not a
    // duplicate name.
    auto [it, fresh] = seen.emplace(MethodID(name), name);
    if (!fresh) {
      a = it->second;
      b = name;
    }
  }
  Registry r;
  auto add = [&](const std::string& name) {
    // The id of 0 is a filler; Add computes the id from the name and overwrites it.
    return r.Add(MethodInfo{name, 0, {}, "any"}, [](const Json&) -> Result<Json> { return Json(); });
  };
  // An Error converts to true when it holds a failure, so false means the name was added. It must
  // go in first, because the refusal of b names the method already holding the id.
  EXPECT_FALSE(add(a));
  Error err = add(b);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("collides with " + a), std::string::npos) << err.Message();
  EXPECT_TRUE(r.Err().SameAs(err));
}

TEST(Registry, TypeScriptClientListsEveryMethodWithItsID) {
  Fixture f;
  std::string ts = f.r.TypeScriptClient();
  char id[16];
  // Has to match the format of Hex32, zero padding included, or the searches below miss.
  std::snprintf(id, sizeof(id), "0x%08x", MethodID("svc.Mail.Add"));
  EXPECT_NE(ts.find(std::string("\"svc.Mail.Add\": ") + id), std::string::npos) << ts;
  EXPECT_NE(ts.find(std::string("Add: (a1: number, a2: number): Promise<number> => callByID(") + id + ", [a1, a2])"),
            std::string::npos)
      << ts;
  EXPECT_NE(ts.find("Subjects: (a1: string[]): Promise<string[]>"), std::string::npos) << ts;
  EXPECT_NE(ts.find("export const svc = {"), std::string::npos) << ts;
}

// Handle checks the token before it looks at op, id or name, so a message without the right token
// gets the same refusal whatever it asks for. With the token, a message with neither op, id nor
// name, or with args that are not an array, is malformed.
TEST(Bridge, HandlesMessagesWithTheTokenOnly) {
  Fixture f;
  std::vector<std::string> ops;
  Bridge b(f.r, "secret", [&](const std::string& op) { ops.push_back(op); });
  struct Case {
    std::string msg;
    std::string want;  // result JSON, or "!" + error text
  } cases[] = {
      {R"({"token":"secret","name":"svc.Mail.Add","args":[1,2]})", "3"},
      {R"({"token":"secret","id":)" + std::to_string(MethodID("svc.Mail.Add")) + R"(,"args":[4,5]})", "9"},
      {R"({"token":"secret","name":"svc.Mail.Check","args":[false]})", "!check failed"},
      // The record of the try goes to the page beside the error's text.
      {R"({"token":"secret","name":"svc.Mail.SignIn","args":[]})",
       "!\x1e" R"({"error":"imap connect: failed to login: imap: connection closed",)"
       R"("outcome":{"protocol":"imap","said":"nothing","stage":"sign-in"}})"},
      {R"({"name":"svc.Mail.Add","args":[1,2]})", "!bridge: call refused"},
      {R"({"token":"secreT","name":"svc.Mail.Add","args":[1,2]})", "!bridge: call refused"},
      {R"({"token":"secret","op":"drag"})", "null"},
      {R"({"op":"drag"})", "!bridge: call refused"},
      {R"({"token":"secret","args":[]})", "!bridge: malformed call"},
      {R"({"token":"secret","name":"svc.Mail.Add","args":{}})", "!bridge: malformed call"},
      {"not json", "!bridge: malformed call"},
  };
  for (const auto& c : cases) {
    auto r = b.Handle(c.msg);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.msg;
      EXPECT_EQ(r.error().Message(), c.want.substr(1)) << c.msg;
    } else {
      ASSERT_TRUE(r) << c.msg << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.msg;
    }
  }
  // Two rows ask for "drag", but only the one with the token may reach the callback.
  EXPECT_EQ(ops, std::vector<std::string>{"drag"});
}

TEST(Bridge, RefusesOversizedAndDeeplyNestedMessages) {
  Fixture f;
  Bridge b(f.r, "secret");
  auto call = [](const std::string& arg) {
    return R"({"token":"secret","name":"svc.Mail.Subjects","args":[)" + arg + "]}";
  };
  // Brackets inside strings do not nest.
  std::string in_text = "\"" + std::string(200, '[') + "\"";
  // The 200 brackets would exceed the limit of 64 if counted. As text they are skipped, leaving a
  // depth of 3: the message object, args and the list.
  auto ok = b.Handle(call("[" + in_text + "]"));
  ASSERT_TRUE(ok) << ok.error().Message();

  // These 64 arrays sit inside the message object and its args array, so the measured depth is 66.
  std::string deep = std::string(Bridge::kMaxNesting, '[') + std::string(Bridge::kMaxNesting, ']');
  auto nested = b.Handle(call(deep));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "bridge: call nested too deeply (at most 64 levels)");

  std::string big = call("[\"\"]");
  // The text ends in a quote, two brackets and a brace, so four characters from the end is just
  // before the closing quote. The message stays valid JSON and shallow, which leaves its size as
  // the only reason to refuse it.
  big.insert(big.size() - 4, Bridge::kMaxMessageBytes, 'x');  // inside the string argument
  auto large = b.Handle(big);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(),
            "bridge: call too large (" + std::to_string(big.size()) + " bytes, at most 67108864)");
}

}  // namespace
}  // namespace kestiva::shell
