// The chat view's parts in happy-dom: stages and elapsed time, the error panel, the result card with
// its copy, reveal and recent prompts, the transcript's editing and word offers, the celebration.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import '../../tests/support/page_assets.js';
import { FakeHost } from '../../tests/fakes/fake_host.js';
import { formatElapsed, ProcessingView, ProcessErrorPanel } from './processing_view.js';
import { revealPlan } from './result_card.js';
import { createOfferVocabulary, TranscriptView } from './transcript_view.js';

const { ResultCard } = await import('./result_card.js');
const { Celebration, confettiPiece } = await import('./celebration.js');

async function show(vnode) {
  const win = new Window({ width: 420, height: 560 });
  Object.assign(globalThis, { window: win, document: win.document });
  Object.defineProperty(globalThis, 'navigator', { value: win.navigator, configurable: true });
  const root = win.document.createElement('div');
  win.document.body.appendChild(root);
  await act(() => render(vnode, root));
  const q = (s) => root.querySelector(s);
  return {
    win, root, q,
    all: (s) => [...root.querySelectorAll(s)],
    buttons: () => [...root.querySelectorAll('button')].map((b) => b.textContent),
    rerender: (v) => act(() => render(v, root)),
    close: () => act(() => render(null, root)),
  };
}

// Pending answers and renders, without timers (some tests mock them).
const flush = async () => {
  for (let i = 0; i < 5; i++) await act(async () => {});
};
const result = (over = {}) => ({ id: 1, prompt: 'The prompt.', degraded: false, tokensIn: 11, tokensOut: 3, tokensSaved: 8, recent: [{ prompt: 'The prompt.', at: 1 }], ...over });

test('stages and the elapsed time', async () => {
  assert.deepEqual([0, 7, 59, 60, 750].map(formatElapsed), ['0:00', '0:07', '0:59', '1:00', '12:30']);
  mock.timers.enable({ apis: ['setInterval', 'Date'] });
  try {
    const v = await show(h(ProcessingView, { progress: { stage: 'transcribing', done: 1, total: 1 } }));
    assert.deepEqual(v.all('.stage').map((s) => s.textContent), ['● Transcribing…', '○ Cleaning', '○ Analysing', '○ Writing']);
    await act(() => mock.timers.tick(7000));
    assert.equal(v.q('.elapsed').textContent, '0:07');
    await act(() => mock.timers.tick(743000));
    assert.equal(v.q('.elapsed').textContent, '12:30');
    await v.rerender(h(ProcessingView, { progress: { stage: 'analysing', done: 0, total: 0, clean: 'Clean words.' } }));
    assert.deepEqual(v.all('.stage').map((s) => s.className.split(' ')[1]), ['stage-done', 'stage-done', 'stage-active', 'stage-pending']);
    assert.equal(v.q('[aria-current="step"]').textContent, '● Analysing…');
    assert.equal(v.q('.clean-text').textContent, 'Clean words.');
    await v.rerender(h(ProcessingView, { progress: { stage: 'transcribing', done: 2, total: 5 } }));
    assert.equal(v.q('.stage-active').textContent, '● Transcribing 2/5…');
    await v.close();
  } finally {
    mock.timers.reset();
  }
});

test('the error panel by kind', async () => {
  const rows = [
    ['empty', []],
    ['failed', ['Retry']],
    ['model-missing', ['Open setup to install it', 'Retry']],
    ['server-removed', ['Open setup to install it', 'Retry']],
    ['port-held', ['Retry']],
  ];
  for (const [kind, buttons] of rows) {
    const calls = [];
    const v = await show(h(ProcessErrorPanel, {
      error: { kind, message: 'M.' }, onRetry: () => calls.push('retry'), onRepair: () => calls.push('repair'), onSetupServer: () => calls.push('server'),
    }));
    assert.deepEqual(v.buttons(), buttons, kind);
    assert.equal(v.q('.error-note').textContent, 'Your transcript is still here.');
    if (kind === 'model-missing') {
      assert.deepEqual(v.all('button').map((b) => b.className), ['btn btn-filled', 'btn'], 'Retry outlined after setup');
      v.all('button').forEach((b) => b.click());
      assert.deepEqual(calls, ['repair', 'retry']);
    }
    if (kind === 'server-removed') {
      v.all('button')[0].click();
      assert.deepEqual(calls, ['server'], 'the server is set up by its own step');
    }
    await v.close();
  }
});

test('the reveal plan', () => {
  assert.deepEqual(revealPlan(1, 450), { steps: 15, perStep: 1 });
  assert.deepEqual(revealPlan(3000, 450), { steps: 15, perStep: 200 });
  assert.deepEqual(revealPlan(10, 5000), { steps: 20, perStep: 1 });
  assert.deepEqual(revealPlan(10, 10), { steps: 1, perStep: 10 });
});

