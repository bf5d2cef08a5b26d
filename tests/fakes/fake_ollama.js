// Stand-in for the local model server (Ollama) on a loopback address, scripted per test.
//
// Start it
//   node tests/fakes/fake_ollama.js [--host 127.0.0.1] [--port 0] [--script FILE]
//       listens at once; prints one line "listening http://HOST:PORT" on stdout when ready.
//   node tests/fakes/fake_ollama.js serve
//       behaves like the real server's `serve`: binds the address in OLLAMA_HOST
//       ("host:port", "http://host:port", ":port"; default 127.0.0.1:11434) and reads its
//       script from the file named by FAKE_OLLAMA_SCRIPT (if any). Prints the same line.
//   From node tests: `import { startFakeOllama } from './fake_ollama.js'` then
//       const fake = await startFakeOllama({ script }); fake.url, fake.requests(),
//       fake.setScript(s), await fake.close().  `closedPort()` gives a port that refuses connections,
//       `freePort()` one to start a server on.
//
// Node tests start it in-process on an ephemeral port. Anything that binds 127.0.0.1:11434 (the
// real application's fixed address) must be serialised: CTest RESOURCE_LOCK ollama_port.
//
// Environment (both modes): FAKE_OLLAMA_LOG=FILE appends one JSON line per finished request
// ({method, path, body, aborted, received_ms, answered_ms}), so tests in any language can check what
// was sent; `aborted` means the connection went away before the answer was complete (client cancel,
// or server stop); the two times (milliseconds since the epoch, fractional) are when the request
// began to arrive and when its answer was complete or the connection went.
//
// Script (JSON object, every member optional):
//   "version": "0.12.0"                   answer of GET /api/version
//   "models": [{"name": "qwen3:4b", "size": 123}]
//                                          installed models (GET /api/tags). When present, chat
//                                          and generate answer 404 {"error":"model 'X' not found"}
//                                          for any other model; when absent every model exists.
//   "schemaFormat": false                  a JSON-schema `format` in chat/generate gets 400
//                                          (like an old server); the string "json" is accepted.
//   "chat": [reply, ...]                   replies for POST /api/chat, taken in order (see below)
//   "generate": [reply, ...]               replies for POST /api/generate
//   "pull": {"tag": [line, ...]}           NDJSON status lines for POST /api/pull of that tag (a
//                                          string line is sent as written, e.g. a broken line);
//                                          or {"tag": reply} for any reply below ("chunks" for
//                                          raw bytes); default: manifest, one layer in two steps,
//                                          success (the tag is then listed as installed)
//   "pullLineDelayMs": 0                   pause between pull lines
//   "replies": {"GET /api/tags": [reply]}  replies for any "METHOD /path" (chat and generate too)
//   "startup": {                           serve mode only
//       "readyDelayMs": 0                  wait before listening (slow to become ready)
//       "exitCode": 3, "exitAfterMs": 0    exit early with that code, never listening
//       "signal": "SIGKILL", "signalAfterMs": 0   die by that signal (before or after listening:
//                                          "signalAfterListen": true)
//       "listen": false                    never listen; just stay alive
//   }
//
// A reply is an object; every member optional:
//   "content": "text"      a chat answer {"model","created_at","message":{"role":"assistant",
//                          "content":text},"done":true,...} (for generate: "response": text)
//   "status": 200          HTTP status
//   "body": value          the body instead: a string is sent as it is, anything else as JSON
//   "error": "text"        shorthand for body {"error": text}
//   "lines": [value, ...]  an NDJSON body, one line per value, "lineDelayMs" apart
//   "chunks": [step, ...]  a body written piece by piece, each piece flushed on its own:
//                          "text" as UTF-8, as it is (no line end added)
//                          {"line": value}            value as JSON and "\n"
//                          {"hex": "e282"}            raw bytes (cut characters, invalid UTF-8)
//                          {"fill": "x", "count": n}  n copies of the text (over-long lines)
//                          {"pauseMs": n}             a silent pause (it ends early if the client goes)
//                          {"endless": "text"}        the text over and over until the client goes
//                          {"flood": "status"}        valid progress lines of that status, "completed"
//                                                     rising, as fast as the client takes them until it goes
//                          {"destroy": true}          drop the connection mid-stream
//   "delayMs": 0           wait before answering (slow answer; a client that goes away is noted)
//   "hang": true           never answer; the request is noted as aborted when the client goes
//   "destroy": true        close the connection without an answer
//   "match": "text"        only used for a request whose body text contains this text
//   "repeat": true         not used up: answers every matching request from then on
// Replies are used up in order; when none is left (or none matches) the built-in answer is given
// (chat: content "" ; generate: a model-load answer).
//
// Control endpoints (for scripts in other languages): GET /__fake/requests (the request log as a
// JSON array), POST /__fake/script (replace the script; body = script JSON), POST /__fake/reset
// (empty the log).

