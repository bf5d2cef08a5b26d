// Every row of the session transition table, and the properties the table must keep.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reduceSession, matchRow, TRANSITIONS, ACTION_TYPES, INITIAL_SESSION } from './session.js';

const STATES = ['minimized', 'setup', 'idle', 'recording', 'processing', 'result'];
const m = (state, editing = false, hasTranscript = false) => ({ state, editing, hasTranscript });
const fx = (...names) => names.map((n) => (typeof n === 'string' ? { type: n } : { type: 'notify', message: n.notify }));

// [model, action, expected model, expected effects]; together they reach every row.
const CASES = [
  [m('minimized'), { type: 'SUMMON' }, m('idle'), fx('showChat', 'focusChat')],
  ...['setup', 'idle', 'recording', 'processing', 'result'].map((s) => [m(s, false, true), { type: 'SUMMON' }, m(s, false, true), fx('focusChat')]),

  ...STATES.map((s) => [m(s, true, true), { type: 'KEY_Y' }, m(s, true, true), []]),
  [m('idle', false, true), { type: 'KEY_Y' }, m('recording', false, true), fx('startRecording')],
  [m('recording', false, true), { type: 'KEY_Y' }, m('processing', false, true), fx('stopRecording', 'startProcessing')],
  [m('recording'), { type: 'KEY_Y' }, m('idle'), fx('stopRecording', { notify: 'Nothing heard' })],
  [m('result', false, true), { type: 'KEY_Y' }, m('recording'), fx('clearSession', 'startRecording')],
  ...['minimized', 'setup', 'processing'].map((s) => [m(s, false, true), { type: 'KEY_Y' }, m(s, false, true), []]),

  [m('result', true, true), { type: 'KEY_ESC' }, m('result', false, true), []],
  [m('recording', false, true), { type: 'KEY_ESC' }, m('idle', false, true), fx('stopRecording')],
  [m('processing', false, true), { type: 'KEY_ESC' }, m('idle', false, true), fx('cancelProcessing')],
  ...['idle', 'result', 'setup'].map((s) => [m(s), { type: 'KEY_ESC' }, m('minimized'), fx('hideChat')]),
  [m('minimized'), { type: 'KEY_ESC' }, m('minimized'), []],

  [m('idle'), { type: 'EDIT_START' }, m('idle', true), []],
  [m('result', false, true), { type: 'EDIT_START' }, m('result', true, true), []],
  [m('recording'), { type: 'EDIT_START' }, m('recording'), []],
  [m('idle', true), { type: 'EDIT_START' }, m('idle', true), []],

  [m('idle', true), { type: 'EDIT_END' }, m('idle'), []],
  [m('idle'), { type: 'EDIT_END' }, m('idle'), []],

  [m('minimized'), { type: 'SETUP_START' }, m('setup'), fx('showChat', 'focusChat')],
  [m('result', true, true), { type: 'SETUP_START' }, m('setup', false, true), []],
  [m('idle'), { type: 'SETUP_START' }, m('setup'), []],
  ...['setup', 'recording', 'processing'].map((s) => [m(s), { type: 'SETUP_START' }, m(s), []]),

  [m('setup'), { type: 'SETUP_DONE' }, m('idle'), []],
  [m('minimized'), { type: 'SETUP_DONE' }, m('minimized'), []],

  [m('recording', false, true), { type: 'TRANSCRIPT_CHANGED', hasTranscript: true }, m('recording', false, true), []],
  [m('minimized'), { type: 'TRANSCRIPT_CHANGED', hasTranscript: true }, m('minimized', false, true), []],
  [m('result', true, true), { type: 'TRANSCRIPT_CHANGED', hasTranscript: false }, m('result', true, false), []],

  [m('processing', false, true), { type: 'PROCESS_DONE' }, m('result', false, true), []],
  [m('idle', false, true), { type: 'PROCESS_DONE' }, m('idle', false, true), []],

  [m('processing', false, true), { type: 'PROCESS_FAILED', message: 'Boom.' }, m('idle', false, true), fx({ notify: 'Boom.' })],
  [m('processing', false, true), { type: 'PROCESS_FAILED', message: null }, m('idle', false, true), fx({ notify: 'Processing failed' })],
  [m('processing', false, true), { type: 'PROCESS_FAILED', message: '' }, m('idle', false, true), fx({ notify: '' })],
  [m('idle', false, true), { type: 'PROCESS_FAILED', message: 'late' }, m('idle', false, true), []],

  [m('result', false, true), { type: 'PROCESS_RETRY' }, m('processing', false, true), fx('startProcessing')],
  [m('idle', false, true), { type: 'PROCESS_RETRY' }, m('processing', false, true), fx('startProcessing')],
  [m('result', true, true), { type: 'PROCESS_RETRY' }, m('result', true, true), []],
  [m('idle'), { type: 'PROCESS_RETRY' }, m('idle'), []],

  [m('minimized'), { type: 'RECORD_FAILED' }, m('minimized'), fx({ notify: 'Recording failed' })],
  [m('setup'), { type: 'RECORD_FAILED', message: 'No microphone.' }, m('setup'), fx({ notify: 'No microphone.' })],
  [m('recording', false, true), { type: 'RECORD_FAILED', message: 'x' }, m('idle', false, true), fx('stopRecording', { notify: 'x' })],
  [m('processing', false, true), { type: 'RECORD_FAILED' }, m('idle', false, true), fx('cancelProcessing', { notify: 'Recording failed' })],
  [m('result', true, true), { type: 'RECORD_FAILED', message: '' }, m('idle', false, true), fx({ notify: '' })],

  [m('result', true, true), { type: 'NEW_SESSION' }, m('idle'), fx('clearSession')],
  [m('recording', false, true), { type: 'NEW_SESSION' }, m('recording', false, true), []],

  [m('idle', false, true), { type: 'WHATEVER' }, m('idle', false, true), []],
];