test('the result card: copy by button and C, a failed copy, tokens, recent prompts, the whole prompt dragged', async () => {
  const writes = [];
  const v = await show(h(ResultCard, { result: result({ tokensSaved: 0 }), revealMs: 0, onRegenerate: () => {} }));
  assert.equal(v.q('.result-card').textContent, 'The prompt.');
  assert.equal(v.q('.token-line').textContent, '≈ 3 tokens');
  assert.equal(v.q('.recent'), null, 'the prompt on show is not listed as recent');
  assert.deepEqual(v.buttons(), ['Copy', 'Make it again']);

  // No clipboard: "Could not copy" for 1500 ms.
  Object.defineProperty(v.win.navigator, 'clipboard', { value: undefined, configurable: true });
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    await act(async () => v.all('button')[0].click());
    await flush();
    assert.equal(v.all('button')[0].textContent, 'Could not copy');
    await act(() => mock.timers.tick(1499));
    assert.equal(v.all('button')[0].textContent, 'Could not copy');
    await act(() => mock.timers.tick(1));
    assert.equal(v.all('button')[0].textContent, 'Copy');
  } finally {
    mock.timers.reset();
  }

  Object.defineProperty(v.win.navigator, 'clipboard', { value: { writeText: async (t) => writes.push(t) }, configurable: true });
  const press = async (init, target = v.win.document.body) => {
    const e = new v.win.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    await act(async () => target.dispatchEvent(e));
    await flush();
    return e;
  };
  assert.equal((await press({ key: 'C', shiftKey: true })).defaultPrevented, false);
  const input = v.win.document.createElement('input');
  v.win.document.body.appendChild(input);
  await press({ key: 'c' }, input);
  assert.deepEqual(writes, [], 'Shift+C and a C typed into a field copy nothing');
  assert.equal((await press({ key: 'c' })).defaultPrevented, true);
  assert.deepEqual(writes, ['The prompt.']);
  assert.equal(v.all('button')[0].textContent, 'Copied');

  const three = result({ recent: [{ prompt: 'The prompt.', at: 3 }, { prompt: `Line one ${'x'.repeat(100)}\nsecond`, at: 2 }, { prompt: 'Old.', at: 1 }] });
  await v.rerender(h(ResultCard, { result: three, revealMs: 0, attachmentText: 'Attachment: a (txt)' }));
  assert.equal(v.q('.recent summary').textContent, 'Recent (2)');
  assert.equal(v.all('.recent-line')[0].textContent.length, 80);
  assert.equal(v.q('.token-line').textContent, '≈ 3 tokens · saved ≈ 8');
  await act(async () => v.all('button').find((b) => b.textContent === 'Copy with attachment text').click());
  await flush();
  assert.equal(writes.at(-1), 'The prompt.\n\nAttachment: a (txt)');

  // Dragging during the reveal offers the whole prompt.
  await v.rerender(h(ResultCard, { result: result({ id: 2, prompt: 'A much longer prompt that is still being revealed.' }) }));
  const data = {};
  const drag = new v.win.Event('dragstart', { bubbles: true });
  drag.dataTransfer = { setData: (type, text) => (data[type] = text), effectAllowed: 'all' };
  await act(() => v.q('.result-card').dispatchEvent(drag));
  assert.ok(v.q('.result-card').textContent.length < 51);
  assert.deepEqual(data, { 'text/plain': 'A much longer prompt that is still being revealed.' });
  assert.equal(drag.dataTransfer.effectAllowed, 'copy');
  await v.close();
});