import http from 'node:http';
import fs from 'node:fs';
import net from 'node:net';
import { pathToFileURL } from 'node:url';

const DEFAULT_HOST = '127.0.0.1';
const now = () => performance.timeOrigin + performance.now();
const DEFAULT_PORT = 11434;

/** @param {number} ms */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits, but no longer than the client stays (a slow answer must not outlive its test). */
function sleepUnlessGone(ms, res) {
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    res.once('close', done);
    function done() {
      clearTimeout(timer);
      res.off('close', done);
      resolve(undefined);
    }
  });
}

/** Waits until the client takes more bytes or goes away. */
function drainedOrGone(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve(undefined);
    };
    res.once('drain', done);
    res.once('close', done);
  });
}

/** @param {string} tag */
function normalizeTag(tag) {
  const t = String(tag).trim().toLowerCase();
  return t.includes(':') ? t : `${t}:latest`;
}

/**
 * Reads "host:port" in the forms the real server accepts.
 * @param {string | undefined} value
 */
export function parseOllamaHost(value) {
  let v = (value || '').trim().replace(/^https?:\/\//, '').replace(/\/+$/, '');
  if (!v) return { host: DEFAULT_HOST, port: DEFAULT_PORT };
  const m = /^(\[[^\]]*\]|[^:]*)(?::(\d+))?$/.exec(v);
  if (!m) return { host: DEFAULT_HOST, port: DEFAULT_PORT };
  const host = m[1].replace(/^\[|\]$/g, '') || DEFAULT_HOST;
  return { host, port: m[2] ? Number(m[2]) : DEFAULT_PORT };
}

/** The answer a real server gives to a chat request. */
function chatBody(model, content) {
  return {
    model,
    created_at: new Date().toISOString(),
    message: { role: 'assistant', content },
    done_reason: 'stop',
    done: true,
    total_duration: 1000000,
    eval_count: 1,
  };
}

function generateBody(model, response) {
  return {
    model,
    created_at: new Date().toISOString(),
    response,
    done: true,
    done_reason: response === '' ? 'load' : 'stop',
  };
}

function defaultPullLines() {
  return [
    { status: 'pulling manifest' },
    { status: 'pulling 6a0746a1ec1a', digest: 'sha256:6a0746a1ec1a', total: 1000, completed: 0 },
    { status: 'pulling 6a0746a1ec1a', digest: 'sha256:6a0746a1ec1a', total: 1000, completed: 1000 },
    { status: 'verifying sha256 digest' },
    { status: 'writing manifest' },
    { status: 'success' },
  ];
}

export class FakeOllama {
  /** @param {object} [script] */
  constructor(script = {}) {
    /** @type {any} */
    this.script = script;
    /** @type {Array<{method:string,path:string,headers:object,body:string,aborted:boolean,answered:boolean}>} */
    this.log = [];
    this.logFile = process.env.FAKE_OLLAMA_LOG || '';
    /** @type {Map<string, any[]>} */
    this.queues = new Map();
    this.installed = null;
    this.setScript(script);
    this.server = http.createServer((req, res) => this.handle(req, res));
    /** @type {Set<import('node:net').Socket>} */
    this.sockets = new Set();
    /** @type {Set<import('node:http').ServerResponse>} */
    this.open = new Set();
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
  }

  /** @param {any} script */
  setScript(script) {
    this.script = script && typeof script === 'object' ? script : {};
    this.queues = new Map();
    const add = (key, list) => {
      if (Array.isArray(list)) this.queues.set(key, [...(this.queues.get(key) || []), ...list]);
    };
    add('POST /api/chat', this.script.chat);
    add('POST /api/generate', this.script.generate);
    for (const [key, list] of Object.entries(this.script.replies || {})) add(key, list);
    this.installed = Array.isArray(this.script.models)
      ? this.script.models.map((m) => ({ ...m }))
      : null;
  }

