// The SDK's own client doing the round trips that bench/mcp times for ours,
// so the two can be read side by side:
//
//   node sdk_client.mjs stdio <n> <command> [args...]   spawn + initialize + close, n times
//   node sdk_client.mjs http <n> <url>                  one session, then n tools/call (echo)
//
// Prints one JSON line: {"kind", "n", "meanMs", "minMs"}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [kind, nText, ...rest] = process.argv.slice(2);
const n = Number(nText);
const times = [];

if (kind === "stdio") {
  const [command, ...args] = rest;
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    const client = new Client({ name: "sdk-bench", version: "1.0.0" });
    await client.connect(new StdioClientTransport({ command, args, stderr: "ignore" }));
    await client.close();
    times.push(performance.now() - start);
  }
} else if (kind === "http") {
  const client = new Client({ name: "sdk-bench", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(rest[0])));
  for (let i = 0; i < n + 5; i++) {
    const start = performance.now();
    await client.callTool({ name: "echo", arguments: { message: "hello" } });
    if (i >= 5) times.push(performance.now() - start);  // the first calls warm the connection and the JIT
  }
  await client.close();
} else {
  console.error("usage: sdk_client.mjs stdio|http <n> ...");
  process.exit(2);
}
const mean = times.reduce((a, b) => a + b, 0) / times.length;
console.log(JSON.stringify({ kind, n, meanMs: mean, minMs: Math.min(...times) }));