test('every row of the transition table', () => {
  const reached = new Set();
  for (const [model, action, want, effects] of CASES) {
    const label = `${action.type} in ${JSON.stringify(model)}`;
    const row = matchRow(model, action);
    if (row) reached.add(row);
    const frozen = Object.freeze({ ...model });
    const got = reduceSession(frozen, action);
    assert.deepEqual(got, { model: want, effects }, label);
    assert.notEqual(got.model, frozen, `${label}: a new record`);
  }
  const missed = TRANSITIONS.filter((r) => !reached.has(r)).map((r) => `${r.action} ${JSON.stringify(r.when)}`);
  assert.deepEqual(missed, []);
  assert.deepEqual([...new Set(TRANSITIONS.map((r) => r.action))], ACTION_TYPES);
});

test('the table is total and keeps editing inside idle and result', () => {
  const models = [];
  for (const state of STATES) for (const editing of [false, true]) for (const hasTranscript of [false, true]) {
    if (editing && state !== 'idle' && state !== 'result') continue; // not reachable
    models.push({ state, editing, hasTranscript });
  }
  const actions = [...ACTION_TYPES.map((type) => ({ type })), { type: 'TRANSCRIPT_CHANGED', hasTranscript: true }, null, 42];
  for (const model of models) for (const action of actions) {
    const { model: next } = reduceSession(model, /** @type {any} */ (action));
    assert.ok(STATES.includes(next.state));
    if (next.editing) assert.ok(next.state === 'idle' || next.state === 'result', `${JSON.stringify(model)} + ${JSON.stringify(action)}`);
    if (model.state === 'setup' && next.state !== 'setup') {
      assert.ok(['SETUP_DONE', 'KEY_ESC'].includes(action?.type), `setup left by ${action?.type}`);
    }
  }
  assert.deepEqual(INITIAL_SESSION, m('minimized'));
});
