import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { hubReachLine, outOfReachLine, type ReachFacts } from "../src/logic/hubreach";

describe("the status line while the sync server is out of reach", () => {
  it("says so with what still works, or the engine's sentence for a failure the user must mend", () => {
    const cases: [string, ReachFacts | null, string | null][] = [
      ["not read yet", null, null],
      ["answering", { enabled: true, serverReachable: true, reachError: "" }, null],
      ["sync off, an old failure recorded", { enabled: false, serverReachable: false, reachError: "can't reach the sync server — is it running?" }, null],
      [
        "a cut connection",
        { enabled: true, serverReachable: false, reachError: "can't reach the sync server — is it running?: e2e: transport: EOF" },
        outOfReachLine,
      ],
      ["the relay says the hub is not there", { enabled: true, serverReachable: false, reachError: "sync server returned 502" }, outOfReachLine],
      ["no words at all", { enabled: true, serverReachable: false }, outOfReachLine],
      [
        "a session the hub no longer knows",
        { enabled: true, serverReachable: false, reachError: "This device lost its sync session. Link it again to resume syncing." },
        "This device lost its sync session. Link it again to resume syncing.",
      ],
    ];
    for (const [name, st, want] of cases) assert.equal(hubReachLine(st), want, name);
  });
});
