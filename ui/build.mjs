// Builds the pages: bundles with esbuild (content-hashed names), writes index.html, the licence
// catalogue as its own script, and a C++ table of the Brotli-compressed files.
// Usage: node ui/build.mjs --out <dist folder> [--cpp <generated .cpp>] [--libs <linked libraries list>]
// (without --cpp: no table)
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { buildCatalogue } from './licenses/catalogue.mjs';

const uiDir = path.dirname(fileURLToPath(import.meta.url));
const rootDir = path.dirname(uiDir);

function arg(name, { optional = false } = {}) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) {
    if (optional) return null;
    throw new Error(`missing ${name}`);
  }
  return path.resolve(process.argv[i + 1]);
}

// The shared libraries on the executable's link line, one path a line, written by ui/CMakeLists.txt.
// A page build outside CMake (page tests) has none and lists no native library.
// The application's version, written once: project(zuvo VERSION x.y.z) in the top CMakeLists.txt.
function appVersion(root) {
  const found = /project\(\s*zuvo\s+VERSION\s+([0-9.]+)/.exec(fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8'));
  if (!found) throw new Error('no project(zuvo VERSION ...) in CMakeLists.txt');
  return found[1];
}

function linkedLibraries(file) {
  if (!file) {
    console.warn('build.mjs: no --libs, so the licence catalogue lists no native library');
    return [];
  }
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim() !== '');
}

const outDir = arg('--out');
const cppFile = arg('--cpp', { optional: true });
const libsFile = arg('--libs', { optional: true });
const assetsDir = path.join(outDir, 'assets');
fs.rmSync(outDir, { recursive: true, force: true });
fs.mkdirSync(assetsDir, { recursive: true });

// --- Bundle ------------------------------------------------------------------------------------

const catalogueFile = path.join(cppFile ? path.dirname(cppFile) : outDir + '.gen', 'licenses.generated.js');
// A first pass finds the bundled packages; the catalogue is then written and the final build made.
const licencesPlugin = (file) => ({
  name: 'zuvo-licenses',
  setup(b) {
    b.onResolve({ filter: /^zuvo:licenses$/ }, () => ({ path: file }));
  },
});

const common = {
  bundle: true,
  format: 'esm',
  splitting: true,
  minify: true,
  target: ['es2022'],
  outdir: assetsDir,
  publicPath: '/assets/',
  entryNames: '[name]-[hash]',
  chunkNames: 'chunk-[hash]',
  assetNames: '[name]-[hash]',
  loader: { '.png': 'file', '.woff2': 'file', '.svg': 'file' },
  metafile: true,
  logLevel: 'warning',
  absWorkingDir: rootDir,
  legalComments: 'none',
};

fs.mkdirSync(path.dirname(catalogueFile), { recursive: true });
fs.writeFileSync(catalogueFile, 'export default {entries:[],texts:{}};\n');
const probe = await build({ ...common, write: false, entryPoints: { index: path.join(uiDir, 'main.js') }, plugins: [licencesPlugin(catalogueFile)] });
const bundled = Object.keys(probe.metafile.inputs);
const catalogue = buildCatalogue({
  rootDir,
  version: appVersion(rootDir),
  bundledInputs: bundled,
  linkedLibraries: linkedLibraries(libsFile),
});
fs.writeFileSync(catalogueFile, `export default ${JSON.stringify(catalogue)};\n`);

const result = await build({
  ...common,
  entryPoints: [
    { in: path.join(uiDir, 'main.js'), out: 'index' },
    { in: 'zuvo:licenses', out: 'licenses' },
  ],
  plugins: [licencesPlugin(catalogueFile)],
});

let script = null;
let style = null;
for (const [file, meta] of Object.entries(result.metafile.outputs)) {
  if (meta.entryPoint && meta.entryPoint.endsWith('main.js')) {
    script = '/' + path.relative(outDir, path.resolve(rootDir, file));
    if (meta.cssBundle) style = '/' + path.relative(outDir, path.resolve(rootDir, meta.cssBundle));
  }
}
if (!script || !style) throw new Error('the page script or style sheet is missing from the build');
const html = fs.readFileSync(path.join(uiDir, 'index.html'), 'utf8').replace('%SCRIPT%', script).replace('%STYLE%', style);
fs.writeFileSync(path.join(outDir, 'index.html'), html);

// --- Asset table -------------------------------------------------------------------------------

function listFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const full = path.join(dir, d.name);
    return d.isDirectory() ? listFiles(full) : [full];
  });
}

if (!cppFile) process.exit(0);

const rows = [];
let arrays = '';
listFiles(outDir)
  .sort()
  .forEach((file, i) => {
    const bytes = fs.readFileSync(file);
    const packed = zlib.brotliCompressSync(bytes, {
      params: {
        [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
        [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
      },
    });
    const assetPath = '/' + path.relative(outDir, file).split(path.sep).join('/');
    let hex = '';
    for (let j = 0; j < packed.length; j++) hex += (j % 24 === 0 ? '\n' : '') + '0x' + packed[j].toString(16) + ',';
    arrays += `alignas(16) const unsigned char a${i}[] = {${hex}\n};\n`;
    rows.push(`    {"${assetPath}", a${i}, ${packed.length}, ${bytes.length}},`);
  });

const cpp = `// Generated by ui/build.mjs: the built pages, Brotli-compressed. Do not edit.
#include "ui_assets.h"

namespace {
${arrays}
const zuvo::desktop::EmbeddedAsset table[] = {
${rows.join('\n')}
};
} // namespace

namespace zuvo::ui {
std::span<const desktop::EmbeddedAsset> embedded_assets() { return table; }
} // namespace zuvo::ui
`;
fs.writeFileSync(cppFile, cpp);
