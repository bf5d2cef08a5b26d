// The session controller over its real ports, the fake host and the model-server stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SessionController, classifyProcessingError, redactForLog, formatForLog, sanitizeAttachmentSummaries, PROCESSING_ERRORS,
} from './controller.js';
import { createPorts } from './ports.js';
import { LlmError } from './llm.js';
import { EmptyTranscriptError } from './pipeline.js';
import { FakeHost, TIER, fail, held, late } from '../../tests/fakes/fake_host.js';
import { startFakeOllama, closedPort } from '../../tests/fakes/fake_ollama.js';

const CLEAN = 'Hello world. Hello again.';
const ANALYSIS = { task_type: 'other', task: 'Say hello to the world again.', role: null, context: [], constraints: [], output_format: null, missing_info: [] };
const GOOD_CHAT = [{ content: JSON.stringify({ clean_text: CLEAN }) }, { content: JSON.stringify(ANALYSIS) }];

/** A controller on the mascot page's ports, over a fake host; `pipeline` replaces the real one. */
function rig({ answers = {}, timeoutMs, pipeline, ollama, setupComplete = true } = {}) {
  const host = new FakeHost({ answers });
  if (ollama) host.routeHttpTo(ollama.url);
  const logs = [];
  const ports = createPorts(host.bridge('mascot'), { console: { info: (line) => logs.push(line) }, pipeline });
  const c = new SessionController(ports, undefined, timeoutMs);
  c.setupComplete = setupComplete;
  const sent = (event) => host.eventsNamed(event).map((e) => e.payload);
  const states = () => sent('app:state').map((s) => s.state);
  const notices = () => sent('app:notice').map((n) => (n ? n.message : null));
  return { host, c, logs, sent, states, notices };
}

const idle = (r) => {
  r.c.dispatch({ type: 'SUMMON' });
  assert.equal(r.c.model.state, 'idle');
};

/** Records a transcript of the given finals, then stops (Y) into processing. */
async function recordAndStop(r, finals) {
  r.c.dispatch({ type: 'KEY_Y' });
  await r.host.waitForCall('stt_start');
  finals.forEach((text, id) => r.c.handleSttFinal({ id, text }));
  r.c.dispatch({ type: 'KEY_Y' });
}

test('the whole road: summon, record, stop, final pass, the four stages, the result and its savings', async () => {
  const ollama = await startFakeOllama({ script: { chat: GOOD_CHAT } });
  try {
    const r = rig({ ollama, answers: { final_pass_run: { text: 'Hello world. Hello again.', notice: null } } });
    idle(r);
    r.c.dispatch({ type: 'KEY_Y' });
    await r.host.waitForCall('stt_start');
    r.c.handleSttPartial({ text: 'Hello' });
    r.c.handleSttFinal({ id: 0, text: 'Hello world.' });
    r.c.handleSttFinal({ id: 1, text: 'Hello again' });
    r.c.dispatch({ type: 'KEY_Y' });
    await r.host.until(() => r.c.model.state === 'result');

    assert.deepEqual(r.host.commandNames(), [
      'show_chat', 'focus_chat', 'audio_start', 'stt_start', 'audio_stop', 'stt_stop', 'final_pass_run',
      'select_model_tier', 'get_vocabulary', 'savings_record',
    ]);
    assert.deepEqual(r.states(), ['idle', 'recording', 'recording', 'processing', 'result'], 'the first words change hasTranscript: announced too');
    assert.deepEqual(r.sent('app:progress'), [
      { stage: 'transcribing', done: 0, total: 0 },
      { stage: 'cleaning', done: 0, total: 0 },
      { stage: 'analysing', done: 0, total: 0, clean: CLEAN },
      { stage: 'writing', done: 0, total: 0 },
      null,
    ]);
    const snapshot = r.sent('app:transcript').at(-1);
    assert.deepEqual(snapshot, { segments: [{ id: 2, text: 'Hello world. Hello again.' }], partial: '' });
    assert.ok(ollama.bodies('/api/chat')[0].messages.at(-1).content.includes('Hello world. Hello again.'));
    const result = r.sent('app:result').at(-1);
    assert.equal(result.id, 1);
    assert.equal(result.degraded, false);
    assert.deepEqual(Object.keys(result), ['id', 'prompt', 'degraded', 'tokensIn', 'tokensOut', 'tokensSaved', 'recent']);
    assert.equal(result.tokensIn, Math.ceil(CLEAN.length / 4));
    assert.deepEqual(r.host.calls('savings_record')[0].args, { tokensIn: result.tokensIn, tokensOut: result.tokensOut });
    assert.deepEqual(result.recent.map((e) => e.prompt), [result.prompt]);
    r.host.assertClean();
  } finally {
    await ollama.close();
  }
});

