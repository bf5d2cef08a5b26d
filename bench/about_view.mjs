#!/usr/bin/env node
// About view benchmark in chromium with the full generated licence catalogue: first open until the
// list shows (the catalogue script fetched and parsed, the closed entries rendered), the re-filter
// after one keystroke in the search field, and whether any licence text is in the page while every
// entry is closed.
//
//   node bench/about_view.mjs [--build build/test] [--runs 5]
//
// Targets: first open under 300 ms, a keystroke under 16 ms.
import { build } from 'esbuild';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const opt = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
// A smoke run (bench/smoke.sh): one run over the given build.
const smoke = process.env.ZUVO_BENCH_SMOKE;
const buildDir = path.resolve(root, smoke || opt('--build', 'build/test'));
const runs = smoke ? 1 : Number(opt('--runs', '5'));
const libs = path.join(buildDir, 'ui/linked_libraries.txt');
if (!fs.existsSync(libs)) throw new Error(`${libs} is missing: configure ${buildDir} first`);

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-about-bench-'));
const pageBuild = spawnSync(process.execPath, ['ui/build.mjs', '--out', path.join(tmp, 'dist'), '--cpp', path.join(tmp, 'gen/ui.cpp'), '--libs', libs], {
  cwd: root,
  encoding: 'utf8',
});
if (pageBuild.status !== 0) throw new Error(pageBuild.stderr);
const catalogueFile = path.join(tmp, 'gen/licenses.generated.js');

// A page with nothing but the about view over a host that only knows the version.
const entry = path.join(tmp, 'entry.js');
fs.writeFileSync(
  entry,
  `import { h, render } from 'preact';
import ${JSON.stringify(path.join(root, 'ui/style.css'))};
import { AboutPage } from ${JSON.stringify(path.join(root, 'ui/views/about/about_page.js'))};
const host = { getVersion: async () => '0.1.1' };
window.__openAbout = () => new Promise((resolve) => {
  const t0 = performance.now();
  const done = () => document.querySelector('.zuvo-about-list') && (observer.disconnect(), resolve(performance.now() - t0));
  const observer = new MutationObserver(done);
  observer.observe(document.body, { childList: true, subtree: true });
  render(h(AboutPage, { host, onBack() {} }), document.getElementById('root'));
});
window.__type = async (text) => {
  const field = document.querySelector('input[aria-label="Search licences"]');
  const t0 = performance.now();
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await new Promise((r) => setTimeout(r, 0));
  void document.body.offsetHeight;
  return performance.now() - t0;
};
`,
);
const out = path.join(tmp, 'www');
await build({
  entryPoints: { index: entry },
  bundle: true,
  format: 'esm',
  splitting: true,
  minify: true,
  outdir: out,
  loader: { '.woff2': 'file', '.png': 'file' },
  absWorkingDir: root,
  nodePaths: [path.join(root, 'node_modules')],
  logLevel: 'warning',
  plugins: [{ name: 'licences', setup: (b) => b.onResolve({ filter: /^zuvo:licenses$/ }, () => ({ path: catalogueFile })) }],
});
fs.writeFileSync(path.join(out, 'index.html'), '<!doctype html><link rel="stylesheet" href="index.css"><div id="root" style="width:420px;height:560px"></div><script type="module" src="index.js"></script>');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };
const server = http.createServer((req, res) => {
  const file = path.join(out, path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)));
  if (!file.startsWith(out) || !fs.existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' }).end(fs.readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const { chromium } = await import('playwright-core');
const browser = await chromium.launch({ executablePath: process.env.ZUVO_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const opens = [];
const keys = [];
let entries = 0;
let textsWhileClosed = 0;
for (let i = 0; i < runs; i++) {
  const context = await browser.newContext({ viewport: { width: 420, height: 560 } });
  const page = await context.newPage();
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => typeof window.__openAbout === 'function');
  opens.push(await page.evaluate(() => window.__openAbout()));
  entries = await page.evaluate(() => document.querySelectorAll('details').length);
  textsWhileClosed = Math.max(textsWhileClosed, await page.evaluate(() => document.querySelectorAll('pre').length));
  for (const text of ['m', 'mi', 'mit', 'mi', 'm', '']) keys.push(await page.evaluate((t) => window.__type(t), text));
  await context.close();
}
await browser.close();
server.close();
fs.rmSync(tmp, { recursive: true, force: true });

const ms = (x) => `${x.toFixed(1)} ms`;
console.log(`entries shown: ${entries}`);
console.log(`first open until the list shows: median ${ms(median(opens))}, worst ${ms(Math.max(...opens))} (target < 300 ms)`);
console.log(`keystrokes: ${keys.map((k) => k.toFixed(1)).join(" ")}`);
console.log(`re-filter after one keystroke: median ${ms(median(keys))}, worst ${ms(Math.max(...keys))} (target < 16 ms)`);
console.log(`licence texts in the page while all entries are closed: ${textsWhileClosed} (target 0)`);
