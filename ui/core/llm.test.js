// The chat client against the model-server stand-in on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LlmChatClient, LlmError, warmUpModel, OLLAMA_BASE } from './llm.js';
import { startFakeOllama, closedPort } from '../../tests/fakes/fake_ollama.js';
import { nodeHttp } from '../../tests/fakes/node_http.js';
import { eventually } from '../../tests/fakes/eventually.js';
import { classifyProcessingError } from './controller.js';

const MESSAGES = [{ role: 'system', content: 'be brief' }, { role: 'user', content: 'hi "there"\n' }];
const SCHEMA = { type: 'object', properties: { clean_text: { type: 'string' } } };

async function withFake(script, fn) {
  const fake = await startFakeOllama({ script });
  try {
    const http = nodeHttp();
    await fn({ fake, http, client: new LlmChatClient('qwen3:4b', http, { base: `${fake.url}/` }) });
  } finally {
    await fake.close();
  }
}

/** @returns {Promise<any>} the rejection */
const failure = (p) => p.then((v) => assert.fail(`resolved with ${v}`), (e) => e);

test('the request body, byte for byte, and the answer text', async () => {
  await withFake({ chat: [{ content: '{"clean_text":"ok"}' }] }, async ({ fake, http, client }) => {
    assert.equal(await client.chat(MESSAGES, SCHEMA), '{"clean_text":"ok"}');
    const [req] = fake.requests();
    assert.equal(req.path, '/api/chat');
    assert.equal(req.headers['content-type'], 'application/json');
    assert.equal(
      req.body,
      '{"model":"qwen3:4b","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \\"there\\"\\n"}],' +
        '"stream":false,"think":false,"options":{"temperature":0.1,"num_ctx":4096},"keep_alive":"10m",' +
        '"format":{"type":"object","properties":{"clean_text":{"type":"string"}}}}',
    );
    assert.equal(http.calls[0].url, `${fake.url}/api/chat`, 'no trailing slash doubled');
  });
  assert.equal(OLLAMA_BASE, 'http://127.0.0.1:11434');
});

test('a 400 to the schema gets exactly one more request with format "json"', async () => {
  await withFake({ schemaFormat: false, chat: [{ content: 'plain' }] }, async ({ fake, client }) => {
    assert.equal(await client.chat(MESSAGES, SCHEMA), 'plain');
    const [first, second] = fake.bodies('/api/chat');
    assert.equal(fake.requests().length, 2);
    assert.deepEqual(second, { ...first, format: 'json' });
    assert.deepEqual(Object.keys(second), ['model', 'messages', 'stream', 'think', 'options', 'keep_alive', 'format']);
  });
  await withFake({ chat: [{ status: 400, error: 'bad schema' }, { status: 400, error: 'bad json' }, { content: 'never' }] }, async ({ fake, client }) => {
    const e = await failure(client.chat(MESSAGES, SCHEMA));
    assert.deepEqual([e.name, e.message, e.status], ['LlmError', 'bad json', 400]);
    assert.equal(fake.requests().length, 2, 'no further retry');
  });
});