test('tokens, recent prompts and savings failures', async () => {
  let prompt = 'p'.repeat(10);
  const r = rig({ pipeline: { run: async () => ({ prompt, degraded: false }) }, answers: { savings_record: fail('disk full') } });
  idle(r);
  await recordAndStop(r, ['x'.repeat(41)]);
  await r.host.until(() => r.c.model.state === 'result');
  assert.deepEqual(['tokensIn', 'tokensOut', 'tokensSaved'].map((k) => r.c.lastResult[k]), [11, 3, 8]);
  await r.host.until(() => r.logs.includes('[controller] savings history not saved: disk full'));

  prompt = 'p'.repeat(100);
  for (let i = 2; i <= 11; i++) {
    r.c.dispatch({ type: 'PROCESS_RETRY' });
    await r.host.until(() => r.c.lastResult?.id === i);
  }
  assert.equal(r.c.lastResult.tokensSaved, 0, 'a prompt longer than its transcript saves nothing');
  assert.equal(r.c.recent.length, 10);
  assert.equal(r.c.recent.at(-1).prompt, 'p'.repeat(100), 'the first prompt was pushed out');
});

test('Esc during processing: progress gone at once, requests aborted, nothing of the run follows but its notice', async () => {
  const ollama = await startFakeOllama({ script: { chat: [{ hang: true }] } });
  try {
    const r = rig({ ollama });
    r.host.answerOnce('final_pass_run', held());
    idle(r);
    await recordAndStop(r, ['One.', 'Two.']);
    await r.host.waitForCall('final_pass_run');
    r.c.dispatch({ type: 'KEY_ESC' });
    assert.equal(r.sent('app:progress').at(-1), null);
    r.host.release('final_pass_run', { text: 'Polished.', notice: 'It took long.' });
    await r.host.until(() => r.notices().includes('It took long.'));
    assert.deepEqual(r.c.transcript.segments.map((s) => s.text), ['One.', 'Two.'], 'the text of a cancelled run is not applied');
    assert.equal(r.c.transcript.audioBase, 2);

    // A cancel while the model server is working aborts its request.
    r.c.dispatch({ type: 'PROCESS_RETRY' });
    await r.host.until(() => ollama.requests().length === 1, 10000);
    r.c.dispatch({ type: 'KEY_ESC' });
    await r.host.until(() => ollama.requests().some((q) => q.aborted), 10000);
    // The cancelled run has settled (its abort handle let go): whatever it was going to send, it sent.
    await r.host.until(() => r.c.abort === null, 10000);
    assert.equal(r.c.lastError, null);
    assert.equal(r.sent('app:error').filter((e) => e !== null).length, 0);
    assert.equal(r.sent('app:progress').at(-1), null);
    assert.equal(r.c.model.state, 'idle');
  } finally {
    await ollama.close();
  }
});

test('a failed final pass keeps the live transcript and says so; processing goes on', async () => {
  const seen = [];
  const r = rig({ answers: { final_pass_run: fail('model broke') }, pipeline: { run: async (input) => (seen.push(input.transcript), { prompt: 'P', degraded: true }) } });
  idle(r);
  await recordAndStop(r, ['Live words.']);
  await r.host.until(() => r.c.model.state === 'result');
  assert.deepEqual(seen, ['Live words.']);
  assert.ok(r.notices().includes('Polishing the transcript failed, so the live transcript was kept.'));
  assert.equal(r.c.lastResult.degraded, true);
});

