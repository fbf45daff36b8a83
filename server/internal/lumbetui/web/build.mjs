// Builds Lumbet, the phone web app, into <out>/assets and writes the
// assembler file that embeds those files into kestiva-sync:
//
//   node build.mjs --out <build>/server/internal/lumbetui/web --asm <file.S>
//
// <out> holds node_modules (npm ci from the locked package.json), so nothing
// generated lands in the source tree. Each TypeScript file becomes one ES
// module of the same name (no bundling), so the served names stay the ones
// the service worker, the import map and the shell audit list. Then:
//   - own imports are rewritten to "./x.js?v=BUILD": a new URL per release
//     is what gets a new file past a cache that still holds the old one;
//   - index.html gets the import map (SHA-384 integrity of every module) and
//     the module preloads, and BUILD wherever the template says __BUILD__;
//   - sw.js (written by hand) gets BUILD stamped in;
//   - manifest.json lists the SHA-256 of every served file, for the release
//     tool to sign;
//   - a self-test reads the outputs back and checks them against the map.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync, gzipSync } from "node:zlib";
import { graphProblems } from "./modgraph.mjs";

// One number names a release of the shell; every file's URL carries it.
export const BUILD = "200";

const root = dirname(fileURLToPath(import.meta.url));
const srcDir = join(root, "src");
const staticDir = join(root, "static");

function arg(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}
const outArg = arg("--out");
if (!outArg) {
  console.error("usage: node build.mjs --out <build folder of the phone app> [--asm <assets.S>]");
  process.exit(2);
}
const out = resolve(outArg);
const asmPath = arg("--asm") ? resolve(arg("--asm")) : undefined;
const modules = join(out, "node_modules");
if (!existsSync(join(modules, "esbuild"))) {
  console.error(`build.mjs: ${modules} has no esbuild; run npm ci in ${out} first`);
  process.exit(1);
}
const require = createRequire(join(out, "package.json"));
const esbuild = require("esbuild");

// The type checker sees the sources with the build folder's packages.
const tsconfig = join(out, "tsconfig.json");
const config = {
  extends: join(root, "tsconfig.json"),
  compilerOptions: {
    typeRoots: [join(modules, "@types")],
    baseUrl: out,
    paths: { "*": [join(modules, "*")] },
  },
  include: [srcDir],
};
const configText = JSON.stringify(config, null, 2) + "\n";
if (!existsSync(tsconfig) || readFileSync(tsconfig, "utf8") !== configText) writeFileSync(tsconfig, configText);
execFileSync(process.execPath, [require.resolve("typescript/bin/tsc"), "--noEmit", "-p", tsconfig], { stdio: "inherit" });

// The modules keep their layers (a core, screens that import only the
// core, one boot file) and import each other in no circle.
const sourceGraph = Object.fromEntries(
  readdirSync(srcDir)
    .filter((f) => f.endsWith(".ts") && !f.endsWith(".d.ts"))
    .map((f) => [f.replace(/\.ts$/, ".js"), readFileSync(join(srcDir, f), "utf8")]),
);
const sourceProblems = graphProblems(sourceGraph);
if (sourceProblems.length) {
  console.error("build.mjs: the module graph is out of shape:\n  " + sourceProblems.join("\n  "));
  process.exit(1);
}

// Built into a fresh folder, then swapped in, so a failed build never leaves
// half a shell for the embedding step.
const staging = join(out, "assets.new");
const assets = join(out, "assets");
rmSync(staging, { recursive: true, force: true });
mkdirSync(join(staging, "vendor"), { recursive: true });
mkdirSync(join(staging, "fonts"), { recursive: true });

// 1. Own modules, one file each.
const ownSources = readdirSync(srcDir).filter((f) => f.endsWith(".ts") && !f.endsWith(".d.ts"));
await esbuild.build({
  entryPoints: ownSources.map((f) => join(srcDir, f)),
  bundle: false,
  format: "esm",
  target: "es2022",
  // Minified: the phone fetches every byte before its first paint over a
  // slow link, and the hub serves the files as they are.
  minify: true,
  outdir: staging,
  logLevel: "warning",
  charset: "utf8",
});
const own = ownSources.map((f) => f.replace(/\.ts$/, ".js"));

