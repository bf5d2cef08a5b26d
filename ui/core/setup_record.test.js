// Setup record normalisation of stored values, and the wizard's moves on the record.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  defaultSetupState, normalizeSetupState, firstOpenStep, isSetupComplete, withStepStatus,
  withConsent, restartSetup, setupAsBefore, stepNumber, SETUP_STEPS,
} from './setup_record.js';

const steps = (over = {}) => ({ welcome: 'pending', ollama: 'pending', llm: 'pending', stt: 'pending', microphone: 'pending', summon: 'pending', ...over });
const allDone = Object.fromEntries(SETUP_STEPS.map((s) => [s, 'done']));

test('normalizeSetupState', () => {
  const cases = [
    ['null', null, defaultSetupState()],
    ['list', [1], defaultSetupState()],
    ['number', 3, defaultSetupState()],
    ['string', '{}', defaultSetupState()],
    ['running starts over', { consent: true, steps: { welcome: 'done', ollama: 'running', llm: 'error' } },
      { version: 1, consent: true, steps: steps({ welcome: 'done', llm: 'error' }), repair: false, rerun: false }],
    ['no consent resets every step', { version: 1, consent: false, steps: allDone, repair: true, rerun: true },
      { version: 1, consent: false, steps: steps(), repair: true, rerun: true }],
    ['consent must be exactly true', { consent: 'true', steps: allDone }, defaultSetupState()],
    ['unknown status and extra key', { version: 7, consent: true, steps: { welcome: 'finished', extra: 'done', stt: 1 }, repair: 1 },
      { version: 1, consent: true, steps: steps(), repair: false, rerun: false }],
    ['steps not an object', { consent: true, steps: ['done'], rerun: 'yes' }, { version: 1, consent: true, steps: steps(), repair: false, rerun: false }],
  ];
  for (const [label, value, want] of cases) {
    const got = normalizeSetupState(value);
    assert.deepEqual(got, want, label);
    assert.deepEqual(Object.keys(got), ['version', 'consent', 'steps', 'repair', 'rerun'], label);
    assert.deepEqual(Object.keys(got.steps), SETUP_STEPS, label);
  }
});

test('progress, completeness and the wizard moves leave their argument unchanged', () => {
  const done = normalizeSetupState({ consent: true, steps: allDone });
  assert.deepEqual([firstOpenStep(done), isSetupComplete(done), stepNumber(firstOpenStep(done))], ['done', true, 6]);

  const start = Object.freeze(defaultSetupState());
  const agreed = withConsent(start, true);
  assert.deepEqual(agreed.steps, steps({ welcome: 'done' }));
  assert.deepEqual([firstOpenStep(agreed), stepNumber('ollama'), isSetupComplete(agreed)], ['ollama', 2, false]);
  const busy = withStepStatus(agreed, 'ollama', 'running');
  assert.equal(agreed.steps.ollama, 'pending');
  assert.equal(busy.steps.ollama, 'running');

  assert.deepEqual(withConsent(busy, false), defaultSetupState());
  const again = restartSetup({ ...done, repair: false }, true);
  assert.deepEqual(again, { version: 1, consent: true, steps: steps(), repair: true, rerun: true });
  // Going back from a setup started again: the finished record, without the flags of the new start.
  assert.deepEqual(setupAsBefore(withStepStatus(again, 'stt', 'error')), { version: 1, consent: true, steps: allDone, repair: false, rerun: false });
  assert.deepEqual(start, defaultSetupState());
});