test('an unreachable model server is started once and the prompt made again', async () => {
  const down = `http://127.0.0.1:${await closedPort()}`;
  const ollama = await startFakeOllama({ script: { chat: GOOD_CHAT } });
  try {
    const cases = [
      { name: 'start helps', start: () => (r.host.routeHttpTo(ollama.url), 'started'), kind: null },
      { name: 'start fails', start: fail('Ollama is not installed.'), kind: 'unreachable' },
      { name: 'still down', start: 'started', kind: 'unreachable' },
      // The status tells why: the server Zuvo installed was removed.
      { name: 'removed', start: fail('Ollama is not installed.'), status: { state: 'missing', removed: true }, kind: 'server-removed' },
    ];
    var r;
    for (const { name, start, kind, status = { state: 'missing' } } of cases) {
      r = rig({ answers: { ollama_start: start, ollama_status: status } });
      r.host.routeHttpTo(down);
      idle(r);
      await recordAndStop(r, ['Hello world.']);
      await r.host.until(() => r.c.model.state !== 'processing', 5000);
      assert.equal(r.host.calls('ollama_start').length, 1, name);
      assert.ok(r.logs.includes('[controller] language model unreachable; trying to start Ollama once'), name);
      if (kind === null) {
        assert.equal(r.c.model.state, 'result', name);
        assert.deepEqual(r.sent('app:progress').filter((p) => p && p.stage === 'cleaning').length, 2, name);
      } else {
        assert.deepEqual(r.c.lastError, { kind, message: PROCESSING_ERRORS[kind] }, name);
        assert.deepEqual(r.sent('app:error').at(-1), r.c.lastError, name);
        assert.ok(r.notices().includes(PROCESSING_ERRORS[kind]), name);
        assert.ok(r.logs.includes(`[controller] processing failed: ${kind}`), name);
        assert.equal(r.c.model.state, 'idle', name);
      }
    }
  } finally {
    await ollama.close();
  }
});

test('processing failures by kind: timeout (also in the rerun), model missing, no tier, nothing to process', async () => {
  const ollama = await startFakeOllama({ script: { models: [{ name: 'other:1b' }] } });
  const slow = await startFakeOllama({ script: { chat: [{ delayMs: 5000, content: '{}', repeat: true }] } });
  const endless = await startFakeOllama({ script: { chat: [{ chunks: ['{"message":{"content":"', { endless: 'tidy ' }], repeat: true }] } });
  const down = `http://127.0.0.1:${await closedPort()}`;
  try {
    let current;
    const cases = [
      { kind: 'timeout', http: slow.url, timeoutMs: 150 },
      { kind: 'timeout', http: down, timeoutMs: 300, answers: { ollama_start: async () => (current.host.routeHttpTo(slow.url), 'started') }, starts: 1 },
      { kind: 'model-missing', http: ollama.url },
      // An answer past the back end's bound was an answer: no server to start.
      { kind: 'failed', http: endless.url },
      // No tier: the reply's own sentence, whatever the kind of refusal; without one, a plain refusal.
      { kind: 'failed', http: ollama.url, answers: { select_model_tier: { result: 'unsupported', why: { kind: 'ram-too-low' }, reason: 'Too little memory.' } }, message: 'Too little memory.' },
      { kind: 'failed', http: ollama.url, answers: { select_model_tier: { result: 'unsupported', reason: ' ' } }, message: 'This computer cannot run the language model.' },
      { kind: 'failed', http: ollama.url, answers: { select_model_tier: null }, message: 'This computer cannot run the language model.' },
      { kind: 'failed', http: ollama.url, answers: { select_model_tier: fail('no app data directory: x') } },
      { kind: 'empty', http: ollama.url, finals: ['Um, uh.'] },
      // Another program answers on the port: its "not found" is not the model's.
      { kind: 'port-held', http: ollama.url, answers: { ollama_status: { state: 'missing', port_held: true } } },
    ];
    for (const { kind, http, timeoutMs, answers = {}, finals = ['Hello world.'], message = PROCESSING_ERRORS[kind], starts = 0 } of cases) {
      current = rig({ answers, timeoutMs });
      current.host.routeHttpTo(http);
      idle(current);
      await recordAndStop(current, finals);
      await current.host.until(() => current.c.model.state !== 'processing', 5000);
      assert.deepEqual(current.c.lastError, { kind, message });
      assert.equal(current.host.calls('ollama_start').length, starts, `${kind}: ${http}`);
    }
  } finally {
    await Promise.all([ollama.close(), slow.close(), endless.close()]);
  }
});

test('a disk too full for the missing model: the sentence of the tier reply is shown, and Retry works once there is room', async () => {
  const ollama = await startFakeOllama({ script: { chat: GOOD_CHAT } });
  try {
    const reason = 'Zuvo needs about 3.1 GB of free disk space for its models; only 2.1 GB is free.';
    const full = { result: 'unsupported', why: { kind: 'disk-too-small', needed_bytes: 3149281452, available_bytes: 2147483648 }, reason };
    const r = rig({ ollama, answers: { select_model_tier: full } });
    idle(r);
    await recordAndStop(r, ['Hello world.']);
    await r.host.until(() => r.c.model.state !== 'processing', 5000);
    assert.deepEqual(r.c.lastError, { kind: 'failed', message: reason });
    assert.deepEqual(r.sent('app:error').at(-1), r.c.lastError);
    assert.ok(r.notices().includes(reason));
    assert.ok(!r.notices().includes(PROCESSING_ERRORS.failed));
    assert.deepEqual([r.host.calls('ollama_start').length, ollama.requests().length], [0, 0], 'nothing started, nothing asked');
    assert.ok(r.logs.includes('[controller] processing failed: failed'));

    r.host.answer('select_model_tier', TIER);
    r.c.dispatch({ type: 'PROCESS_RETRY' });
    await r.host.until(() => r.c.model.state === 'result', 5000);
    assert.equal(r.c.lastError, null);
  } finally {
    await ollama.close();
  }
});

