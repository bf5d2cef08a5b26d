// The model-server stand-in answers like the real server and follows its script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeOllama, freePort, parseOllamaHost } from './fake_ollama.js';
import { eventually } from './eventually.js';

const PROGRAM = fileURLToPath(new URL('./fake_ollama.js', import.meta.url));

const post = (url, body) =>
  fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

test('chat: scripted answers in order, then model and format checks like the real server', async () => {
  const fake = await startFakeOllama({
    script: {
      models: [{ name: 'qwen3:4b', size: 5 }],
      schemaFormat: false,
      chat: [{ content: 'first' }, { status: 500, body: '' }, { status: 500, error: 'out of memory' }],
    },
  });
  try {
    const ok = await post(`${fake.url}/api/chat`, { model: 'qwen3:4b', messages: [], format: 'json' });
    assert.equal(ok.status, 200);
    const v = await ok.json();
    assert.deepEqual([v.message, v.done], [{ role: 'assistant', content: 'first' }, true]);

    const schema = await post(`${fake.url}/api/chat`, { model: 'qwen3:4b', format: { type: 'object' } });
    assert.equal(schema.status, 400, 'a schema format is refused and uses up no scripted answer');

    const empty = await post(`${fake.url}/api/chat`, { model: 'qwen3:4b' });
    assert.deepEqual([empty.status, await empty.text()], [500, '']);
    const oom = await post(`${fake.url}/api/chat`, { model: 'qwen3:4b' });
    assert.deepEqual([oom.status, await oom.json()], [500, { error: 'out of memory' }]);

    const missing = await post(`${fake.url}/api/generate`, { model: 'llama9', keep_alive: '10m' });
    assert.deepEqual([missing.status, await missing.json()], [404, { error: "model 'llama9' not found" }]);

    assert.deepEqual(fake.requests().map((r) => r.path), ['/api/chat', '/api/chat', '/api/chat', '/api/chat', '/api/generate']);
  } finally {
    await fake.close();
  }
});

test('matching, repeating and hanging replies; a client that goes away is noted', async () => {
  const fake = await startFakeOllama({
    script: { chat: [{ match: 'analyse', content: 'A', repeat: true }, { hang: true }, { content: 'B' }] },
  });
  try {
    const a1 = await (await post(`${fake.url}/api/chat`, { model: 'm', q: 'analyse this' })).json();
    const a2 = await (await post(`${fake.url}/api/chat`, { model: 'm', q: 'please analyse' })).json();
    assert.deepEqual([a1.message.content, a2.message.content], ['A', 'A']);

    const ctl = new AbortController();
    // Given up once the stand-in holds it, however slowly it got there.
    eventually(() => fake.requests().length === 3, 10000).then(() => ctl.abort());
    const hung = await fetch(`${fake.url}/api/chat`, { method: 'POST', body: '{"model":"m"}', signal: ctl.signal }).catch((e) => e.name);
    assert.equal(hung, 'AbortError');
    const b = await (await post(`${fake.url}/api/chat`, { model: 'm' })).json();
    assert.equal(b.message.content, 'B');
    assert.ok(await eventually(() => fake.requests()[2].aborted));
    assert.deepEqual(fake.requests().map((r) => r.aborted), [false, false, true, false]);

    // a client that goes away in the middle of its request body leaves the server serving
    await new Promise((resolve) => {
      const s = net.connect(fake.port, '127.0.0.1', () => {
        s.write('POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"model":');
        setTimeout(() => resolve(s.destroy()), 20);
      });
    });
    assert.ok(await eventually(() => fake.requests().length === 5));
    assert.deepEqual([fake.requests()[4].body, fake.requests()[4].aborted], ['{"model":', true]);
    assert.equal((await fetch(`${fake.url}/api/version`)).status, 200);
  } finally {
    await fake.close().catch(() => {});
  }
});

test('pull streams NDJSON lines and then lists the model; version and control endpoints', async () => {
  const fake = await startFakeOllama({ script: { version: '0.9.1', models: [] } });
  try {
    assert.deepEqual(await (await fetch(`${fake.url}/api/version`)).json(), { version: '0.9.1' });
    const pull = await post(`${fake.url}/api/pull`, { model: 'qwen3:4b', stream: true });
    assert.match(pull.headers.get('content-type'), /ndjson/);
    const lines = (await pull.text()).trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(lines.at(-1).status, 'success');
    assert.ok(lines.some((l) => l.completed === 1000 && l.total === 1000));
    const tags = await (await fetch(`${fake.url}/api/tags`)).json();
    assert.deepEqual(tags.models.map((m) => m.name), ['qwen3:4b']);

    await post(`${fake.url}/__fake/script`, { chat: [{ content: 'from control' }] });
    const c = await (await post(`${fake.url}/api/chat`, { model: 'any' })).json();
    assert.equal(c.message.content, 'from control');
    const log = await (await fetch(`${fake.url}/__fake/requests`)).json();
    assert.deepEqual(log.map((r) => r.path), ['/api/version', '/api/pull', '/api/tags', '/api/chat']);
  } finally {
    await fake.close();
  }
});