  /** @returns {Promise<number>} the port */
  listen(host = DEFAULT_HOST, port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        const addr = /** @type {import('node:net').AddressInfo} */ (this.server.address());
        this.host = host;
        this.port = addr.port;
        resolve(addr.port);
      });
    });
  }

  get url() {
    const h = this.host && this.host.includes(':') ? `[${this.host}]` : this.host;
    return `http://${h}:${this.port}`;
  }

  /** Stops listening and ends every open request (they are logged as aborted). */
  async close() {
    const pending = [...this.open].map((res) => new Promise((resolve) => res.once('close', resolve)));
    await new Promise((resolve) => {
      for (const s of this.sockets) s.destroy();
      this.server.close(() => resolve(undefined));
    });
    await Promise.all(pending);
  }

  /** Takes the first queued reply for the route that matches the body. */
  takeReply(key, body) {
    const queue = this.queues.get(key);
    if (!queue) return null;
    const i = queue.findIndex((r) => !r || typeof r.match !== 'string' || body.includes(r.match));
    if (i < 0) return null;
    const reply = queue[i] || {};
    if (!reply.repeat) queue.splice(i, 1);
    return reply;
  }

  record(entry) {
    if (!this.logFile) return;
    try {
      fs.appendFileSync(this.logFile, JSON.stringify(entry) + '\n');
    } catch {
      // a log that cannot be written must not change the answers
    }
  }

  async handle(req, res) {
    const received_ms = now();
    const chunks = [];
    const path = (req.url || '/').split('?')[0];
    try {
      for await (const c of req) chunks.push(c);
    } catch {
      // the client went away before its request was complete: noted, never answered
      const cut = { method: req.method || '', path, body: Buffer.concat(chunks).toString('utf8'), aborted: true };
      if (!path.startsWith('/__fake/')) {
        this.log.push({ ...cut, headers: req.headers, answered: false });
        this.record({ ...cut, received_ms, answered_ms: now() });
      }
      return;
    }
    const body = Buffer.concat(chunks).toString('utf8');
    const entry = { method: req.method || '', path, headers: req.headers, body, aborted: false, answered: false };
    const key = `${entry.method} ${path}`;
    if (!path.startsWith('/__fake/')) this.log.push(entry);
    let clientGone = false;
    this.open.add(res);
    res.on('close', () => {
      this.open.delete(res);
      if (!res.writableFinished) {
        clientGone = true;
        entry.aborted = true;
      }
      if (!path.startsWith('/__fake/')) this.record({ method: entry.method, path, body, aborted: entry.aborted, received_ms, answered_ms: now() });
    });
    try {
      if (path.startsWith('/__fake/')) return this.control(key, body, res);
      if (key === 'POST /api/chat' || key === 'POST /api/generate') {
        // the server's own checks come before any scripted answer
        const req = this.requestModel(body);
        const err = req === null ? { status: 400, body: { error: 'invalid request body' } } : this.modelError(req);
        if (err) return send(res, err.status, err.body);
      }
      const reply = this.takeReply(key, body);
      if (reply) return await this.sendReply(reply, key, body, res, () => clientGone, entry);
      return await this.builtIn(key, body, res, () => clientGone, entry);
    } catch (e) {
      if (!res.headersSent) send(res, 500, { error: `fake server fault: ${e && e.message}` });
      else res.destroy();
    }
  }

  control(key, body, res) {
    if (key === 'GET /__fake/requests') return send(res, 200, this.log.map(({ headers, ...r }) => r));
    if (key === 'POST /__fake/script') {
      try {
        this.setScript(JSON.parse(body || '{}'));
      } catch (e) {
        return send(res, 400, { error: `bad script: ${e.message}` });
      }
      return send(res, 200, { ok: true });
    }
    if (key === 'POST /__fake/reset') {
      this.log = [];
      return send(res, 200, { ok: true });
    }
    return send(res, 404, { error: 'unknown control' });
  }

  requestModel(body) {
    try {
      const v = JSON.parse(body);
      return v && typeof v === 'object' ? v : {};
    } catch {
      return null;
    }
  }

  async sendReply(reply, key, body, res, gone, entry) {
    if (reply.delayMs) await sleepUnlessGone(reply.delayMs, res);
    if (reply.hang) return; // the close handler notes the client going away
    if (gone()) return;
    if (reply.destroy) {
      res.socket?.destroy();
      return;
    }
    const status = reply.status ?? 200;
    if (Array.isArray(reply.chunks)) return this.streamChunks(res, status, reply.chunks, gone, entry);
    if (Array.isArray(reply.lines)) {
      return this.streamLines(res, status, reply.lines, reply.lineDelayMs || 0, gone, entry);
    }
    let payload;
    if ('body' in reply) payload = reply.body;
    else if (typeof reply.error === 'string') payload = { error: reply.error };
    else if (typeof reply.content === 'string') {
      const req = this.requestModel(body) || {};
      payload = key === 'POST /api/generate' ? generateBody(req.model, reply.content) : chatBody(req.model, reply.content);
    } else payload = '';
    entry.answered = true;
    send(res, status, payload, reply.contentType);
  }

  async streamLines(res, status, lines, delay, gone, entry) {
    res.writeHead(status, { 'Content-Type': 'application/x-ndjson' });
    for (const line of lines) {
      if (gone()) return;
      // a string line is sent as it is (for bad lines), anything else as JSON
      res.write((typeof line === 'string' ? line : JSON.stringify(line)) + '\n');
      if (delay) await sleep(delay);
    }
    entry.answered = true;
    res.end();
  }

  async streamChunks(res, status, steps, gone, entry) {
    res.writeHead(status, { 'Content-Type': 'application/x-ndjson' });
    res.flushHeaders();
    for (const step of steps) {
      if (gone()) return;
      if (typeof step === 'string') res.write(step);
      else if (step && 'line' in step) res.write(JSON.stringify(step.line) + '\n');
      else if (step && typeof step.hex === 'string') res.write(Buffer.from(step.hex, 'hex'));
      else if (step && typeof step.fill === 'string') res.write(step.fill.repeat(step.count || 0));
      else if (step && step.pauseMs) await sleepUnlessGone(step.pauseMs, res);
      else if (step && typeof step.endless === 'string' && step.endless) {
        const block = Buffer.from(step.endless.repeat(Math.ceil(65536 / step.endless.length)));
        while (!gone()) if (!res.write(block)) await drainedOrGone(res);
        return;
      } else if (step && typeof step.flood === 'string') {
        const total = 1e12;
        for (let completed = 0; !gone(); ) {
          let block = '';
          while (block.length < 65536) {
            block += JSON.stringify({ status: step.flood, digest: 'sha256:3f2a', total, completed: completed % total }) + '\n';
            completed += 4096;
          }
          if (!res.write(block)) await drainedOrGone(res);
        }
        return;
      } else if (step && step.destroy) {
        res.socket?.destroy();
        return;
      }
    }
    entry.answered = true;
    res.end();
  }

  modelError(req) {
    if (!req || typeof req.model !== 'string' || !req.model) return { status: 400, body: { error: 'model is required' } };
    if (this.installed && !this.installed.some((m) => normalizeTag(m.name) === normalizeTag(req.model))) {
      return { status: 404, body: { error: `model '${req.model}' not found` } };
    }
    if (req.format !== undefined && req.format !== '' && req.format !== 'json' && this.script.schemaFormat === false) {
      return { status: 400, body: { error: 'invalid format: expected "json" or a JSON schema' } };
    }
    return null;
  }

  async builtIn(key, body, res, gone, entry) {
    switch (key) {
      case 'GET /api/version':
        entry.answered = true;
        return send(res, 200, { version: this.script.version ?? '0.12.0' });
      case 'GET /api/tags': {
        const models = (this.installed || []).map((m) => ({
          name: m.name,
          model: m.name,
          modified_at: '2025-01-01T00:00:00Z',
          size: m.size ?? 0,
          digest: m.digest ?? '0123456789ab',
        }));
        entry.answered = true;
        return send(res, 200, { models });
      }
      case 'POST /api/chat':
      case 'POST /api/generate': {
        const req = this.requestModel(body) || {};
        entry.answered = true;
        return send(res, 200, key === 'POST /api/chat' ? chatBody(req.model, '') : generateBody(req.model, ''));
      }
      case 'POST /api/pull': {
        const req = this.requestModel(body) || {};
        const tag = String(req.model ?? req.name ?? '');
        const scripted = this.script.pull && this.script.pull[tag];
        if (scripted && !Array.isArray(scripted) && typeof scripted === 'object') {
          return this.sendReply(scripted, key, body, res, gone, entry);
        }
        const lines = Array.isArray(scripted) ? scripted : defaultPullLines();
        await this.streamLines(res, 200, lines, this.script.pullLineDelayMs || 0, gone, entry);
        const ok = lines.some((l) => l && l.status === 'success') && !lines.some((l) => l && typeof l.error === 'string');
        if (ok && !gone()) {
          this.installed = this.installed || [];
          if (!this.installed.some((m) => normalizeTag(m.name) === normalizeTag(tag))) {
            this.installed.push({ name: tag.includes(':') ? tag : `${tag}:latest`, size: 1000 });
          }
        }
        return;
      }
      default:
        return send(res, 404, '404 page not found', 'text/plain');
    }
  }
}

