// The fake host itself: its answers, records, relay and raw-byte route, in-process and in chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost, fail, late, held } from './fake_host.js';
import { startFakeOllama } from './fake_ollama.js';
import { startPages } from './pages_browser.js';

test('answers come from the table: values, failures, late, held, computed and one-shot answers', async () => {
  const host = new FakeHost({ answers: { get_notice: { message: 'Hi', action: null } } });
  const bridge = host.bridge('chat');
  host.answer('audio_start', fail({ kind: 'no-device', message: 'No microphone.' }));
  host.answer('stt_start', late(30, 'ok'));
  host.answer('final_pass_run', held());
  host.answer('add_vocabulary', (args) => ({ echoed: args.word }));
  host.answerOnce('take_launch_summon', true);

  assert.deepEqual(await bridge.invoke('get_notice'), { message: 'Hi', action: null });
  await assert.rejects(bridge.invoke('audio_start'), { kind: 'no-device', message: 'No microphone.' });
  const started = Date.now();
  assert.equal(await bridge.invoke('stt_start'), 'ok');
  assert.ok(Date.now() - started >= 25);
  assert.deepEqual(await bridge.invoke('add_vocabulary', { word: 'JSON' }), { echoed: 'JSON' });
  assert.equal(await bridge.invoke('take_launch_summon'), true);
  assert.equal(await bridge.invoke('take_launch_summon'), false, 'the default once the one-shot answer is used');

  let settled = false;
  const pass = bridge.invoke('final_pass_run').then((v) => ((settled = true), v));
  await host.waitForCall('final_pass_run');
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(settled, false);
  assert.equal(host.heldCalls('final_pass_run').length, 1);
  host.release('final_pass_run', { text: 'Hello world.', notice: null });
  assert.deepEqual(await pass, { text: 'Hello world.', notice: null });

  const calls = host.calls();
  assert.deepEqual(calls.map((c) => [c.window, c.cmd, c.state]).slice(0, 3), [
    ['chat', 'get_notice', 'ok'],
    ['chat', 'audio_start', 'failed'],
    ['chat', 'stt_start', 'ok'],
  ]);
  host.assertClean();
});

test('unknown commands fail as the router does and are noted as problems', async () => {
  const host = new FakeHost();
  await assert.rejects(host.bridge('mascot').invoke('no_such_thing'), (e) => e === 'Command no_such_thing not found');
  assert.throws(() => host.assertClean(), /unknown command no_such_thing/);
});

test('events emitted by one page reach every page in order; emit_to only its target; pushes too', async () => {
  const host = new FakeHost();
  const mascot = host.bridge('mascot');
  const chat = host.bridge('chat');
  const heard = { mascot: [], chat: [] };
  await mascot.listen('app:state', (e) => heard.mascot.push(e.payload));
  await chat.listen('app:state', (e) => heard.chat.push(e.payload));
  await chat.listen('app:notice', (e) => heard.chat.push(e.payload));
  for (let i = 0; i < 5; i++) mascot.emit('app:state', { n: i });
  await mascot.emitTo('chat', 'app:notice', { message: 'only chat', action: null });
  host.push('app:notice', null, { to: 'chat' });
  await host.until(() => heard.chat.length === 7);
  assert.deepEqual(heard.mascot, [0, 1, 2, 3, 4].map((n) => ({ n })));
  assert.deepEqual(heard.chat, [...[0, 1, 2, 3, 4].map((n) => ({ n })), { message: 'only chat', action: null }, null]);
  assert.deepEqual(host.eventsNamed('app:notice').map((e) => [e.from, e.target]), [['mascot', 'chat'], ['host', 'chat']]);
});

test('the raw-byte route hands over the bytes and headers; anything but an ArrayBuffer is a problem', async () => {
  const host = new FakeHost();
  host.answer('attachment_from_bytes', ({ bytes, headers }) => ({ size: bytes.length, name: headers['x-file-name'] }));
  const bridge = host.bridge('chat');
  const bytes = new TextEncoder().encode('hello');
  assert.deepEqual(await bridge.invoke('attachment_from_bytes', bytes.buffer, { headers: { 'x-file-name': 'notes%20%231.txt' } }), {
    size: 5,
    name: 'notes%20%231.txt',
  });
  assert.equal(host.calls('attachment_from_bytes')[0].raw, true);
  host.assertClean();

  const win = {};
  host.bridge('chat', win);
  await win.fetch('zuvo://localhost/ipc/attachment_from_bytes', { method: 'POST', body: new Blob(['x']), headers: { 'x-file-name': 'é' } });
  assert.throws(() => host.assertClean(), /Blob body[\s\S]*not plain visible ASCII/);
});

test('text with a lone surrogate is a problem: the back end could not read the message', async () => {
  const host = new FakeHost();
  await host.handleMessage('chat', '["add_vocabulary",{"word":"\ud800"}]');
  assert.throws(() => host.assertClean(), /lone surrogate/);
});

test('the HTTP facility is carried out against a stand-in, inside the scope only, and can be cancelled', async () => {
  const fake = await startFakeOllama({ script: { chat: [{ content: 'hi' }, { hang: true }] } });
  try {
    const host = new FakeHost().routeHttpTo(fake.url);
    const bridge = host.bridge('mascot');
    const body = JSON.stringify({ model: 'qwen3:4b', messages: [], stream: false });
    const res = await bridge.http.fetch('http://127.0.0.1:11434/api/chat', { method: 'POST', body, headers: { 'Content-Type': 'application/json' } });
    assert.equal(res.status, 200);
    assert.equal(JSON.parse(await res.text()).message.content, 'hi');
    await assert.rejects(bridge.http.fetch('http://127.0.0.1:9/api/chat', { method: 'GET' }), (e) => /not allowed on the configured scope/.test(e));
    const controller = new AbortController();
    const hung = bridge.http.fetch('http://127.0.0.1:11434/api/chat', { method: 'POST', body, signal: controller.signal });
    await host.until(() => host.httpAborts.size === 1);
    await host.until(() => fake.requests().length === 2); // the stand-in holds the hung request
    controller.abort();
    await assert.rejects(hung, { name: 'AbortError' });
    await host.until(() => fake.requests().some((r) => r.aborted));
  } finally {
    await fake.close();
  }
});

test('in chromium: two pages share the host, events relay between them, raw bytes arrive intact', async () => {
  const pages = await startPages();
  try {
    const host = new FakeHost();
    host.answer('attachment_from_bytes', ({ bytes, headers }) => ({ bytes: [...bytes], name: headers['x-file-name'] }));
    const mascot = await pages.open(host, { label: 'mascot' });
    const chat = await pages.open(host, { label: 'chat' });
    await chat.evaluate(() => window.__ZUVO__.listen('app:ping', (e) => (window.pinged = e.payload)));
    await mascot.evaluate(() => window.__ZUVO__.emit('app:ping', { from: 'mascot' }));
    await chat.waitForFunction(() => window.pinged && window.pinged.from === 'mascot');
    const answer = await chat.evaluate(() =>
      window.__ZUVO__.invoke('attachment_from_bytes', new Uint8Array([0, 1, 255]).buffer, { headers: { 'x-file-name': 'a.bin' } }),
    );
    assert.deepEqual(answer, { bytes: [0, 1, 255], name: 'a.bin' });
    assert.equal(await chat.evaluate(() => window.__ZUVO__.label()), 'chat');
    host.assertClean();
  } finally {
    await pages.close();
  }
});