test('classifyProcessingError rows', () => {
  const rows = [
    [new LlmError('Cannot reach Ollama: refused'), true, 'timeout'],
    [new EmptyTranscriptError(), false, 'empty'],
    [new LlmError('oops', 404), false, 'model-missing'],
    [new LlmError("model 'x' NOT FOUND, try pulling it"), false, 'model-missing'],
    [new LlmError('Cannot reach Ollama: error sending request'), false, 'unreachable'],
    [new LlmError('Connection reset'), false, 'unreachable'],
    [new LlmError('connection refused', 500), false, 'failed'],
    [new LlmError('Failed to fetch'), false, 'unreachable'],
    [new Error('Cannot reach Ollama: x'), false, 'failed'],
    [new SyntaxError('Unexpected token'), false, 'failed'],
    ['Cannot reach', false, 'failed'],
    [null, false, 'failed'],
  ];
  for (const [error, timedOut, kind] of rows) assert.equal(classifyProcessingError(error, timedOut), kind, String(error && error.message));
});

test('redactForLog and formatForLog', () => {
  const deep = { a: { b: { c: { d: { e: { f: 1 } } } } } };
  const rows = [
    ['x'.repeat(80), 'x'.repeat(80)],
    ['x'.repeat(81), '[text of 81 characters]'],
    [42, 42],
    [null, null],
    [deep, { a: { b: { c: { d: { e: '[nested]' } } } } }],
    [Array.from({ length: 25 }, (_, i) => i), Array.from({ length: 20 }, (_, i) => i)],
    [{ Text: 'secret', PROMPT: 1, Clean_Text: [], type: 'X', recent: [] }, { Text: '[redacted]', PROMPT: '[redacted]', Clean_Text: '[redacted]', type: 'X', recent: '[redacted]' }],
  ];
  for (const [value, want] of rows) assert.deepEqual(redactForLog(value, 0), want);

  const long = formatForLog({ type: 'X', list: Array.from({ length: 20 }, () => 'y'.repeat(60)) });
  assert.equal(long.length, 301);
  assert.ok(long.endsWith('…'));
  const cycle = { type: 'X' };
  cycle.self = cycle;
  assert.equal(formatForLog(cycle), '{"type":"X","self":{"type":"X","self":{"type":"X","self":{"type":"X","self":{"type":"X","self":"[nested]"}}}}}');
  assert.equal(formatForLog(10n), '[unprintable]');
  assert.equal(formatForLog(undefined), '[unprintable]');
});

