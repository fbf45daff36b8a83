// The shape of the phone app's module graph, checked by the build (on the
// sources, type-only imports included) and by a test (on the built files
// the browser loads):
//   - the core: the app state, the hub client and its sealed channel, the
//     local store, the local marks and the snapshot, the shared widgets;
//     a core module imports only core modules;
//   - the screens: each imports only the core, never another screen (one
//     screen opens another through the core's `nav`, which the boot file
//     fills in);
//   - the boot file, app.js: the only module that imports screens;
//   - no import circle anywhere.
// A module that is in neither list is a fault too, so a new file says
// where it belongs.

export const BOOT = "app.js";
export const CORE = new Set([
  "ahead.js",
  "bodyparts.js",
  "core.js",
  "crypto.js",
  "e2e.js",
  "hub.js",
  "local.js",
  "mail.js",
  "pairlink.js",
  "push.js",
  "render.js",
  "rows.js",
  "scan.js",
  "store.js",
  "sync.js",
  "widgets.js",
]);
export const SCREENS = new Set([
  "actions.js",
  "assistant.js",
  "calendar.js",
  "compose.js",
  "edition.js",
  "gestures.js",
  "joins.js",
  "list.js",
  "menu.js",
  "pair.js",
  "perf.js",
  "reader.js",
  "search.js",
  "viewer.js",
]);

// The app's own modules a module's text imports: static imports and
// re-exports, type-only ones, and dynamic imports, in source or built form
// (a built import carries "?v=" and the build number).
export function ownImports(text) {
  const out = new Set();
  const re = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s*)["']\.\/([A-Za-z0-9_-]+)\.(?:js|ts)(?:\?v=\d+)?["']/g;
  for (const m of text.matchAll(re)) out.add(m[1] + ".js");
  return [...out].sort();
}

// Every fault of the graph of `files` ({name.js: text}), in words; empty
// when the graph has the shape above.
export function graphProblems(files) {
  const names = Object.keys(files).sort();
  const edges = new Map(names.map((n) => [n, ownImports(files[n]).filter((d) => d in files)]));
  const problems = [];
  const layer = (n) => (n === BOOT ? "boot" : CORE.has(n) ? "core" : SCREENS.has(n) ? "screen" : "");
  for (const n of names) {
    if (!layer(n)) problems.push(`${n} is neither a core module nor a screen (name it in modgraph.mjs)`);
    for (const d of edges.get(n)) {
      if (d === BOOT) problems.push(`${n} imports the boot file ${BOOT}`);
      else if (layer(n) === "core" && layer(d) === "screen") problems.push(`core module ${n} imports screen ${d}`);
      else if (layer(n) === "screen" && layer(d) === "screen") problems.push(`screen ${n} imports screen ${d}`);
    }
  }
  const cycle = findCycle(edges);
  if (cycle) problems.push(`import circle: ${cycle.join(" -> ")}`);
  return problems;
}

// One circle of the graph as the list of its modules (the first again at
// the end), or null.
export function findCycle(edges) {
  const state = new Map();
  const path = [];
  const visit = (n) => {
    state.set(n, "open");
    path.push(n);
    for (const d of edges.get(n) || []) {
      if (state.get(d) === "open") return [...path.slice(path.indexOf(d)), d];
      if (!state.has(d)) {
        const found = visit(d);
        if (found) return found;
      }
    }
    path.pop();
    state.set(n, "done");
    return null;
  };
  for (const n of [...edges.keys()].sort()) {
    if (state.has(n)) continue;
    const found = visit(n);
    if (found) return found;
  }
  return null;
}
