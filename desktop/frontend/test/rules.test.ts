import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { parseRule, withField, writeRule, type Condition, type RuleModel } from "../src/logic/rules";

const from = (value: string): Condition => ({ kind: "text", field: "from", value });

describe("parseRule", () => {
  const cases: { what: string; rule: string; want: RuleModel | null }[] = [
    { what: "empty rule has no rows", rule: "   ", want: { match: "any", conditions: [] } },
    { what: "one term", rule: "from:a@x.com", want: { match: "any", conditions: [from("a@x.com")] } },
    {
      what: "the shape adding a sender builds: (rule) OR term",
      rule: "(from:a@x.com OR domain:y.org) OR from:b@z.com",
      want: {
        match: "any",
        conditions: [from("a@x.com"), { kind: "text", field: "domain", value: "y.org" }, from("b@z.com")],
      },
    },
    {
      what: "implicit and explicit AND, operators in any case, field names lower-cased",
      rule: 'From:bob and subject:"weekly report" is:list',
      want: {
        match: "all",
        conditions: [
          from("bob"),
          { kind: "text", field: "subject", value: "weekly report" },
          { kind: "flag", term: "is:list" },
        ],
      },
    },
    {
      what: "a value after a blank and a value with a colon",
      rule: "subject: hello OR subject:re:hi",
      want: {
        match: "any",
        conditions: [
          { kind: "text", field: "subject", value: "hello" },
          { kind: "text", field: "subject", value: "re:hi" },
        ],
      },
    },
    {
      what: "bare words and has: synonyms",
      rule: "invoice AND has:attachments",
      want: {
        match: "all",
        conditions: [
          { kind: "text", field: "text", value: "invoice" },
          { kind: "flag", term: "has:attachment" },
        ],
      },
    },
    { what: "mixed AND and OR keeps the text form", rule: "from:a OR from:b subject:c", want: null },
    { what: "NOT keeps the text form", rule: "NOT from:a", want: null },
    { what: "dates keep the text form", rule: "after:7d", want: null },
    { what: "unterminated quote", rule: 'subject:"x', want: null },
    { what: "missing paren", rule: "(from:a", want: null },
    { what: "dangling operator", rule: "from:a OR", want: null },
    { what: "unknown is: value", rule: "is:weird", want: null },
    { what: "text is not a field name", rule: "text:foo", want: null },
  ];
  for (const c of cases) {
    it(c.what, () => assert.deepEqual(parseRule(c.rule), c.want));
  }
});

describe("writeRule", () => {
  it("joins rows with the match and quotes values that hold separators", () => {
    const m: RuleModel = {
      match: "any",
      conditions: [from(" Ann@X.com "), { kind: "text", field: "subject", value: "a (b)" }, { kind: "flag", term: "is:unread" }],
    };
    assert.deepEqual(writeRule(m), { rule: 'from:Ann@X.com OR subject:"a (b)" OR is:unread', problems: [] });
  });

  it("reports rows it cannot write instead of changing their meaning", () => {
    const m: RuleModel = { match: "all", conditions: [from(""), from('say "hi"'), from("ok@x.com")] };
    assert.deepEqual(writeRule(m), { rule: "from:ok@x.com", problems: [0, 1] });
  });

  it("quotes bare words that would read as operators or fields", () => {
    const m: RuleModel = {
      match: "all",
      conditions: [
        { kind: "text", field: "text", value: "or" },
        { kind: "text", field: "text", value: "re:x" },
      ],
    };
    assert.equal(writeRule(m).rule, '"or" AND "re:x"');
  });

  it("reads back what it wrote", () => {
    const rules: RuleModel[] = [
      { match: "any", conditions: [from("a@x.com"), { kind: "text", field: "domain", value: "y.org" }] },
      {
        match: "all",
        conditions: [
          { kind: "text", field: "subject", value: "two words" },
          { kind: "text", field: "text", value: "AND" },
          { kind: "flag", term: "has:attachment" },
        ],
      },
    ];
    for (const m of rules) assert.deepEqual(parseRule(writeRule(m).rule), m);
  });
});

describe("withField", () => {
  it("keeps the value between text fields and drops it for flags", () => {
    const c = from("bob");
    assert.deepEqual(withField(c, "subject"), { kind: "text", field: "subject", value: "bob" });
    assert.deepEqual(withField(c, "is:list"), { kind: "flag", term: "is:list" });
    assert.deepEqual(withField({ kind: "flag", term: "is:list" }, "to"), { kind: "text", field: "to", value: "" });
  });
});