test('failed answers become LlmError texts', async () => {
  const cases = [
    [{ status: 500, error: 'out of memory' }, 'out of memory', 500],
    [{ status: 500, body: '' }, 'Ollama answered HTTP 500', 500],
    [{ status: 500, body: ' \n' }, 'Ollama answered HTTP 500', 500],
    [{ status: 502, body: ' bad gateway\n' }, 'bad gateway', 502],
    [{ status: 503, body: { error: 5 } }, '{"error":5}', 503],
    [{ status: 200, error: 'model is loading' }, 'model is loading', undefined],
    [{ status: 200, body: { message: { role: 'assistant' } } }, "Ollama's answer had no message.", undefined],
    [{ status: 200, body: { message: 'text' } }, "Ollama's answer had no message.", undefined],
    [{ status: 200, body: null }, "Ollama's answer had no message.", undefined],
  ];
  for (const [reply, message, status] of cases) {
    await withFake({ chat: [reply] }, async ({ client }) => {
      const e = await failure(client.chat(MESSAGES, SCHEMA));
      assert.ok(e instanceof LlmError, JSON.stringify(reply));
      assert.deepEqual([e.message, e.status, 'status' in e], [message, status, status !== undefined], JSON.stringify(reply));
    });
  }
  await withFake({ models: [{ name: 'other:1b' }] }, async ({ client }) => {
    const e = await failure(client.chat(MESSAGES, SCHEMA));
    assert.deepEqual([e.message, e.status], ["model 'qwen3:4b' not found", 404]);
  });
  await withFake({ chat: [{ status: 200, body: 'not json', contentType: 'application/json' }] }, async ({ client }) => {
    const e = await failure(client.chat(MESSAGES, SCHEMA));
    assert.equal(e.name, 'SyntaxError', 'the JSON reader error is passed on');
  });
});

test('a stopped server cannot be reached; a slow one can be cancelled', async () => {
  const port = await closedPort();
  const down = new LlmChatClient('qwen3:4b', nodeHttp(), { base: `http://127.0.0.1:${port}` });
  const e = await failure(down.chat(MESSAGES, SCHEMA));
  assert.equal(e.name, 'LlmError');
  assert.match(e.message, /^Cannot reach Ollama: ./);
  assert.equal('status' in e, false);

  await withFake({ chat: [{ delayMs: 5000, content: 'late' }] }, async ({ fake, client }) => {
    const ctl = new AbortController();
    let started = 0;
    // Cancelled once the server has the request, however slowly it got there.
    eventually(() => fake.requests().length === 1, 10000).then(() => {
      started = Date.now();
      ctl.abort();
    });
    const err = await failure(client.chat(MESSAGES, SCHEMA, ctl.signal));
    assert.equal(err.name, 'AbortError');
    assert.ok(Date.now() - started < 2000);
    assert.ok(await eventually(() => fake.requests()[0].aborted), 'the request itself was cancelled');
  });
});

test('a request that could not be made is told apart from an answer too long to read', async () => {
  const refused = "error sending request: Failed to connect to 127.0.0.1 port 11434 after 0 ms: Couldn't connect to server";
  const outside = 'url not allowed on the configured scope: http://127.0.0.1:11434/api/chat';
  const tooLong = 'error reading the answer from url (http://127.0.0.1:11434/api/chat): it is longer than 16 MiB';
  // What the facility rejects with, the client's error text, and the controller's kind for it.
  const rows = [
    [refused, `Cannot reach Ollama: ${refused}`, 'unreachable'],
    [outside, `Cannot reach Ollama: ${outside}`, 'unreachable'],
    [{ kind: 'too-long', message: tooLong }, tooLong, 'failed'],
  ];
  for (const [rejection, message, kind] of rows) {
    const client = new LlmChatClient('qwen3:4b', { fetch: async () => { throw rejection; } });
    const e = await failure(client.chat(MESSAGES, SCHEMA));
    assert.deepEqual([e.name, e.message, 'status' in e, classifyProcessingError(e, false)], ['LlmError', message, false, kind], message);
  }
});

test('warm-up asks the server to load the model and reads nothing', async () => {
  await withFake({ models: [] }, async ({ fake, http }) => {
    await warmUpModel('qwen3:4b', http, { base: fake.url }); // a 404 is not read
    const [req] = fake.requests();
    assert.deepEqual([req.path, req.body, req.headers['content-type']], ['/api/generate', '{"model":"qwen3:4b","keep_alive":"10m"}', 'application/json']);
    assert.equal(http.calls[0].init.signal, undefined);
  });
  const port = await closedPort();
  await assert.rejects(warmUpModel('m', nodeHttp(), { base: `http://127.0.0.1:${port}` }));
});