/**
 * @param {import('node:http').ServerResponse} res
 * @param {number} status
 * @param {any} payload
 * @param {string} [contentType]
 */
function send(res, status, payload, contentType) {
  const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
  const type = contentType || (typeof payload === 'string' ? 'text/plain; charset=utf-8' : 'application/json; charset=utf-8');
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

/**
 * Starts a fake server in this process (node tests).
 * @param {{script?: object, host?: string, port?: number}} [options]
 */
export async function startFakeOllama(options = {}) {
  const fake = new FakeOllama(options.script || {});
  await fake.listen(options.host || DEFAULT_HOST, options.port ?? 0);
  return {
    fake,
    url: fake.url,
    port: fake.port,
    /** requests seen so far, without the control calls */
    requests: () => fake.log,
    /** request bodies of one route, parsed */
    bodies: (path) => fake.log.filter((r) => r.path === path).map((r) => JSON.parse(r.body)),
    setScript: (s) => fake.setScript(s),
    close: () => fake.close(),
  };
}

/**
 * A loopback port where a connection is refused, and stays refused while the test runs: the first port
 * below 1024 that nothing listens on. A listener on port 0 never gets one of these, so no server started
 * beside the test can take it, as it can take a port that was merely free a moment ago.
 */
export async function closedPort() {
  for (let port = 1; port < 1024; port++) if (await refused(port)) return port;
  throw new Error('every loopback port below 1024 takes connections');
}

/** @param {number} port */
function refused(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: DEFAULT_HOST, port });
    socket.once('connect', () => (socket.destroy(), resolve(false)));
    socket.once('error', (/** @type {NodeJS.ErrnoException} */ e) => resolve(e.code === 'ECONNREFUSED'));
  });
}

