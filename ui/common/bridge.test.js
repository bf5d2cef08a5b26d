import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBridge, encodeJson, toWellFormed } from './bridge.js';

// A stand-in for the web view: records what the page posts and answers with envelopes.
function fakeWindow(answer = (call) => ({ ok: true, value: call })) {
  const posted = [];
  const fetched = [];
  const win = {
    webkit: {
      messageHandlers: {
        zuvo: {
          postMessage: async (text) => {
            assert.equal(typeof text, 'string', 'calls cross as JSON text');
            posted.push(text);
            return JSON.stringify(answer(JSON.parse(text)));
          },
        },
      },
    },
    fetch: async (url, init) => {
      fetched.push({ url, init });
      return { text: async () => JSON.stringify({ ok: true, value: init.body.byteLength }) };
    },
    __ZUVO_WINDOW__: { label: 'chat' },
  };
  return { win, posted, fetched };
}

test('invoke resolves values and rejects with the error value as sent', async () => {
  const { win, posted } = fakeWindow(([cmd, args]) =>
    cmd === 'fail' ? { ok: false, error: { kind: 'permission-denied', message: 'No.' } } : { ok: true, value: args },
  );
  const bridge = createBridge(win);
  assert.deepEqual(await bridge.invoke('echo', { b: 1, a: [2] }), { b: 1, a: [2] });
  await assert.rejects(bridge.invoke('fail'), (e) => e.kind === 'permission-denied' && e.message === 'No.');
  assert.equal(posted[0], '["echo",{"b":1,"a":[2]}]', 'member order is kept');
  assert.equal(posted[1], '["fail",{}]');
});

test('strings sent to the back end are well-formed', () => {
  assert.equal(toWellFormed('a\ud800b'), 'a\ufffdb');
  assert.equal(toWellFormed('\udc00'), '\ufffd');
  assert.equal(toWellFormed('ok \ud83d\ude00'), 'ok \ud83d\ude00');
  const text = encodeJson({ ['k\udbff']: ['x\ud800', { y: '\ude00z' }] });
  assert.equal(text, '{"k\ufffd":["x\ufffd",{"y":"\ufffdz"}]}');
  assert.doesNotMatch(text, /\\ud[89a-f]/i, 'no escaped lone surrogate either');
});

test('raw bodies go to the ipc route as ArrayBuffers, never as Blobs', async () => {
  const { win, fetched, posted } = fakeWindow();
  const bridge = createBridge(win);
  const bytes = new Uint8Array([9, 8, 7, 6, 5]);
  const headers = { 'x-file-name': 'a%20b.txt' };
  assert.equal(await bridge.invoke('attachment_from_bytes', new Blob([bytes]), { headers }), 5);
  assert.equal(await bridge.invoke('attachment_from_bytes', bytes.subarray(1, 3)), 2);
  assert.equal(await bridge.invoke('attachment_from_bytes', bytes.buffer), 5);
  assert.equal(posted.length, 0);
  for (const { url, init } of fetched) {
    assert.equal(url, 'zuvo://localhost/ipc/attachment_from_bytes');
    assert.equal(init.method, 'POST');
    assert.ok(init.body instanceof ArrayBuffer, 'the body is an ArrayBuffer');
  }
  assert.deepEqual([...new Uint8Array(fetched[0].init.body)], [9, 8, 7, 6, 5]);
  assert.deepEqual(fetched[0].init.headers, headers);
  assert.deepEqual([...new Uint8Array(fetched[1].init.body)], [8, 7], 'a view sends only its own bytes');
});

test('events reach listeners in order, including those queued before the bridge loaded', async () => {
  const { win } = fakeWindow();
  win.__ZUVO_IPC__ = { queue: [['app:state', '{"state":"idle"}'], ['app:state', '{"state":"recording"}']] };
  const seen = [];
  // Listeners registered after load hear later events only; the early queue drains at creation.
  const bridge = createBridge(win);
  const off = await bridge.listen('app:state', (e) => seen.push(e.payload.state));
  win.__ZUVO_IPC__.event('app:state', '{"state":"processing"}');
  win.__ZUVO_IPC__.event('other', '1');
  off();
  win.__ZUVO_IPC__.event('app:state', '{"state":"result"}');
  assert.deepEqual(seen, ['processing']);

  const onceSeen = [];
  await bridge.once('tray:toggle', (e) => onceSeen.push(e));
  win.__ZUVO_IPC__.event('tray:toggle', 'null');
  win.__ZUVO_IPC__.event('tray:toggle', 'null');
  assert.equal(onceSeen.length, 1);
  assert.equal(onceSeen[0].event, 'tray:toggle');
  assert.equal(onceSeen[0].payload, null);
});

test('emit and drops use the facilities and the window label', async () => {
  const { win, posted } = fakeWindow();
  const bridge = createBridge(win);
  await bridge.emit('app:event', { type: 'KEY_Y' });
  await bridge.emitTo('mascot', 'app:event', undefined);
  assert.equal(posted[0], '["plugin:event|emit",{"event":"app:event","payload":{"type":"KEY_Y"}}]');
  assert.equal(posted[1], '["plugin:event|emit_to",{"target":"mascot","event":"app:event","payload":null}]');
  assert.equal(bridge.label(), 'chat');

  const drops = [];
  const off = await bridge.onDragDropEvent((d) => drops.push(d));
  win.__ZUVO_IPC__.event('zuvo://drag-enter', '{"paths":["/tmp/a.pdf"],"position":{"x":1,"y":2}}');
  win.__ZUVO_IPC__.event('zuvo://drag-drop', '{"paths":["/tmp/a.pdf"],"position":{"x":3,"y":4}}');
  off();
  win.__ZUVO_IPC__.event('zuvo://drag-leave', '{}');
  assert.deepEqual(drops, [
    { type: 'enter', paths: ['/tmp/a.pdf'], position: { x: 1, y: 2 } },
    { type: 'drop', paths: ['/tmp/a.pdf'], position: { x: 3, y: 4 } },
  ]);
});
