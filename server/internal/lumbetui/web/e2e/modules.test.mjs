// The phone app's module graph: a core the screens share, screens that
// import only the core, one boot file, and no import circle, in the sources
// and in the files the browser loads.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { test, OUT, SOURCE } from "./harness.mjs";
import { graphProblems, ownImports } from "../modgraph.mjs";

const read = (dir, ext) =>
  Object.fromEntries(
    readdirSync(dir)
      .filter((f) => f.endsWith(ext) && !f.endsWith(".d.ts"))
      .map((f) => [f.replace(/\.ts$/, ".js"), readFileSync(join(dir, f), "utf8")]),
  );

test("the sources and the built modules keep the layers and import in no circle", () => {
  const sources = read(join(SOURCE, "server/internal/lumbetui/web/src"), ".ts");
  // The service worker is a script of its own, not a module of the app.
  const { "sw.js": _sw, ...built } = read(join(OUT, "assets"), ".js");
  assert.deepEqual(graphProblems(sources), []);
  assert.deepEqual(graphProblems(built), []);
  // The same modules on both sides: a built file no source names, or the
  // reverse, would leave part of the app unchecked.
  assert.deepEqual(Object.keys(built).sort(), Object.keys(sources).sort());
  // The later screens stay the boot file's to load on first use.
  assert.deepEqual(
    [...built["app.js"].matchAll(/import\("\.\/([a-z]+\.js)\?v=\d+"\)/g)].map((m) => m[1]).sort(),
    ["actions.js", "assistant.js", "calendar.js", "compose.js", "edition.js", "perf.js", "viewer.js"],
  );
});

test("each fault of the graph is named", () => {
  const cases = [
    { name: "a circle through the boot file", files: { "app.js": 'import { a } from "./list.js";', "list.js": 'import { b } from "./app.js";' }, want: ["list.js imports the boot file app.js", "import circle: app.js -> list.js -> app.js"] },
    { name: "a screen importing a screen", files: { "reader.js": 'import type { Draft } from "./compose.js";', "compose.js": "" }, want: ["screen reader.js imports screen compose.js"] },
    { name: "the core loading a screen", files: { "core.js": 'const m = () => import("./edition.js?v=200");', "edition.js": "" }, want: ["core module core.js imports screen edition.js"] },
    { name: "a circle inside the core", files: { "core.js": 'import{x}from"./sync.js?v=200";', "sync.js": 'export { y } from "./core.js";' }, want: ["import circle: core.js -> sync.js -> core.js"] },
    { name: "a module of no layer", files: { "extra.js": "" }, want: ["extra.js is neither a core module nor a screen (name it in modgraph.mjs)"] },
    { name: "the shape the app has", files: { "app.js": 'import * as l from "./list.js"; const a = () => import("./actions.js");', "list.js": 'import { hub } from "./core.js";', "actions.js": 'import { nav } from "./core.js";', "core.js": 'import { Hub } from "./hub.js";', "hub.js": "" }, want: [] },
  ];
  for (const c of cases) assert.deepEqual(graphProblems(c.files), c.want, c.name);
  // Vendored libraries and the app's own paths below a folder are no modules of the graph.
  assert.deepEqual(ownImports('import { x } from "./vendor/noble-curves.js"; import "./fonts/a.js";'), []);
});
