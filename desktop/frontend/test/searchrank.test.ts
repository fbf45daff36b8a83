import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { rankBySubject, subjectKey } from "../src/logic/searchrank";

const row = (subject: string) => ({ email: { subject } });

describe("search order by subject", () => {
  // Newest first as the back end answers: the old exact match comes last.
  const answer = [
    row("Budgeting tips for spring"),
    row("Re: budget meeting moved"),
    row("Budgets 2027"),
    row("Minutes"),
    row("Re: Fwd:  Budget   Meeting "),
  ];
  const cases: { what: string; query: string; want: string[] }[] = [
    {
      what: "the exact subject first, then whole words, then the rest in their order",
      query: "budget meeting",
      want: ["Re: Fwd:  Budget   Meeting ", "Re: budget meeting moved", "Budgeting tips for spring", "Budgets 2027", "Minutes"],
    },
    {
      what: "a part of a word is no whole word",
      query: "budget",
      want: ["Re: budget meeting moved", "Re: Fwd:  Budget   Meeting ", "Budgeting tips for spring", "Budgets 2027", "Minutes"],
    },
    {
      what: "the search language keeps the back end's order",
      query: "from:ann budget",
      want: answer.map((r) => r.email.subject),
    },
    { what: "a quoted phrase too", query: '"budget meeting"', want: answer.map((r) => r.email.subject) },
  ];
  for (const c of cases) {
    it(c.what, () => assert.deepEqual(rankBySubject(answer, c.query).map((r) => r.email.subject), c.want));
  }

  it("reads subjects without their reply prefixes and case", () => {
    assert.equal(subjectKey("RE: fwd: AW:  Plan  B"), "plan b");
    assert.equal(subjectKey("Reply needed"), "reply needed");
  });
});
