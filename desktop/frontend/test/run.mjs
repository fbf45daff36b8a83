// Runs the unit tests of the page's pure logic with Node's test runner. The
// tests are TypeScript, so each is bundled first with the esbuild that the
// frontend's build folder holds:
//
//   node test/run.mjs --out <build>/desktop/frontend
import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const outFlag = process.argv.indexOf("--out");
if (outFlag < 0 || !process.argv[outFlag + 1]) {
  console.error("usage: node test/run.mjs --out <build folder of the frontend>");
  process.exit(2);
}
const out = resolve(process.argv[outFlag + 1]);
const require = createRequire(join(out, "package.json"));
const esbuild = require("esbuild");

const dist = join(out, "test-dist");
rmSync(dist, { recursive: true, force: true });
mkdirSync(dist, { recursive: true });
const tests = readdirSync(here).filter((f) => f.endsWith(".test.ts"));
await esbuild.build({
  entryPoints: tests.map((f) => join(here, f)),
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  outdir: dist,
  outExtension: { ".js": ".mjs" },
  logLevel: "warning",
});
const files = tests.map((f) => join(dist, f.replace(/\.ts$/, ".mjs")));
const run = spawnSync(process.execPath, ["--test", ...files], { stdio: "inherit", env: { ...process.env, TZ: "UTC" } });
process.exit(run.status ?? 1);