/** A loopback port that was free a moment ago, for a server the test starts on it. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, DEFAULT_HOST, () => {
      const { port } = /** @type {import('node:net').AddressInfo} */ (srv.address());
      srv.close(() => resolve(port));
    });
  });
}

function readScriptFile(file) {
  if (!file) return {};
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

async function main(argv) {
  const args = argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const serve = args[0] === 'serve';
  const script = readScriptFile(serve ? process.env.FAKE_OLLAMA_SCRIPT : opt('--script') || process.env.FAKE_OLLAMA_SCRIPT);
  const { host, port } = serve
    ? parseOllamaHost(process.env.OLLAMA_HOST)
    : { host: opt('--host') || DEFAULT_HOST, port: Number(opt('--port') ?? 0) };
  const startup = (serve && script.startup) || {};

  process.on('SIGTERM', () => process.exit(0));
  process.on('SIGINT', () => process.exit(0));

  if (typeof startup.exitCode === 'number') {
    await sleep(startup.exitAfterMs || 0);
    process.exit(startup.exitCode);
  }
  if (startup.signal && !startup.signalAfterListen) {
    await sleep(startup.signalAfterMs || 0);
    process.removeAllListeners(startup.signal);
    process.kill(process.pid, startup.signal);
    return;
  }
  if (startup.listen === false) {
    setInterval(() => {}, 1 << 30);
    return;
  }
  if (startup.readyDelayMs) await sleep(startup.readyDelayMs);

  const fake = new FakeOllama(script);
  try {
    await fake.listen(host, port);
  } catch (e) {
    process.stderr.write(`Error: listen tcp ${host}:${port}: ${e.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`listening ${fake.url}\n`);
  if (startup.signal && startup.signalAfterListen) {
    await sleep(startup.signalAfterMs || 0);
    process.removeAllListeners(startup.signal);
    process.kill(process.pid, startup.signal);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main(process.argv).catch((e) => {
    process.stderr.write(`fake_ollama: ${e && e.stack ? e.stack : e}\n`);
    process.exit(2);
  });
}