test('app:event handling: SYNC, unknown types, attachments, edits', async () => {
  const r = rig();
  r.c.handleAppEvent({ type: 'SYNC' });
  assert.deepEqual(r.sent('app:state'), [{ state: 'minimized', editing: false }]);
  assert.deepEqual([r.sent('app:result'), r.sent('app:error'), r.sent('app:progress')], [[null], [null], []]);
  assert.deepEqual(r.sent('app:transcript'), [{ segments: [], partial: '' }]);

  for (const ignored of [null, 'SYNC', [], { type: 3 }]) r.c.handleAppEvent(ignored);
  r.c.handleAppEvent({ type: 'DANCE', text: 'short' });
  assert.deepEqual(r.logs, ['[controller] ignored unknown app:event {"type":"DANCE","text":"[redacted]"}']);

  const items = Array.from({ length: 12 }, (_, i) => ({ name: `f${i}.txt`, type: 'text', preview: 'p' }));
  items[3] = { name: 7, type: 'text' };
  items[11] = { name: 'late.txt', type: 'text' };
  r.c.handleAppEvent({ type: 'ATTACHMENTS_SET', items: [{ name: 'n'.repeat(300), type: 't'.repeat(50), preview: '😀'.repeat(800) }, ...items.slice(1)] });
  assert.equal(r.c.attachments.length, 9);
  assert.deepEqual([r.c.attachments[0].name.length, r.c.attachments[0].type.length, r.c.attachments[0].preview.length], [200, 40, 1500]);
  assert.deepEqual(sanitizeAttachmentSummaries({ length: 1 }), []);
  assert.deepEqual(sanitizeAttachmentSummaries([{ name: 'a', type: 'b', preview: 3 }]), [{ name: 'a', type: 'b' }]);

  // Edits count only while editing in idle or result; a change clears the recorded audio.
  idle(r);
  r.c.dispatch({ type: 'KEY_Y' });
  r.c.handleSttFinal({ id: 0, text: 'one two' });
  r.c.handleAppEvent({ type: 'TRANSCRIPT_SET_TEXT', text: 'other' });
  r.c.dispatch({ type: 'KEY_ESC' });
  r.c.handleAppEvent({ type: 'TRANSCRIPT_REPLACE_WORD', segmentId: 0, wordIndex: 1, text: 'too' });
  assert.equal(r.c.transcript.text(), 'one two');
  r.c.handleAppEvent({ type: 'EDIT_START' });
  r.c.handleAppEvent({ type: 'TRANSCRIPT_REPLACE_WORD', segmentId: '0', wordIndex: 1, text: 'too' });
  r.c.handleAppEvent({ type: 'TRANSCRIPT_SET_TEXT', text: ' one two ' });
  assert.equal(r.host.calls('audio_clear').length, 0);
  r.c.handleAppEvent({ type: 'TRANSCRIPT_REPLACE_WORD', segmentId: 0, wordIndex: 1, text: 'too' });
  assert.equal(r.c.transcript.text(), 'one too');
  assert.equal(r.c.transcript.audioBase, 1);
  await r.host.waitForCall('audio_clear');
  r.c.handleAppEvent({ type: 'TRANSCRIPT_SET_TEXT', text: '' });
  assert.equal(r.c.model.hasTranscript, false);
});

test('summon, setup and the warm-up', async () => {
  const ollama = await startFakeOllama();
  try {
    const r = rig({ setupComplete: false, ollama });
    r.c.dispatch({ type: 'SUMMON' });
    assert.equal(r.c.model.state, 'setup');
    assert.deepEqual(r.host.commandNames(), ['show_chat', 'focus_chat']);
    r.c.dispatch({ type: 'SETUP_DONE' });
    assert.equal(r.c.model.state, 'idle');
    await r.host.until(() => ollama.requests().some((q) => q.path === '/api/generate'));
    assert.deepEqual(ollama.bodies('/api/generate'), [{ model: 'qwen3:4b', keep_alive: '10m' }]);

    r.c.dispatch({ type: 'SETUP_START' });
    assert.equal(r.c.setupComplete, false);
    r.c.dispatch({ type: 'KEY_Y' });
    r.c.dispatch({ type: 'SETUP_DONE' }); // in setup: finishes it
    r.c.dispatch({ type: 'SETUP_DONE' }); // in idle: the reducer ignores it; still complete, still a warm-up
    assert.equal(r.c.setupComplete, true);
    await r.host.until(() => ollama.bodies('/api/generate').length === 3);

    const off = rig({ answers: { ollama_status: { state: 'installed', path: '/x' } } });
    off.c.setSetupComplete(true);
    await off.host.waitForCall('ollama_status');
    await new Promise((res) => setTimeout(res, 20));
    assert.equal(off.host.calls('select_model_tier').length, 0, 'nothing is sent to a server that does not run');
    const broken = rig({ answers: { ollama_status: fail('no runtime') } });
    broken.c.setSetupComplete(true);
    await broken.host.until(() => broken.logs.includes('[controller] audio command failed: no runtime'));
  } finally {
    await ollama.close();
  }
});

test('Y on a result starts afresh: the next prompt carries none of the previous words, files, result or audio', async () => {
  const inputs = [];
  const r = rig({ pipeline: { run: async (input) => (inputs.push(input), { prompt: `prompt of ${input.transcript}`, degraded: false }) } });
  idle(r);
  r.c.handleAppEvent({ type: 'ATTACHMENTS_SET', items: [{ name: 'notes.txt', type: 'txt', preview: 'old notes' }] });
  await recordAndStop(r, ['first request']);
  await r.host.until(() => r.c.model.state === 'result');
  assert.deepEqual(inputs[0].attachments, [{ name: 'notes.txt', type: 'txt', preview: 'old notes' }]);
  const before = { cleared: r.sent('app:attachments-clear').length, audio: r.host.calls('audio_clear').length, results: r.sent('app:result').length };

  r.c.dispatch({ type: 'KEY_Y' });
  assert.equal(r.c.model.state, 'recording');
  assert.equal(r.sent('app:attachments-clear').length, before.cleared + 1);
  assert.deepEqual(r.sent('app:result').slice(before.results), [null]);
  assert.deepEqual(r.sent('app:transcript').at(-1), { segments: [], partial: '' });
  await r.host.until(() => r.host.calls('audio_clear').length === before.audio + 1);
  assert.ok(r.host.commandNames().lastIndexOf('audio_clear') < r.host.commandNames().lastIndexOf('audio_start'), 'the old audio goes before the new recording');

  await r.host.until(() => r.host.calls('stt_start').length === 2);
  r.c.handleSttFinal({ id: 5, text: 'second request' });
  r.c.dispatch({ type: 'KEY_Y' });
  await r.host.until(() => r.c.lastResult?.id === 2);
  assert.equal(inputs[1].transcript, 'second request');
  assert.deepEqual(inputs[1].attachments, []);
});

