// The built pages in Debian's chromium, over the fake host: builds the pages once per test process,
// serves them on loopback with the application's content security policy, and opens each window's
// page with the host's globals installed before any page script runs.
//
//   const pages = await startPages();                 // build + server + browser
//   const host = new FakeHost();
//   const chat = await pages.open(host, { label: 'chat' });   // 420 x 560; mascot: 184 x 184
//   ... await chat.screenshot({ path }) ...; host.assertClean(); await pages.close();
//
// A CSP violation, an uncaught page error or a failed page request is a problem of the host.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { installHostGlobals } from './fake_host.js';
import { outOfViewIn } from '../support/out_of_view.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const WINDOW_SIZES = Object.freeze({ mascot: { width: 184, height: 184 }, chat: { width: 420, height: 560 } });

/** The policy the application sends with every page, read from where it is compiled in. */
export function contentSecurityPolicy() {
  const header = fs.readFileSync(path.join(root, 'src/lib/app_context.h'), 'utf8');
  const m = header.match(/k_content_security_policy\s*=\s*"([^"]+)"/);
  if (!m) throw new Error('no content security policy in src/lib/app_context.h');
  return m[1];
}

let built = null;
/** Builds the pages into a temporary folder (once per process); gives the folder. */
export function buildPages() {
  if (built) return built;
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-pages-'));
  const r = spawnSync(process.execPath, ['ui/build.mjs', '--out', path.join(out, 'dist')], {
    cwd: root,
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`page build failed: ${r.stderr || r.stdout}`);
  built = path.join(out, 'dist');
  return built;
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };

function serve(dir, csp) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const rel = url.pathname === '/' ? '/index.html' : decodeURIComponent(url.pathname);
    const file = path.join(dir, path.normalize(rel));
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[path.extname(file)] || 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type === 'text/html') headers['Content-Security-Policy'] = csp;
    res.writeHead(200, headers).end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page before its scripts: the host's globals over two bindings to the node side.
function pageBootstrap({ label, install }) {
  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  // eslint-disable-next-line no-new-func
  const installHostGlobals = new Function(`return (${install})`)();
  installHostGlobals(window, label, {
    post: (text) => window.__zuvoHostPost(text),
    raw: (cmd, headers, bytes, kind) => window.__zuvoHostRaw(cmd, headers, toBase64(bytes), kind),
  });
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__zuvoHostProblem(`content security policy: ${e.violatedDirective} blocked ${e.blockedURI}`);
  });
}

export async function startPages({ headless = true } = {}) {
  const { chromium } = await import('playwright-core');
  const dir = buildPages();
  const server = await serve(dir, contentSecurityPolicy());
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: process.env.ZUVO_CHROMIUM || '/usr/bin/chromium',
    headless,
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });

  /**
   * Opens the page of the window `label` in a context of its own (window size, reduced motion).
   * @param {import('./fake_host.js').FakeHost} host
   */
  async function open(host, { label, reducedMotion = 'no-preference', viewport, permissions = [] } = {}) {
    const context = await browser.newContext({
      viewport: viewport || WINDOW_SIZES[label] || WINDOW_SIZES.mascot,
      reducedMotion,
      permissions,
    });
    const page = await context.newPage();
    const consoleLines = [];
    page.consoleLines = consoleLines;
    page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => host.problems.push(`${label}: page error: ${e.message}`));
    page.on('requestfailed', (r) => host.problems.push(`${label}: request failed: ${r.url()} ${r.failure()?.errorText}`));
    await page.exposeBinding('__zuvoHostPost', (_src, text) => host.handleMessage(label, text));
    await page.exposeBinding('__zuvoHostRaw', (_src, cmd, headers, b64, kind) =>
      host.handleRaw(label, cmd, headers, new Uint8Array(Buffer.from(b64, 'base64')), kind),
    );
    await page.exposeBinding('__zuvoHostProblem', (_src, text) => host.problems.push(`${label}: ${text}`));
    await page.addInitScript(pageBootstrap, { label, install: installHostGlobals.toString() });

    // Events are delivered one after the other, as evaluate_javascript does; one sent while the page
    // navigates is lost, as in the application.
    let chain = Promise.resolve();
    const detach = host.addPage(label, {
      deliver: (event, text) => {
        chain = chain
          .then(() => page.evaluate(([n, p]) => window.__ZUVO_IPC__ && window.__ZUVO_IPC__.event(n, p), [event, text]))
          .catch(() => {});
      },
    });
    page.once('close', detach);
    await page.goto(`${base}/index.html`);
    return page;
  }

  async function close() {
    await browser.close();
    await new Promise((r) => server.close(r));
  }

  return { base, browser, open, close };
}

/** Saves a screenshot under $ZUVO_SCREENSHOTS (or build/screenshots), named after the look. */
export async function screenshot(page, name) {
  const dir = process.env.ZUVO_SCREENSHOTS || path.join(root, 'build', 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, omitBackground: true });
  return file;
}

/**
 * What keeps the element from being seen whole without scrolling, or null (tests/support/out_of_view.js).
 * @param {import('playwright-core').Locator} locator
 */
export const outOfView = (locator) => locator.evaluate(outOfViewIn);
