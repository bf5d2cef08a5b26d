import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createHttp } from './http_facility.js';

test('a request crosses as one call and answers like a fetch Response', async () => {
  const calls = [];
  const http = createHttp(async (cmd, args) => {
    calls.push([cmd, args]);
    return { status: 200, statusText: 'OK', url: args.url, headers: [['Content-Type', 'application/json']], body: '{"a":1}' };
  });
  const res = await http.fetch('http://127.0.0.1:11434/api/chat', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: '{"model":"m"}',
  });
  assert.deepEqual(calls, [
    ['plugin:http|fetch', { rid: 1, url: 'http://127.0.0.1:11434/api/chat', method: 'POST', headers: [['Content-Type', 'application/json']], body: '{"model":"m"}' }],
  ]);
  assert.equal(res.ok, true);
  assert.equal(res.headers.get('content-type'), 'application/json');
  assert.deepEqual(await res.json(), { a: 1 });
  const failed = createHttp(async () => ({ status: 404, headers: [], body: 'nope' }));
  const r404 = await failed.fetch('http://127.0.0.1:11434/x');
  assert.equal(r404.ok, false);
  assert.equal(await r404.text(), 'nope');
});

test('an abort cancels the request by its id and rejects as an AbortError', async () => {
  const calls = [];
  let finish;
  const http = createHttp((cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === 'plugin:http|fetch') return new Promise((_, reject) => (finish = reject));
    return Promise.resolve(null);
  });
  const controller = new AbortController();
  const pending = http.fetch('http://127.0.0.1:11434/api/chat', { signal: controller.signal });
  controller.abort();
  finish('Request cancelled');
  await assert.rejects(pending, (e) => e.name === 'AbortError');
  assert.deepEqual(calls[1], ['plugin:http|fetch_cancel', { rid: 1 }]);
  await assert.rejects(http.fetch('http://127.0.0.1:11434/', { signal: controller.signal }), (e) => e.name === 'AbortError');
});

test('a refusal of the back end reaches the caller unchanged', async () => {
  const http = createHttp(async () => {
    throw 'url not allowed on the configured scope: http://localhost:11434/';
  });
  await assert.rejects(http.fetch('http://localhost:11434/'), (e) => e === 'url not allowed on the configured scope: http://localhost:11434/');
});