test('a new session from a result or a failure clears it, also for a page that catches up later', async () => {
  const cases = [
    { outcome: 'result', pipeline: { run: async () => ({ prompt: 'a prompt', degraded: false }) } },
    { outcome: 'error', pipeline: { run: async () => Promise.reject(new Error('boom')) } },
  ];
  for (const { outcome, pipeline } of cases) {
    const r = rig({ pipeline });
    idle(r);
    await recordAndStop(r, ['a request']);
    await r.host.until(() => r.c.model.state !== 'processing');
    assert.notEqual(r.sent(`app:${outcome}`).at(-1), null, `${outcome}: shown`);
    r.c.dispatch({ type: 'NEW_SESSION' });
    assert.equal(r.c.model.state, 'idle');
    assert.deepEqual([r.sent('app:result').at(-1), r.sent('app:error').at(-1)], [null, null], `${outcome}: withdrawn`);
    r.c.handleAppEvent({ type: 'SYNC' });
    assert.deepEqual([r.sent('app:result').at(-1), r.sent('app:error').at(-1)], [null, null], `${outcome}: not sent again to a page that catches up`);
  }
});

test('the word list reaches the cleanup prompt; a word list that cannot be read is an empty one', async () => {
  const ollama = await startFakeOllama({ script: { chat: [...GOOD_CHAT, ...GOOD_CHAT] } });
  try {
    const system = (i) => ollama.bodies('/api/chat')[i].messages[0].content;
    const r = rig({ ollama, answers: { get_vocabulary: ['Kubernetes', 'sherpa-onnx'] } });
    idle(r);
    await recordAndStop(r, ['deploy it on cooper netties']);
    await r.host.until(() => r.c.model.state === 'result');
    assert.ok(system(0).includes('Preferred spellings (use these exact spellings when the speaker means them): Kubernetes, sherpa-onnx.'), system(0));

    const unreadable = rig({ ollama, answers: { get_vocabulary: fail('vocabulary.json could not be read') } });
    idle(unreadable);
    await recordAndStop(unreadable, ['deploy it']);
    await unreadable.host.until(() => unreadable.c.model.state === 'result');
    assert.equal(unreadable.c.lastError, null);
    assert.ok(!system(2).includes('Preferred spellings'), 'no word list line');
  } finally {
    await ollama.close();
  }
});

test('toggleChat and openAbout', () => {
  const r = rig();
  r.c.toggleChat();
  assert.equal(r.c.model.state, 'idle');
  r.c.dispatch({ type: 'EDIT_START' });
  r.c.toggleChat();
  assert.deepEqual(r.sent('app:state').slice(-2), [{ state: 'idle', editing: false }, { state: 'minimized', editing: false }]);
  r.c.openAbout();
  assert.equal(r.c.model.state, 'idle');
  assert.deepEqual(r.sent('app:view'), [{ view: 'about' }]);
});

test('audio errors and the final-pass progress', async () => {
  const r = rig({ answers: { final_pass_run: held() }, pipeline: { run: () => new Promise(() => {}) } });
  idle(r);
  r.c.handleFinalProgress({ done: 1, total: 3 });
  await recordAndStop(r, ['a.']);
  await r.host.waitForCall('final_pass_run');
  r.c.handleFinalProgress({ done: 1, total: 3 });
  r.c.handleFinalProgress({ done: '2', total: 3 });
  assert.deepEqual(r.sent('app:progress'), [{ stage: 'transcribing', done: 0, total: 0 }, { stage: 'transcribing', done: 1, total: 3 }]);
  r.c.handleAudioError({ kind: 'device-lost', message: 'The microphone went away.' });
  assert.equal(r.c.model.state, 'idle');
  assert.equal(r.sent('app:progress').at(-1), null, 'the audio error cancelled processing');
  await r.host.until(() => r.notices().includes('The microphone went away.'));
  r.c.handleAudioError(42);
  await r.host.until(() => r.notices().includes('Recording failed'));
});