// 2. Vendored libraries: each an ES module of its own, with its licence.
const vendorEntries = {
  "noble-curves.js": 'export { ed25519, x25519 } from "@noble/curves/ed25519.js";',
  "noble-hashes-hkdf.js": 'export { hkdf, extract, expand } from "@noble/hashes/hkdf.js";',
  "noble-hashes-sha256.js": 'export { sha256 } from "@noble/hashes/sha2.js";',
  "noble-hashes-crypto.js": 'export { randomBytes } from "@noble/hashes/utils.js";',
  "jsqr.js": 'import jsQR from "jsqr"; export default jsQR;',
};
for (const [name, contents] of Object.entries(vendorEntries)) {
  await esbuild.build({
    stdin: { contents, resolveDir: out, loader: "js" },
    bundle: true,
    format: "esm",
    target: "es2022",
    minify: true,
    legalComments: "none",
    outfile: join(staging, "vendor", name),
    logLevel: "warning",
  });
}
const pkgDir = (name) => join(modules, ...name.split("/"));
const pdfBuild = join(pkgDir("pdfjs-dist"), "build");
cpSync(join(pdfBuild, "pdf.min.mjs"), join(staging, "vendor", "pdf.min.mjs"));
cpSync(join(pdfBuild, "pdf.worker.min.mjs"), join(staging, "vendor", "pdf.worker.min.mjs"));
const licences = [
  ["@noble/curves", "noble-curves.LICENSE.txt"],
  ["@noble/hashes", "noble-hashes.LICENSE.txt"],
  ["jsqr", "jsqr.LICENSE.txt"],
  ["pdfjs-dist", "pdfjs.LICENSE.txt"],
];
for (const [pkg, name] of licences) {
  const dir = pkgDir(pkg);
  const file = readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
  if (!file) throw new Error(`build.mjs: ${pkg} ships no licence file`);
  cpSync(join(dir, file), join(staging, "vendor", name));
}
const fontDir = pkgDir("@fontsource-variable/hanken-grotesk");
cpSync(join(fontDir, "files", "hanken-grotesk-latin-wght-normal.woff2"), join(staging, "fonts", "hanken-grotesk-latin.woff2"));
cpSync(join(fontDir, "files", "hanken-grotesk-latin-ext-wght-normal.woff2"), join(staging, "fonts", "hanken-grotesk-latin-ext.woff2"));
cpSync(join(fontDir, "LICENSE"), join(staging, "fonts", "OFL.txt"));

// 3. Static files and the icons.
cpSync(staticDir, staging, { recursive: true });
for (const [name, size, maskable] of [
  ["icon-192.png", 192, false],
  ["icon-512.png", 512, false],
  ["icon-maskable-512.png", 512, true],
  ["apple-touch-icon.png", 180, true],
]) {
  writeFileSync(join(staging, name), iconPNG(size, maskable));
}