test('a flood step sends valid progress lines with a rising count until the client goes', async () => {
  const fake = await startFakeOllama({ script: { pull: { 'm:1': { chunks: [{ flood: 'pulling 3f2a' }] } } } });
  try {
    const ctl = new AbortController();
    const pull = await fetch(`${fake.url}/api/pull`, { method: 'POST', body: JSON.stringify({ model: 'm:1' }), signal: ctl.signal });
    const reader = pull.body.getReader();
    let text = '';
    while (text.length < 300000) text += Buffer.from((await reader.read()).value).toString('utf8');
    ctl.abort();
    const lines = text.split('\n').slice(0, -1).map((l) => JSON.parse(l));
    assert.ok(lines.length > 1000, `${lines.length} lines`);
    assert.ok(lines.every((l, i) => l.status === 'pulling 3f2a' && l.completed === i * 4096 && l.total === 1e12));
    await eventually(() => fake.requests()[0].aborted, 10000);
  } finally {
    await fake.close();
  }
});

test('OLLAMA_HOST forms', () => {
  const cases = [
    [undefined, '127.0.0.1', 11434],
    ['127.0.0.1:11434', '127.0.0.1', 11434],
    ['http://127.0.0.1:5000/', '127.0.0.1', 5000],
    [':6000', '127.0.0.1', 6000],
    ['localhost', 'localhost', 11434],
  ];
  for (const [value, host, port] of cases) assert.deepEqual(parseOllamaHost(value), { host, port }, String(value));
});

/** Runs `serve` with a script; resolves with {code, signal, stdout}. */
function writeScript(script) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'fake-ollama-')), 'script.json');
  fs.writeFileSync(file, JSON.stringify(script));
  return file;
}

function runServe(script, port, { untilListening = false } = {}) {
  const file = writeScript(script);
  const dir = path.dirname(file);
  const child = spawn(process.execPath, [PROGRAM, 'serve'], {
    env: { ...process.env, OLLAMA_HOST: `127.0.0.1:${port}`, FAKE_OLLAMA_SCRIPT: file, FAKE_OLLAMA_LOG: path.join(dir, 'log') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  return new Promise((resolve) => {
    child.stdout.on('data', (d) => {
      stdout += d;
      if (untilListening && stdout.includes('listening')) resolve({ child, stdout, dir });
    });
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, dir }));
  });
}

test('serve binds OLLAMA_HOST, can be slow to become ready, exit early or die by a signal', async () => {
  const port = await freePort();
  const started = Date.now();
  const up = await runServe({ version: '1.2.3', startup: { readyDelayMs: 150 } }, port, { untilListening: true });
  try {
    assert.ok(Date.now() - started >= 150);
    assert.equal(up.stdout.trim(), `listening http://127.0.0.1:${port}`);
    assert.deepEqual(await (await fetch(`http://127.0.0.1:${port}/api/version`)).json(), { version: '1.2.3' });
    // the line is written once the server has finished the answer, a moment after the client has it
    const logFile = path.join(up.dir, 'log');
    await eventually(() => fs.existsSync(logFile) && fs.readFileSync(logFile, 'utf8').endsWith('\n'));
    const log = fs.readFileSync(logFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(log.map((r) => r.path), ['/api/version']);
  } finally {
    up.child.kill('SIGTERM');
  }

  const early = await runServe({ startup: { exitCode: 3 } }, port);
  assert.deepEqual([early.code, early.stdout], [3, '']);
  const killed = await runServe({ startup: { signal: 'SIGKILL' } }, port);
  assert.equal(killed.signal, 'SIGKILL');
  const killedLater = await runServe({ startup: { signal: 'SIGSEGV', signalAfterListen: true } }, port);
  assert.deepEqual([killedLater.signal, killedLater.stdout.startsWith('listening')], ['SIGSEGV', true]);

  const silent = spawn(process.execPath, [PROGRAM, 'serve'], { env: { ...process.env, OLLAMA_HOST: `127.0.0.1:${port}`, FAKE_OLLAMA_SCRIPT: writeScript({ startup: { listen: false } }) } });
  try {
    await new Promise((r) => setTimeout(r, 150));
    assert.equal(silent.exitCode, null, 'still running');
    await assert.rejects(fetch(`http://127.0.0.1:${port}/api/version`), 'but never listening');
  } finally {
    silent.kill('SIGKILL');
  }
});