// --- Starts and stops of recordings ---------------------------------------------------------------

test('a stop while the start is out waits for it; live recognition is not started after its stop', async () => {
  const r = rig({ answers: { audio_start: held() } });
  idle(r);
  r.c.dispatch({ type: 'KEY_Y' });
  r.c.dispatch({ type: 'KEY_ESC' });
  await new Promise((res) => setTimeout(res, 20));
  assert.deepEqual(r.host.commandNames().slice(2), ['audio_start'], 'no stop overtakes the start');
  r.host.release('audio_start');
  await r.host.waitForCall('stt_stop');
  assert.deepEqual(r.host.commandNames().slice(2), ['audio_start', 'audio_stop', 'stt_stop']);
  assert.deepEqual(r.notices(), []);
});

test('a start failure after its stop is a notice only: it neither cancels processing nor ends it', async () => {
  const r = rig({ answers: { stt_start: held(), final_pass_run: held() } });
  idle(r);
  r.c.dispatch({ type: 'KEY_Y' });
  await r.host.waitForCall('stt_start');
  r.c.handleSttFinal({ id: 0, text: 'Words.' });
  r.c.dispatch({ type: 'KEY_Y' });
  assert.equal(r.c.model.state, 'processing');
  r.host.release('stt_start', fail('The speech recognition model is not installed yet.'));
  await r.host.waitForCall('final_pass_run');
  assert.equal(r.c.model.state, 'processing');
  assert.deepEqual(r.notices(), ['The speech recognition model is not installed yet.']);
  assert.deepEqual(r.host.commandNames().slice(2), ['audio_start', 'stt_start', 'audio_stop', 'stt_stop', 'final_pass_run']);
});

test('a failed start in recording is RECORD_FAILED: a notice, and idle', async () => {
  for (const [cmd, error, message] of [
    ['audio_start', { kind: 'no-device', message: 'No microphone was found.' }, 'No microphone was found.'],
    ['stt_start', 'The speech recognition model is not installed yet.', 'The speech recognition model is not installed yet.'],
    ['audio_start', { kind: 'other' }, 'Recording failed'],
  ]) {
    const r = rig({ answers: { [cmd]: fail(error) } });
    idle(r);
    r.c.dispatch({ type: 'KEY_Y' });
    await r.host.until(() => r.c.model.state === 'idle');
    await r.host.until(() => r.notices().length === 1);
    assert.deepEqual(r.notices(), [message]);
    if (cmd === 'audio_start') assert.equal(r.host.calls('stt_start').length, 0);
  }
});

test('a microphone notice goes once a take records, unless another notice took its place', async () => {
  const NO_SERVER = 'Audio error: The requested audio host is not available. The subsystem or daemon may not be installed or running.';
  const LOST = 'The microphone was disconnected or stopped working.';
  const r = rig();
  const take = async (n) => {
    r.c.dispatch({ type: 'KEY_Y' });
    await r.host.waitForCall('stt_start', { count: n });
    assert.equal(r.c.model.state, 'recording');
  };
  idle(r);
  // A start the microphone refused, then one that records.
  r.host.answerOnce('audio_start', fail({ kind: 'other', message: NO_SERVER }));
  r.c.dispatch({ type: 'KEY_Y' });
  await r.host.until(() => r.notices().length === 1);
  await take(1);
  assert.deepEqual(r.notices(), [NO_SERVER, null]);

  // Lost during a take; the next take records.
  r.c.handleAudioError({ kind: 'device-lost', message: LOST });
  assert.equal(r.c.model.state, 'idle');
  await take(2);
  assert.deepEqual(r.notices(), [NO_SERVER, null, LOST, null]);

  // Another notice came after it (the back end's summon notice): that one stays.
  r.c.handleAudioError({ kind: 'device-lost', message: LOST });
  r.c.handleNotice({ message: 'Hold-Y needs an X11 session', action: null });
  await take(3);
  assert.deepEqual(r.notices().slice(4), [LOST]);

  // A notice that is not the microphone's (the speech model is missing) stays too.
  r.c.dispatch({ type: 'KEY_ESC' });
  r.host.answerOnce('stt_start', fail('The speech recognition model is not installed yet.'));
  r.c.dispatch({ type: 'KEY_Y' });
  await r.host.until(() => r.notices().length === 6);
  await take(5);
  assert.deepEqual(r.notices().slice(4), [LOST, 'The speech recognition model is not installed yet.']);
});