// 4. The build number on every own import.
const ownSet = new Set(own);
const importRe = /((?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)["'])\.\/([A-Za-z0-9_-]+\.js)(["'])/g;
for (const f of own) {
  const p = join(staging, f);
  const text = readFileSync(p, "utf8").replace(importRe, (m, pre, name, post) =>
    ownSet.has(name) ? `${pre}./${name}?v=${BUILD}${post}` : m,
  );
  writeFileSync(p, text);
}
const sw = join(staging, "sw.js");
writeFileSync(sw, readFileSync(sw, "utf8").replaceAll("__BUILD__", BUILD));

// 5. The import map and the preloads. The app's own modules and the crypto
// libraries are preloaded; the later screens (the modules app.js imports
// only when they are first needed), the QR decoder and the PDF renderer
// load on demand and are only pinned.
const sri = (p) => "sha384-" + createHash("sha384").update(readFileSync(p)).digest("base64");
const moduleURLs = [
  ...["app.js", ...own.filter((f) => f !== "app.js").sort()].map((f) => [`./${f}?v=${BUILD}`, join(staging, f)]),
  ...Object.keys(vendorEntries).map((f) => [`./vendor/${f}`, join(staging, "vendor", f)]),
  ["./vendor/pdf.min.mjs", join(staging, "vendor", "pdf.min.mjs")],
];
const integrity = Object.fromEntries(moduleURLs.map(([url, p]) => [url, sri(p)]));
const importMap = JSON.stringify({ integrity });
const appText = readFileSync(join(staging, "app.js"), "utf8");
const lazyOwn = own.filter((f) => appText.includes(`import("./${f}?v=${BUILD}")`));
const onDemand = new Set(["./vendor/jsqr.js", "./vendor/pdf.min.mjs", "./app.js?v=" + BUILD, ...lazyOwn.map((f) => `./${f}?v=${BUILD}`)]);
const preloads = moduleURLs
  .filter(([url]) => !onDemand.has(url))
  .map(([url]) => `<link rel="modulepreload" href="${url}" integrity="${integrity[url]}">`)
  .join("\n    ");
for (const page of ["index.html", "preview.html"]) {
  const p = join(staging, page);
  const text = readFileSync(p, "utf8")
    .replace("<!--IMPORTMAP-->", `<script type="importmap">${importMap}</script>`)
    .replace("<!--PRELOADS-->", preloads)
    .replaceAll("__BUILD__", BUILD);
  writeFileSync(p, text);
}

// 6. The code list the release tool signs.
const files = listFiles(staging).filter((f) => f !== "manifest.json" && f !== "manifest.json.sig");
const manifest = {
  schema: 1,
  kind: "kestiva-lumbet-shell",
  build: "b" + BUILD,
  files: Object.fromEntries(files.map((f) => [f, createHash("sha256").update(readFileSync(join(staging, f))).digest("hex")])),
};
writeFileSync(join(staging, "manifest.json"), JSON.stringify(manifest, null, 1) + "\n");

// 7. Self-test: what ships must match what the page pins.
selfTest(staging);

rmSync(assets, { recursive: true, force: true });
renameSync(staging, assets);
if (asmPath) writeAsm(asmPath, assets);
printSizes(assets);

function listFiles(dir, base = dir) {
  const outList = [];
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) outList.push(...listFiles(p, base));
    else outList.push(relative(base, p).split(sep).join("/"));
  }
  return outList;
}

function selfTest(dir) {
  const html = readFileSync(join(dir, "index.html"), "utf8");
  const m = /<script type="importmap">(.*?)<\/script>/s.exec(html);
  if (!m) throw new Error("self-test: index.html has no import map");
  const map = JSON.parse(m[1]);
  if (!/app\.js\?v=(\d+)/.exec(html) || /app\.js\?v=(\d+)/.exec(html)[1] !== BUILD) {
    throw new Error("self-test: index.html does not name app.js of this build first");
  }
  for (const [url, want] of Object.entries(map.integrity)) {
    const file = join(dir, url.replace(/^\.\//, "").replace(/\?.*$/, ""));
    if (sri(file) !== want) throw new Error(`self-test: ${url} does not match its integrity value`);
  }
  for (const f of own) {
    const text = readFileSync(join(dir, f), "utf8");
    for (const im of text.matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)["']\.\/([^"'?]+)(\?v=\d+)?["']/g)) {
      if (ownSet.has(im[1]) && im[2] !== `?v=${BUILD}`) throw new Error(`self-test: ${f} imports ./${im[1]} without this build`);
      if (!existsSync(join(dir, im[1]))) throw new Error(`self-test: ${f} imports ./${im[1]}, which is not built`);
    }
  }
  const built = graphProblems(Object.fromEntries(own.map((f) => [f, readFileSync(join(dir, f), "utf8")])));
  if (built.length) throw new Error("self-test: " + built.join("; "));
  const swText = readFileSync(join(dir, "sw.js"), "utf8");
  if (swText.includes("__BUILD__") || !swText.includes(`"${BUILD}"`)) throw new Error("self-test: sw.js carries no build");
  // The offline shell holds every own module, the ones loaded on demand too.
  for (const f of own) {
    if (!swText.includes(`"./${f}?v=" + V`)) throw new Error(`self-test: sw.js does not keep ${f} in its shell`);
  }
  const mf = JSON.parse(readFileSync(join(dir, "manifest.json"), "utf8"));
  for (const name of ["index.html", "app.js", "sw.js"]) {
    if (!mf.files[name]) throw new Error(`self-test: manifest.json does not list ${name}`);
  }
}

