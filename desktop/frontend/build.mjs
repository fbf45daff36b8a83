// Builds the frontend into <out>/dist: type-checks, bundles src/main.ts into
// one script and copies the static files. The C++ build runs it with the
// frontend's build folder as <out>, which also holds node_modules and the
// generated client (src/generated/), so nothing generated lands in the source
// tree:
//
//   node build.mjs --out <build>/desktop/frontend
//
// Sources import the generated client as "./generated/bindings" as if it sat
// beside them, and the client imports "../bridge": the type checker joins the
// two folders through rootDirs and the bundler through the plugin below.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, rmSync, writeFileSync, readFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const root = dirname(fileURLToPath(import.meta.url));
const srcDir = join(root, "src");

const outFlag = process.argv.indexOf("--out");
if (outFlag < 0 || !process.argv[outFlag + 1]) {
  console.error("usage: node build.mjs --out <build folder of the frontend>");
  process.exit(2);
}
const out = resolve(process.argv[outFlag + 1]);
const modules = join(out, "node_modules");
const genSrc = join(out, "src");
const dist = join(out, "dist");
if (!existsSync(join(modules, "esbuild"))) {
  console.error(`build.mjs: ${modules} has no esbuild; run npm ci in ${out} first`);
  process.exit(1);
}

// The type checker's view: the source tsconfig, plus the generated folder as a
// second root of src/ and the build folder's node_modules for bare imports.
const tsconfig = join(out, "tsconfig.json");
const config = {
  extends: join(root, "tsconfig.json"),
  compilerOptions: {
    rootDirs: [genSrc, srcDir],
    typeRoots: [join(modules, "@types")],
    paths: { "*": [join(modules, "*"), join(modules, "@types", "*")] },
  },
  include: [srcDir, genSrc],
};
const configText = JSON.stringify(config, null, 2) + "\n";
if (!existsSync(tsconfig) || readFileSync(tsconfig, "utf8") !== configText) {
  writeFileSync(tsconfig, configText);
}

const require = createRequire(join(out, "package.json"));
execFileSync(process.execPath, [require.resolve("typescript/bin/tsc"), "--noEmit", "-p", tsconfig], {
  stdio: "inherit",
});

// src/ and the generated folder are one tree to the sources: a relative import
// resolves in the generated folder when it lands in generated/, else in src/.
const twoRoots = {
  name: "two-roots",
  setup(build) {
    build.onResolve({ filter: /^\.\.?\// }, (args) => {
      if (args.pluginData === "two-roots") return undefined;
      const base = [srcDir, genSrc].find((r) => args.resolveDir === r || args.resolveDir.startsWith(r + sep));
      if (!base) return undefined;
      const rel = relative(base, resolve(args.resolveDir, args.path));
      const root = rel === "generated" || rel.startsWith("generated" + sep) ? genSrc : srcDir;
      return build.resolve("./" + rel, { kind: args.kind, resolveDir: root, pluginData: "two-roots" });
    });
  },
};

const esbuild = require("esbuild");
rmSync(dist, { recursive: true, force: true });
mkdirSync(dist, { recursive: true });
await esbuild.build({
  entryPoints: [join(srcDir, "main.ts")],
  bundle: true,
  format: "iife",
  target: "es2020",
  minify: true,
  sourcemap: false,
  outfile: join(dist, "app.js"),
  logLevel: "warning",
  tsconfig,
  nodePaths: [modules],
  plugins: [twoRoots],
});
cpSync(join(root, "public"), dist, { recursive: true });