test('a speech-model notice offers Repair models and goes once live recognition starts, unless another took its place', async () => {
  const DAMAGED = 'The live speech model is damaged and cannot be loaded. Repair models downloads it again.';
  const r = rig();
  idle(r);
  const take = async (n) => {
    r.c.dispatch({ type: 'KEY_Y' });
    await r.host.waitForCall('stt_start', { count: n });
  };
  r.host.answerOnce('stt_start', fail({ kind: 'speech-model', message: DAMAGED }));
  await take(1);
  await r.host.until(() => r.c.model.state === 'idle');
  assert.deepEqual(r.sent('app:notice'), [{ message: DAMAGED, action: 'repair-models' }]);
  // Repaired: the next take's live recognition starts, and the notice goes.
  await take(2);
  await r.host.until(() => r.notices().length === 2);
  assert.deepEqual(r.sent('app:notice').at(-1), null);
  assert.equal(r.c.model.state, 'recording');

  // A later notice stays over a take that works.
  r.c.dispatch({ type: 'KEY_ESC' });
  r.host.answerOnce('stt_start', fail({ kind: 'speech-model', message: DAMAGED }));
  await take(3);
  await r.host.until(() => r.notices().length === 3);
  r.c.handleNotice({ message: 'Hold-Y needs an X11 session', action: null });
  await take(4);
  await new Promise((res) => setTimeout(res, 20));
  assert.deepEqual(r.notices().slice(2), [DAMAGED]);
});

test('an accuracy-model notice offers Repair models and goes once a final pass works', async () => {
  const DAMAGED = 'The accuracy model is damaged and cannot be loaded, so the live transcript was kept. Repair models downloads it again.';
  const ollama = await startFakeOllama({ script: { chat: GOOD_CHAT } });
  try {
    const r = rig({ ollama, answers: { final_pass_run: { text: 'Hello world.', notice: null } } });
    idle(r);
    r.host.answerOnce('final_pass_run', { text: null, notice: DAMAGED, repair: true });
    await recordAndStop(r, ['Hello world.']);
    await r.host.until(() => r.c.model.state === 'result', 5000);
    assert.deepEqual(r.sent('app:notice'), [{ message: DAMAGED, action: 'repair-models' }]);
    r.c.dispatch({ type: 'KEY_Y' });
    await r.host.waitForCall('stt_start', { count: 2 });
    r.c.handleSttFinal({ id: 0, text: 'Hello again.' });
    r.c.dispatch({ type: 'KEY_Y' });
    await r.host.until(() => r.sent('app:notice').length === 2, 5000);
    assert.equal(r.sent('app:notice').at(-1), null);
  } finally {
    await ollama.close();
  }
});

test('a new recording waits for the stops before it; the old run\'s last final keeps its place', async () => {
  const r = rig({ answers: { stt_stop: held() } });
  idle(r);
  r.c.dispatch({ type: 'KEY_Y' });
  await r.host.waitForCall('stt_start');
  r.c.handleSttFinal({ id: 0, text: 'One.' });
  r.c.dispatch({ type: 'KEY_ESC' });
  r.c.dispatch({ type: 'KEY_Y' });
  await r.host.waitForCall('stt_stop');
  assert.equal(r.host.calls('audio_start').length, 1, 'the new start waits');
  r.c.handleSttFinal({ id: 1, text: 'Two.' }); // the old run's flush, sent before stt_stop answers
  r.host.release('stt_stop');
  await r.host.waitForCall('stt_start', { count: 2 });
  r.c.handleSttFinal({ id: 0, text: 'Three.' });
  assert.deepEqual(r.c.transcript.segments, [{ id: 0, text: 'One.' }, { id: 1, text: 'Two.' }, { id: 2, text: 'Three.' }]);
  assert.deepEqual(r.notices(), []);
});

test('"yy" typed fast: no false notice, and the next recording works', async () => {
  const r = rig({ answers: { stt_start: late(30, null) } });
  idle(r);
  r.c.dispatch({ type: 'KEY_Y' });
  r.c.dispatch({ type: 'KEY_Y' });
  r.c.dispatch({ type: 'KEY_Y' });
  await r.host.waitForCall('stt_start');
  await r.host.until(() => r.host.calls('stt_start').every((c) => c.state === 'ok'));
  assert.deepEqual(r.notices(), ['Nothing heard']);
  assert.equal(r.c.model.state, 'recording');
  assert.deepEqual(r.host.commandNames().slice(2), ['audio_start', 'audio_stop', 'stt_stop', 'audio_start', 'stt_start'],
    'the first live recognition is never started: its stop was asked first');
});