test('the transcript: partial only, whole-text edit, word edits and the word-list offer', async () => {
  const host = new FakeHost();
  const offer = createOfferVocabulary(host.bridge('chat'));
  const sent = [];
  const send = (a) => sent.push(a);
  const view = (snapshot, state = 'idle', editing = false) => h(TranscriptView, { snapshot, state, editing, send, offerVocabulary: offer, tokens: 5 });
  const v = await show(view({ segments: [], partial: 'half said' }));
  assert.equal(v.q('.partial').textContent, 'half said');
  assert.equal(v.q('[aria-label="Edit transcript"]').disabled, true);
  assert.equal(v.q('.word[tabindex]'), null, 'a partial alone offers no editing');

  const snap = { segments: [{ id: 0, text: 'we use  jason here' }], partial: '' };
  await v.rerender(view(snap));
  assert.equal(v.q('.token-note').textContent, '≈ 5 tokens as recorded');
  await act(() => v.q('[aria-label="Edit transcript"]').click());
  assert.deepEqual(sent.splice(0), [{ type: 'EDIT_START' }]);
  const area = v.q('textarea[aria-label="Transcript"]');
  assert.equal(area.value, 'we use  jason here');
  await act(() => area.dispatchEvent(new v.win.KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true, cancelable: true })));
  assert.deepEqual(sent.splice(0), [{ type: 'TRANSCRIPT_SET_TEXT', text: 'we use  jason here' }, { type: 'EDIT_END' }]);

  const editWord = async (word, value, key = 'Enter') => {
    const el = v.all('.word').find((w) => w.textContent === word);
    await act(() => el.dispatchEvent(new v.win.MouseEvent('dblclick', { bubbles: true })));
    const input = v.q(`input[aria-label="Replace word ${word}"]`);
    input.value = value;
    await act(() => input.dispatchEvent(new v.win.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));
  };
  await editWord('jason', ' jason ');
  await editWord('here', '   ');
  assert.deepEqual(sent.splice(0), [{ type: 'EDIT_START' }, { type: 'EDIT_END' }, { type: 'EDIT_START' }, { type: 'EDIT_END' }], 'no replacement, no offer');
  assert.equal(v.q('.offer-bar'), null);
  await editWord('jason', 'JSON');
  assert.deepEqual(sent.splice(0), [{ type: 'EDIT_START' }, { type: 'TRANSCRIPT_REPLACE_WORD', segmentId: 0, wordIndex: 2, text: 'JSON' }, { type: 'EDIT_END' }]);
  assert.equal(v.q('.offer-bar').textContent.startsWith('Remember ‘JSON’ for next time?'), true);
  await act(() => v.all('.offer-bar button')[0].click());
  await host.waitForCall('add_vocabulary');
  assert.equal(offer('json'), false, 'offered once per chat page, in any case');
  assert.equal(offer('  '), false);
  assert.deepEqual(host.calls('add_vocabulary').map((c) => c.args), [{ word: 'JSON' }]);

  // Leaving the word's input cancels it: the focus going elsewhere in the page, and the window
  // losing the keyboard to another program (the input keeps the page's focus then).
  for (const leave of [(/** @type {HTMLInputElement} */ el) => el.blur(), (/** @type {HTMLInputElement} */ el) => el.dispatchEvent(new v.win.FocusEvent('blur'))]) {
    await act(() => v.all('.word').find((w) => w.textContent === 'use').dispatchEvent(new v.win.MouseEvent('dblclick', { bubbles: true })));
    const input = v.q('input[aria-label="Replace word use"]');
    assert.equal(v.win.document.activeElement, input);
    await act(() => leave(input));
    assert.equal(v.q('input'), null);
    assert.deepEqual(sent.splice(0), [{ type: 'EDIT_START' }, { type: 'EDIT_END' }]);
  }

  // The controller ends an edit: back to reading without a word sent.
  await act(() => v.q('[aria-label="Edit transcript"]').click());
  await v.rerender(view(snap, 'idle', true));
  await v.rerender(view(snap, 'idle', false));
  assert.equal(v.q('textarea'), null);
  assert.deepEqual(sent.splice(0), [{ type: 'EDIT_START' }]);
  await v.close();
});

test('confetti pieces and the celebration', async () => {
  assert.deepEqual(confettiPiece(0), { left: 0, drift: -40, delayMs: 0, durationMs: 1400, turn: -360, colour: '#f15f36', round: true });
  assert.deepEqual(confettiPiece(1), { left: 37, drift: 13, delayMs: 70, durationMs: 1531, turn: -263, colour: '#ffb341', round: false });
  assert.deepEqual(confettiPiece(27), { left: 99, drift: 31, delayMs: 420, durationMs: 2237, turn: 99, colour: '#4f8ff7', round: true });

  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    let done = 0;
    const v = await show(h(Celebration, { saved: 12345, tokensIn: 20000, tokensOut: 7655, animated: true, onDone: () => done++ }));
    assert.equal(v.all('.piece').length, 28);
    assert.equal(v.q('.celebration-title').textContent, `You saved ≈ ${(12345).toLocaleString()} tokens by using Zuvo`);
    await act(() => mock.timers.tick(2799));
    assert.equal(done, 0);
    await act(() => mock.timers.tick(1));
    assert.equal(done, 1);
    await v.rerender(null);
    await v.rerender(h(Celebration, { saved: 1, tokensIn: 2, tokensOut: 1, animated: false, onDone: () => done++ }));
    assert.equal(v.all('.piece').length, 0, 'no confetti when not animated');
    assert.equal(v.q('.celebration').className, 'celebration');
    await act(() => v.q('.celebration-card').click());
    assert.equal(done, 2);
    await v.close();
  } finally {
    mock.timers.reset();
  }
});