// The embedding: one .incbin per file and a table of (name, bytes, size),
// ended by a null name. The digest comment changes whenever a file does, so
// the assembler (and ccache) see a new source.
function writeAsm(path, dir) {
  const list = listFiles(dir);
  const digest = createHash("sha256");
  for (const f of list) digest.update(f + "\0").update(readFileSync(join(dir, f)));
  const lines = [
    "/* Generated by server/internal/lumbetui/web/build.mjs; do not edit. */",
    `/* content ${digest.digest("hex")} */`,
    '\t.section .rodata.kestiva_lumbetui,"a"',
  ];
  list.forEach((f, i) => {
    const abs = join(dir, f).replaceAll("\\", "\\\\").replaceAll('"', '\\"');
    lines.push(`\t.balign 16`, `.Lfile${i}:`, `\t.incbin "${abs}"`, `.Lfile${i}_end:`, `\t.byte 0`);
    lines.push(`.Lname${i}:`, `\t.asciz "${f}"`);
  });
  lines.push('\t.section .data.rel.ro.kestiva_lumbetui,"aw"', "\t.balign 8", "\t.globl kestiva_lumbetui_files",
    "kestiva_lumbetui_files:");
  list.forEach((_, i) => lines.push(`\t.quad .Lname${i}, .Lfile${i}, .Lfile${i}_end - .Lfile${i}`));
  lines.push("\t.quad 0, 0, 0", '\t.section .note.GNU-stack,"",@progbits', "");
  const text = lines.join("\n");
  if (!existsSync(path) || readFileSync(path, "utf8") !== text) {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  }
}

function printSizes(dir) {
  const html = readFileSync(join(dir, "index.html"), "utf8");
  const first = [...html.matchAll(/<link rel="modulepreload" href="\.\/([^"?]+)/g)].map((m) => m[1]);
  first.push("app.js");
  let raw = 0;
  let gz = 0;
  for (const f of first) {
    const b = readFileSync(join(dir, f));
    raw += b.length;
    gz += gzipSync(b, { level: 9 }).length;
  }
  let later = 0;
  for (const f of lazyOwn) later += readFileSync(join(dir, f)).length;
  console.log(`lumbet b${BUILD}: script before first paint ${(raw / 1024).toFixed(1)} KiB, ${(gz / 1024).toFixed(1)} KiB gzip (${first.length} modules; ${lazyOwn.length} screen modules of ${(later / 1024).toFixed(1)} KiB, jsQR and pdf.js load on demand)`);
}

// App icons drawn here rather than kept as binaries: a round mark on the
// app's dark ground (full bleed for the maskable and home-screen forms).
function iconPNG(size, fullBleed) {
  const bg = [0x13, 0x12, 0x18];
  const fg = [0xf2, 0xb7, 0x4a];
  const rows = [];
  const c = (size - 1) / 2;
  const outer = size * (fullBleed ? 0.5 : 0.46);
  const ring = size * 0.3;
  const hole = size * 0.17;
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const d = Math.hypot(x - c, y - c);
      const corner = fullBleed ? true : d <= outer;
      const px = !corner ? [0, 0, 0, 0] : d <= ring && d >= hole ? [...fg, 255] : [...bg, 255];
      px.forEach((v, k) => (row[1 + x * 4 + k] = v));
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
