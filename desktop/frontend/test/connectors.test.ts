import assert from "node:assert/strict";
import { test } from "node:test";
import { badges, commandLine, needsClientID, parseArgs, parseEnv, toggleAllowed } from "../src/logic/connectors";

test("local server form: one argument per line, NAME=value environment", () => {
  assert.deepEqual(parseArgs("-y\n\n  \n@scope/server\n--flag= a b"), ["-y", "@scope/server", "--flag= a b"]);
  assert.deepEqual(parseEnv("TOKEN=a=b\n\nDEBUG=").env, { TOKEN: "a=b", DEBUG: "" });
  const cases: [string, string][] = [
    ["novalue", "Line 1: write NAME=value."],
    ["OK=1\n=x", "Line 2: write NAME=value."],
    ["1BAD=x", 'Line 1: "1BAD" is not a variable name.'],
  ];
  for (const [text, err] of cases) assert.equal(parseEnv(text).error, err, text);
});

test("badges and the approval's command line", () => {
  const base = {
    name: "n", endpoint: "", enabled: true, connected: true, transport: "stdio", local: true, groupIds: [1],
    needsApproval: false, command: "npx", args: ["-y", "a b"], authType: "none",
  };
  assert.deepEqual(badges(base), ["local", "connected"]);
  assert.deepEqual(badges({ ...base, needsApproval: true }), ["local", "needs approval"]);
  assert.deepEqual(badges({ ...base, local: false, connected: false, enabled: false }), ["not connected", "off"]);
  assert.equal(commandLine("npx", ["-y", "a b", ""]), 'npx -y "a b" ""');
});

test("the pre-registered client error leads to the client form", () => {
  assert.ok(needsClientID('mcp: "Notion" needs a pre-registered OAuth client id — register an app'));
  assert.ok(!needsClientID("mcp: waiting for authorization: context deadline exceeded"));
  assert.ok(!needsClientID(null));
});

test("switching one tool writes out the tools allowed now", () => {
  const tools = [
    { name: "read", description: "", allowed: true, writes: false },
    { name: "write", description: "", allowed: false, writes: true },
    { name: "legacy", description: "", allowed: false, writes: true },
  ];
  assert.deepEqual(toggleAllowed(tools, "write", true), ["read", "write"]);
  // Nothing allowed cannot be written as a list (empty means the default).
  assert.equal(toggleAllowed(tools, "read", false), null);
});
