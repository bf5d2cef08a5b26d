import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mount, settle } from '../../tests/support/page_dom.js';
import { TEST_TIER, failWith, hold, scriptedSetupApi } from '../../tests/fakes/scripted_setup_api.js';
import { DEFAULT_SETTINGS, FakeHost } from '../../tests/fakes/fake_host.js';
import { realSetupApi } from './setup_api.js';
import { SetupWizard } from './setup_wizard.js';
import { BACK } from './setup_screens.js';

const ALL_DONE = { welcome: 'done', ollama: 'done', llm: 'done', stt: 'done', microphone: 'done', summon: 'done' };
const record = (steps = {}, extra = {}) => ({
  version: 1,
  consent: true,
  steps: { welcome: 'done', ollama: 'pending', llm: 'pending', stt: 'pending', microphone: 'pending', summon: 'pending', ...steps },
  repair: false,
  rerun: false,
  ...extra,
});
// Every step done up to (not including) `step`.
const openAt = (step, extra) => {
  const order = ['welcome', 'ollama', 'llm', 'stt', 'microphone', 'summon'];
  const steps = {};
  for (const s of order.slice(0, order.indexOf(step))) steps[s] = 'done';
  return record(steps, extra);
};

// The summon operations of the real SetupApi, over a back end that keeps the settings and the pending
// notice as the real one does: a chord it takes clears the notice, one that `refuse` refuses (with the
// refusal it answers) leaves both as they were.
function realSummon(api, { notice = null, refuse = (_summon) => null } = {}) {
  const host = new FakeHost();
  let settings = JSON.parse(JSON.stringify(DEFAULT_SETTINGS));
  let pending = notice;
  host.answer('get_settings', () => settings);
  host.answer('get_notice', () => pending);
  host.answer('set_settings', ({ settings: next }) => {
    const refusal = refuse(next.summon);
    if (refusal) throw refusal;
    settings = next;
    pending = null;
    return next;
  });
  const real = realSetupApi(host.bridge('chat'));
  for (const op of ['summonChord', 'summonDescription', 'useChordFallback', 'useChord', 'useHoldY', 'summonCapture']) api[op] = real[op];
  return { host, summon: () => settings.summon };
}

async function wizard(api, props = {}) {
  const page = await mount(SetupWizard, { api, ...props });
  const section = () => page.root.querySelector('section');
  page.screen = () => (section() ? section().getAttribute('aria-label') : null);
  page.until = async (fn, what = 'condition') => {
    for (let i = 0; i < 60; i++) {
      if (fn()) return;
      await settle();
    }
    assert.fail(`never reached: ${what}; screen ${page.screen()}: ${page.text()}`);
  };
  page.line = () => (page.root.querySelector('.zuvo-setup-progress-line') || {}).textContent || null;
  page.failure = () => (page.root.querySelector('.zuvo-setup-failure p') || {}).textContent || null;
  // What Done names after "Summon Zuvo with: ".
  page.summonNamed = () => (page.root.querySelector('section[aria-label=Done] strong') || {}).textContent || null;
  return page;
}

test('a re-run with consent stored opens ticked on welcome and Continue passes the done steps at once', async () => {
  const api = scriptedSetupApi({ getState: record({ welcome: 'pending' }), saveState: failWith('disk full') });
  const page = await wizard(api);
  assert.equal(page.screen(), 'Welcome');
  assert.equal(page.root.querySelector('input[type=checkbox]').checked, true);
  assert.match(page.text(), /Step 1 of 6/);
  await page.click('Continue');
  await page.until(() => page.screen() === 'Done', 'done');
  assert.match(page.text(), /Step 6 of 6/);
  for (const op of ['ollamaInstall', 'ollamaStart', 'ollamaPull', 'downloadModel', 'micRequest', 'hotkeyRequest', 'useHoldY']) {
    assert.equal(api.calls(op).length, 0, op);
  }
  // Every save failed, silently, and the record in memory went on.
  assert.deepEqual(api.saved().at(-1).steps, ALL_DONE);
  assert.equal(page.root.querySelector('[role=alert]'), null);
  const icons = [...page.root.querySelectorAll('[aria-label=Steps] [role=img]')].map((i) => i.getAttribute('aria-label'));
  assert.deepEqual(icons, Array(6).fill('done'));
});

test('a stopped server is started; one that stays down fails the step and stops the automatic runs', async () => {
  const api = scriptedSetupApi({ getState: openAt('ollama'), ollamaStart: hold() });
  api.answerOnce('ollamaStatus', { state: 'installed' }, { state: 'installed' });
  const page = await wizard(api);
  await page.until(() => api.held('ollamaStart') === 1, 'start asked');
  assert.equal(page.screen(), 'Language engine');
  assert.equal(page.line(), 'Starting Ollama');
  assert.equal(page.root.querySelector('[aria-label=Progress]').getAttribute('aria-busy'), 'true');
  api.release('ollamaStart', 'started');
  await page.until(() => page.screen() === 'Done');

  const down = scriptedSetupApi({ getState: openAt('ollama'), ollamaStatus: { state: 'installed' } });
  const failed = await wizard(down);
  await failed.until(() => failed.failure() !== null, 'failure');
  assert.equal(failed.failure(), 'Ollama did not start. Please try again.');
  assert.doesNotMatch(failed.text(), /If you are offline/, 'not a network failure');
  assert.equal(down.saved().at(-1).steps.ollama, 'error');
  const icon = failed.root.querySelectorAll('[aria-label=Steps] [role=img]')[1];
  assert.equal(icon.getAttribute('aria-label'), 'needs attention');
  await settle();
  assert.equal(down.calls('ollamaStart').length, 1, 'no automatic second attempt');
  assert.equal(down.calls('ollamaHas').length, 0, 'the next step waits');

  // Try again, clicked twice at once, starts one run; it passes once the server comes up.
  down.answer('ollamaStatus', { state: 'running' });
  const retry = failed.byText('Try again');
  retry.click();
  retry.click();
  await failed.until(() => failed.screen() === 'Done');
  assert.equal(down.calls('ollamaStart').length, 1);
  assert.equal(down.saved().filter((s) => s.steps.ollama === 'running').length, 2, JSON.stringify(down.saved().map((s) => s.steps)));
});

test('pull lines: an ellipsis and a sliding bar without a total, then percent, sizes and after 250 ms the speed', async () => {
  let t = 1000;
  const api = scriptedSetupApi({ getState: openAt('llm'), ollamaHas: false, ollamaPull: hold() });
  const page = await wizard(api, { now: () => t });
  await page.until(() => api.held('ollamaPull') === 1, 'pull');
  assert.deepEqual(api.calls('ollamaPull'), [['qwen3:4b']]);
  const bar = () => page.root.querySelector('[aria-label=Progress]');
  const lines = [
    [{ status: 'pulling manifest' }, 'Contacting the model library…', 'true'],
    [{ status: 'pulling 6a07', completed: 1e9, total: 2.5e9 }, 'Downloading the language model · 40% · 1.0 GB of 2.5 GB', null],
    [{ status: 'pulling 6a07', completed: 1.25e9, total: 2.5e9 }, 'Downloading the language model · 50% · 1.3 GB of 2.5 GB', null, 200],
    [{ status: 'pulling 6a07', completed: 1.5e9, total: 2.5e9 }, 'Downloading the language model · 60% · 1.5 GB of 2.5 GB · 1000.0 MB/s', null, 300],
    [{ status: 'verifying sha256 digest' }, 'Checking it is genuine…', 'true'],
  ];
  for (const [payload, line, busy, later = 0] of lines) {
    t += later;
    api.pull(payload);
    await settle();
    assert.equal(page.line(), line);
    assert.equal(bar().getAttribute('aria-busy'), busy);
  }
  assert.ok(page.byText('Cancel'));
  // Cancel: the back end's own text comes back as the failure.
  await page.click('Cancel');
  assert.deepEqual(api.calls('ollamaCancelPull'), [['qwen3:4b']]);
  api.reject('ollamaPull', 'The download was cancelled.');
  await page.until(() => page.failure() !== null);
  assert.equal(page.failure(), 'The download was cancelled.');
  assert.deepEqual(api.listeners(), { pull: 0, download: 0 }, 'listening stopped on failure');
});

test('a step that follows by itself takes the focus to its heading: Enter meant for Cancel cancels nothing', async () => {
  const api = scriptedSetupApi({
    getState: openAt('llm'),
    ollamaHas: false,
    ollamaPull: hold(),
    listModels: [{ id: 'stt-live', size_bytes: 1, installed: false }, { id: 'stt-final', size_bytes: 1, installed: true }],
    downloadModel: hold(),
  });
  const page = await wizard(api);
  const focused = () => page.doc.activeElement;
  // Enter as the browser takes it: the focused button is pressed.
  const enter = async () => {
    const e = await page.key('keydown', { key: 'Enter' }, focused());
    if (!e.defaultPrevented && focused().tagName === 'BUTTON') await page.click(focused());
    await settle();
  };
  await page.until(() => api.held('ollamaPull') === 1, 'pull');
  assert.equal(focused().textContent, 'Downloading the language model');
  page.byText('Cancel').focus();
  // A last progress line just before the pull ends: the next step then starts in the same render.
  api.pull({ status: 'pulling 6a07', completed: 10, total: 10 });
  api.release('ollamaPull');
  await page.until(() => api.held('downloadModel') === 1, 'download');
  assert.equal(page.screen(), 'Speech models');
  assert.equal(focused().textContent, 'Downloading the speech models');
  assert.equal(focused().getAttribute('tabindex'), '-1', 'focusable by script, not by Tab');
  await enter();
  assert.deepEqual(api.calls('cancelDownload'), [], 'the speech download goes on');
  // Its own Cancel still works once focused there.
  page.byText('Cancel').focus();
  await enter();
  assert.deepEqual(api.calls('cancelDownload'), [['stt-live'], ['stt-final']]);
  api.release('downloadModel');
  await page.until(() => page.screen() === 'Done');
  assert.equal(focused().textContent, 'Zuvo is ready');
});

test('a step that fails takes the focus to its heading, and so does Try again: Cancel and Try again never leave it on the page', async () => {
  const api = scriptedSetupApi({ getState: openAt('llm'), ollamaHas: false, ollamaPull: hold() });
  const page = await wizard(api);
  const focused = () => page.doc.activeElement;
  await page.until(() => api.held('ollamaPull') === 1, 'pull');
  const cancel = page.byText('Cancel');
  cancel.focus();
  await page.key('keydown', { key: 'Enter' }, cancel);
  await page.click(cancel);
  api.reject('ollamaPull', 'The download was cancelled.');
  await page.until(() => page.failure() !== null, 'failure');
  assert.equal(focused().textContent, 'Downloading the language model', 'not the page, where Tab starts again at the top');
  // Tab goes on to Try again; pressing it brings the progress back with the focus on the heading again.
  const retry = page.byText('Try again');
  retry.focus();
  await page.click(retry);
  await page.until(() => api.held('ollamaPull') === 1 && page.byText('Cancel'), 'the pull again');
  assert.equal(focused().textContent, 'Downloading the language model');
});

test('a repair run pulls again and downloads both speech models with force', async () => {
  const api = scriptedSetupApi({ getState: openAt('ollama', { repair: true }) });
  const page = await wizard(api);
  await page.until(() => page.screen() === 'Done');
  assert.deepEqual(api.calls('ollamaPull'), [['qwen3:4b']]);
  assert.deepEqual(api.calls('downloadModel'), [['stt-live', true], ['stt-final', true]]);
  assert.deepEqual(api.listeners(), { pull: 0, download: 0 });
});

test('speech models: the missing one is downloaded with its own progress, the installed one skipped', async () => {
  let t = 0;
  const api = scriptedSetupApi({
    getState: openAt('stt'),
    listModels: [{ id: 'stt-live', size_bytes: 1, installed: true }, { id: 'stt-final', size_bytes: 209e6, installed: false }],
    downloadModel: hold(),
  });
  const page = await wizard(api, { now: () => t });
  await page.until(() => api.held('downloadModel') === 1);
  assert.deepEqual(api.calls('downloadModel'), [['stt-final', false]]);
  api.download('stt-live', { received: 5, total: 10, phase: null });
  api.download('stt-final', { received: 0, total: 208576005, phase: null });
  t = 4000;
  api.download('stt-final', { received: 83e6, total: 208576005, phase: null });
  await settle();
  assert.equal(page.line(), 'Accuracy model · 40% · 83 MB of 209 MB · 20.8 MB/s');
  api.download('stt-final', { received: 0, total: null, phase: 'unpacking' });
  await settle();
  assert.equal(page.line(), 'Unpacking: accuracy model…');
  await page.click('Cancel');
  assert.deepEqual(api.calls('cancelDownload'), [['stt-live'], ['stt-final']]);
  api.release('downloadModel');
  await page.until(() => page.screen() === 'Done');
});

test('permission steps: checked quietly once, then they wait for their button', async () => {
  const api = scriptedSetupApi({ getState: openAt('microphone'), micStatus: 'not-determined', micRequest: hold() });
  const page = await wizard(api);
  await page.until(() => page.byText('Allow microphone'));
  await settle();
  assert.equal(api.calls('micStatus').length, 1);
  assert.equal(api.calls('micRequest').length, 0);
  await page.click('Allow microphone');
  assert.ok(page.byText('Waiting for your answer…').disabled);
  api.release('micRequest', 'not-determined');
  await page.until(() => page.failure() !== null);
  assert.equal(page.failure(), 'No answer to the microphone question yet. Press Try again.');
  assert.doesNotMatch(page.text(), /If you are offline/);
  await page.click('Try again');
  api.release('micRequest', 'denied');
  await page.until(() => page.failure() !== null);
  assert.match(page.failure(), /^Microphone access is turned off for Zuvo\./);
  await page.click('Try again');
  api.release('micRequest', 'unknown');
  await page.until(() => page.screen() === 'Done');
  assert.equal(api.calls('micStatus').length, 4, 'each run looks before it asks');
  assert.equal(api.calls('hotkeyStatus').length, 1, 'the summon step was checked quietly and passed');
});

test('summon: the button asks for Accessibility, the skip sets the chord without asking, a refused chord stays open', async () => {
  const cases = [
    ['linux', 'Ctrl+Shift+Y'],
    ['macos', 'Cmd+Shift+Y'],
  ];
  for (const [os, chord] of cases) {
    const api = scriptedSetupApi({
      getState: openAt('summon'),
      hardware: { ram_bytes: 8 * 2 ** 30, cpu_cores: 4, arch: 'x86_64', os, gpu: { kind: 'none' }, free_disk_bytes: 1e10 },
      hotkeyStatus: { accessibility: false, input_monitoring: false },
      useChordFallback: failWith("could not register 'CommandOrControl+Shift+Y': the key is taken"),
    });
    const page = await wizard(api);
    await page.until(() => page.screen() === 'Summon key');
    assert.equal(page.text().split(chord).length - 1, 2, `${os}: text and skip button`);
    await page.click('Turn on hold-Y');
    await page.until(() => page.failure() !== null);
    assert.deepEqual(api.calls('hotkeyRequest'), [[]]);
    assert.equal(page.failure().split(chord).length - 1, 1, `${os}: the failure names the chord`);
    assert.equal(api.calls('useHoldY').length, 0);

    await page.click(`Skip and use ${chord} instead`);
    assert.equal(page.failure(), `${chord} could not be turned on. Press Try again, choose another shortcut, or go on without one.`);
    assert.doesNotMatch(page.text(), /could not register|CommandOrControl/);
    assert.equal(page.screen(), 'Summon key');
    assert.equal(api.saved().at(-1).steps.summon, 'error');

    api.answer('useChordFallback', null);
    await page.click(`Skip and use ${chord} instead`);
    await page.until(() => page.screen() === 'Done');
    assert.equal(api.calls('hotkeyRequest').length, 1, 'the skip asks for nothing');
  }

  // Granted after the prompt: hold-Y is switched on.
  const api = scriptedSetupApi({ getState: openAt('summon'), hotkeyStatus: { accessibility: false } });
  api.answer('hotkeyRequest', () => api.answer('hotkeyStatus', { accessibility: true, input_monitoring: true }));
  const page = await wizard(api);
  await page.until(() => page.byText('Turn on hold-Y'));
  await page.click('Turn on hold-Y');
  await page.until(() => page.screen() === 'Done');
  assert.equal(api.calls('useHoldY').length, 1);
});

// The words about the summon and the permissions are those of the system the back end reports.
test('the summon screen and the permission failures speak of the reported system', async () => {
  const texts = {
    linux: {
      screen: 'Hold the Y key anywhere to summon Zuvo. This needs an X11 session with the XTEST extension. If you prefer, use Ctrl+Shift+Y instead.',
      skip: 'Skip and use Ctrl+Shift+Y instead',
      keyboard: 'Zuvo cannot watch the keyboard here, so holding Y does not work: it needs an X11 session with the XTEST extension. Log in to an X11 session and press Try again, or skip this and use Ctrl+Shift+Y instead.',
      microphone: "Microphone access is turned off for Zuvo. Turn the microphone on in your system's sound settings, then press Try again.",
    },
    macos: {
      screen: 'Hold the Y key anywhere to summon Zuvo. macOS needs your permission for this (Accessibility). If you prefer, use Cmd+Shift+Y instead.',
      skip: 'Skip and use Cmd+Shift+Y instead',
      keyboard: 'Zuvo still needs Accessibility permission to notice when you hold Y. Turn Zuvo on in System Settings > Privacy & Security > Accessibility, then press Try again. If Zuvo already looks switched on there, select it, remove it with the − button, and press Try again. Or skip this and use Cmd+Shift+Y instead.',
      microphone: "Microphone access is turned off for Zuvo. Turn it on in your system's privacy settings (macOS: System Settings > Privacy & Security > Microphone; Windows: Settings > Privacy > Microphone), then press Try again.",
    },
  };
  for (const [os, want] of Object.entries(texts)) {
    const hardware = { ram_bytes: 8 * 2 ** 30, cpu_cores: 4, arch: 'x86_64', os, gpu: { kind: 'none' }, free_disk_bytes: 1e10 };
    const api = scriptedSetupApi({
      getState: openAt('microphone'),
      hardware,
      micStatus: 'not-determined',
      micRequest: 'denied',
      hotkeyStatus: { accessibility: false, input_monitoring: false },
    });
    const page = await wizard(api);
    await page.until(() => page.byText('Allow microphone'), `${os}: microphone`);
    await page.click('Allow microphone');
    await page.until(() => page.failure() !== null, `${os}: microphone failure`);
    assert.equal(page.failure(), want.microphone, os);
    api.answer('micRequest', 'authorized');
    await page.click('Try again');
    await page.until(() => page.screen() === 'Summon key', `${os}: summon`);
    assert.equal(page.root.querySelector('section p').textContent, want.screen, os);
    assert.ok(page.byText(want.skip), `${os}: ${want.skip}`);
    await page.click('Turn on hold-Y');
    await page.until(() => page.failure() !== null, `${os}: keyboard failure`);
    assert.equal(page.failure(), want.keyboard, os);
    if (os === 'linux') assert.doesNotMatch(page.text(), /macOS|System Settings|Accessibility|Cmd/, 'no word of macOS on Linux');
  }
});

// Keyboard access is not all that Hold-Y needs on Linux: the back end's start check finds the rest,
// and the step says what it found.
test('summon: with keyboard access but a Hold-Y that cannot start, the step says what is in the way and Done names the chord in effect', async () => {
  const retry = (why) => `${why} and press Try again, or skip this and use Ctrl+Shift+Y instead.`;
  const cases = [
    [
      'the X server refused the keyboard hook; another program holds the Y key',
      'Another program holds the Y key now, so Zuvo cannot watch it.',
      retry('Another program holds the Y key, so Zuvo cannot notice when you hold it. Close that program'),
    ],
    [
      'the X server has no XTEST extension',
      'This needs an X11 session with the XTEST extension.',
      retry('Zuvo cannot watch the keyboard here, so holding Y does not work: it needs an X11 session with the XTEST extension. Log in to an X11 session'),
    ],
    [
      'Hold-Y needs an X11 session',
      'This needs an X11 session.',
      retry('Zuvo cannot watch the keyboard here, so holding Y does not work: it needs an X11 session. Log in to an X11 session'),
    ],
    [
      'the X server has no keyboard extension (XKB)',
      'Holding Y does not work on this X server now.',
      'Zuvo cannot watch the keyboard here, so holding Y does not work: the X server has no keyboard extension (XKB). Press Try again once that is mended, or skip this and use Ctrl+Shift+Y instead.',
    ],
  ];
  for (const [problem, intro, failure] of cases) {
    const api = scriptedSetupApi({
      getState: openAt('summon'),
      hotkeyStatus: { accessibility: true, input_monitoring: true, hold_y_problem: problem },
    });
    // At the start the chord stood in for Hold-Y, with its notice.
    const backEnd = realSummon(api, {
      notice: { message: 'Hold-Y is unavailable. Using Ctrl+Shift+Y instead.', action: null, in_effect: 'CommandOrControl+Shift+Y' },
    });
    const page = await wizard(api);
    await page.until(() => page.byText('Turn on hold-Y') && !page.byText('Turn on hold-Y').disabled, `${problem}: the step waits for its button`);
    assert.equal(page.screen(), 'Summon key');
    assert.notEqual(api.saved().at(-1)?.steps.summon, 'done');
    assert.equal(page.root.querySelector('section p').textContent, `Hold the Y key anywhere to summon Zuvo. ${intro} If you prefer, use Ctrl+Shift+Y instead.`);
    await page.click('Turn on hold-Y');
    await page.until(() => page.failure() !== null, `${problem}: the failure`);
    assert.equal(page.failure(), failure, problem);
    if (!problem.includes('XTEST')) assert.doesNotMatch(page.text(), /XTEST/, problem);
    assert.equal(api.calls('hotkeyRequest').length, 0, 'keyboard access is there: nothing to ask for');
    assert.equal(api.calls('useHoldY').length, 0);

    await page.click('Skip and use Ctrl+Shift+Y instead');
    await page.until(() => page.screen() === 'Done', `${problem}: done`);
    assert.deepEqual(backEnd.summon(), { ...DEFAULT_SETTINGS.summon, mode: 'chord' });
    await page.until(() => page.summonNamed() !== '…', 'the summon named');
    assert.equal(page.summonNamed(), 'Ctrl+Shift+Y');
    assert.doesNotMatch(page.text(), /Until then/);
    await page.unmount();
  }
});

// Neither Hold-Y nor the chord: the step offers another shortcut, recorded there, or none for now;
// no text names a chord but as its keys are called.
test('summon: with Hold-Y and the chord both out of reach, another shortcut or none at all leads to Done', async () => {
  const refusal = (chord) => ({
    kind: 'chord-taken',
    message: `could not register '${chord}': ${chord.replace('CommandOrControl', 'Control')} is already taken by another program (BadAccess)`,
  });
  const taken = new Set(['CommandOrControl+Shift+Y', 'CommandOrControl+Alt+J']);
  const nothing = {
    message: 'Hold-Y is unavailable (the X server has no XTEST extension), and Ctrl+Shift+Y does not work: another program holds it. Nothing summons Zuvo now; choose another shortcut in Settings.',
    action: null,
    in_effect: null,
  };
  const storedForms = /CommandOrControl|Control\+|KeyY|BadAccess|could not register/;
  for (const way of ['another shortcut', 'none']) {
    const api = scriptedSetupApi({
      getState: openAt('summon'),
      hotkeyStatus: { accessibility: true, input_monitoring: true, hold_y_problem: 'the X server has no XTEST extension' },
    });
    const backEnd = realSummon(api, {
      notice: nothing,
      refuse: (summon) => (summon.mode === 'chord' && taken.has(summon.chord) ? refusal(summon.chord) : null),
    });
    const page = await wizard(api);
    await page.until(() => page.byText('Turn on hold-Y') && !page.byText('Turn on hold-Y').disabled, way);
    await page.click('Turn on hold-Y');
    await page.until(() => page.failure() !== null, `${way}: hold-Y fails`);
    assert.equal(page.byText('Go on without a summon'), null, 'the chord is still to be tried');
    assert.equal(page.byLabel('Shortcut'), null);

    await page.click('Skip and use Ctrl+Shift+Y instead');
    await page.until(() => page.failure() !== null && page.failure().startsWith('Ctrl+Shift+Y'), `${way}: the chord refused`);
    assert.equal(page.failure(), 'Ctrl+Shift+Y does not work here: another program holds it. Choose another shortcut, or go on without one.');
    assert.doesNotMatch(page.text(), storedForms);
    assert.equal(page.byLabel('Shortcut').textContent, 'Ctrl+Shift+Y');
    assert.equal(page.screen(), 'Summon key');
    // The back end's own text goes with the details, for whoever helps.
    const copied = [];
    page.win.navigator.clipboard.writeText = async (text) => copied.push(text);
    await page.click('Copy details');
    assert.match(copied[0], /\nerror: could not register 'CommandOrControl\+Shift\+Y': Control\+Shift\+Y is already taken by another program \(BadAccess\)\n/);

    if (way === 'another shortcut') {
      const record = async (code) => {
        await page.click('Change');
        await page.key('keydown', { code: 'ControlLeft', key: 'Control', ctrlKey: true });
        await page.key('keydown', { code: 'AltLeft', key: 'Alt', ctrlKey: true, altKey: true });
        await page.key('keydown', { code, key: code.slice(3).toLowerCase(), ctrlKey: true, altKey: true });
        await settle();
      };
      await record('KeyJ');
      await page.until(() => page.failure() !== null && page.failure().startsWith('Ctrl+Alt+J'), 'the recorded chord refused');
      assert.equal(page.failure(), 'Ctrl+Alt+J does not work here: another program holds it. Choose another shortcut, or go on without one.');
      assert.doesNotMatch(page.text(), storedForms);
      await record('KeyK');
      await page.until(() => page.screen() === 'Done', 'done with the recorded chord');
      assert.deepEqual(backEnd.summon(), { ...DEFAULT_SETTINGS.summon, mode: 'chord', chord: 'CommandOrControl+Alt+K' });
      // The back end let the chords go while the keys were pressed, and took them back after.
      assert.equal(backEnd.host.calls('summon_capture_start').length, 2);
      assert.equal(backEnd.host.calls('summon_capture_end').length, 2);
      await page.until(() => page.summonNamed() !== '…', 'the summon named');
      assert.equal(page.summonNamed(), 'Ctrl+Alt+K');
      assert.doesNotMatch(page.text(), /Until then/);
    } else {
      await page.click('Go on without a summon');
      await page.until(() => page.screen() === 'Done', 'done without a summon');
      assert.deepEqual(backEnd.summon(), DEFAULT_SETTINGS.summon, 'nothing stored changed');
      await page.until(() => page.summonNamed() !== '…', 'the summon named');
      assert.equal(page.summonNamed(), 'nothing for now (choose a shortcut in Settings)');
      assert.match(page.text(), /Until then, open Zuvo from its icon in the tray \(Show \/ Hide\), or start Zuvo from your applications menu\./);
    }
    assert.equal(api.saved().at(-1).steps.summon, 'done');
    assert.doesNotMatch(page.text(), storedForms);
    await page.unmount();
  }
});

// The skip puts the stored chord into effect: the screen names that one, as its keys are called.
test('summon: the texts name the stored chord, or the default one when it cannot be read', async () => {
  const cases = [
    ['a chord of its own', 'alt+Super+f5', 'Super+Alt+F5'],
    ['the default spelling', 'CommandOrControl+Shift+Y', 'Ctrl+Shift+Y'],
    ['no chord stored', null, 'Ctrl+Shift+Y'],
    ['the settings unreadable', failWith('could not read the settings'), 'Ctrl+Shift+Y'],
  ];
  for (const [name, stored, chord] of cases) {
    const api = scriptedSetupApi({ getState: openAt('summon'), summonChord: stored, hotkeyStatus: { accessibility: false } });
    const page = await wizard(api);
    await page.until(() => page.screen() === 'Summon key', name);
    const intro = page.root.querySelector('section p');
    assert.ok(intro.textContent.endsWith(`If you prefer, use ${chord} instead.`), `${name}: ${intro.textContent}`);
    assert.deepEqual([...intro.querySelectorAll('kbd')].slice(1).map((k) => k.textContent), chord.split('+'), name);
    assert.ok(page.byText(`Skip and use ${chord} instead`), name);
    await page.click('Turn on hold-Y');
    await page.until(() => page.failure() !== null, `${name}: keyboard failure`);
    assert.ok(page.failure().endsWith(`or skip this and use ${chord} instead.`), `${name}: ${page.failure()}`);
    await page.unmount();
  }
});

test('summon: Try again after a refused chord tries the chord again, not hold-Y', async () => {
  const api = scriptedSetupApi({
    getState: openAt('summon'),
    hotkeyStatus: { accessibility: false },
    useChordFallback: failWith("could not register 'CommandOrControl+Shift+Y': the key is taken"),
  });
  const page = await wizard(api);
  await page.until(() => page.byText('Skip and use Ctrl+Shift+Y instead') && !page.byText('Skip and use Ctrl+Shift+Y instead').disabled);
  await page.click('Skip and use Ctrl+Shift+Y instead');
  await page.until(() => page.failure() !== null, 'the refusal');
  api.answer('useChordFallback', null);
  await page.click('Try again');
  await page.until(() => page.screen() === 'Done', 'done');
  assert.equal(api.calls('useChordFallback').length, 2);
  assert.equal(api.calls('hotkeyRequest').length, 0, 'the permission is not asked for');
  assert.equal(api.calls('useHoldY').length, 0);
  assert.equal(api.saved().at(-1).steps.summon, 'done');
});

test('summon: Try again after a refused hold-Y switch switches again, and Done names the summon that is stored', async () => {
  // The stored summon, as get_settings would answer it.
  let mode = 'chord';
  const api = scriptedSetupApi({
    getState: openAt('summon'),
    hotkeyStatus: { accessibility: false },
    useHoldY: failWith('The settings could not be saved.'),
    summonDescription: () => (mode === 'chord' ? 'CommandOrControl+Shift+Y' : 'Hold the Y key'),
  });
  api.answer('hotkeyRequest', () => api.answer('hotkeyStatus', { accessibility: true, input_monitoring: true }));
  const page = await wizard(api);
  await page.until(() => page.byText('Turn on hold-Y') && !page.byText('Turn on hold-Y').disabled);
  await page.click('Turn on hold-Y');
  await page.until(() => page.failure() === 'The settings could not be saved.', 'the refusal');
  api.answer('useHoldY', () => void (mode = 'longpress-y'));
  await page.click('Try again');
  await page.until(() => page.screen() === 'Done', 'done');
  assert.equal(api.calls('useHoldY').length, 2, 'the switch is tried again');
  assert.equal(mode, 'longpress-y');
  assert.match(page.text(), /Summon Zuvo with: Hold the Y key/);
});

test('summon: while one choice waits for the back end the other waits too, so a late answer undoes nothing', async () => {
  const chordButton = 'Skip and use Ctrl+Shift+Y instead';
  // The permission request is out: the skip cannot be taken, and the granted answer switches hold-Y on.
  const asking = scriptedSetupApi({ getState: openAt('summon'), hotkeyStatus: { accessibility: false }, hotkeyRequest: hold() });
  const page = await wizard(asking);
  await page.until(() => page.byText('Turn on hold-Y') && !page.byText('Turn on hold-Y').disabled);
  await page.click('Turn on hold-Y');
  assert.equal(asking.held('hotkeyRequest'), 1);
  assert.ok(page.byText('Waiting…').disabled);
  assert.ok(page.byText(chordButton).disabled);
  await page.clickBeforeNextFrame(chordButton);
  await settle();
  assert.equal(asking.calls('useChordFallback').length, 0);
  asking.answer('hotkeyStatus', { accessibility: true, input_monitoring: false });
  asking.release('hotkeyRequest');
  await page.until(() => page.screen() === 'Done');
  assert.equal(asking.calls('useHoldY').length, 1);
  assert.equal(asking.calls('useChordFallback').length, 0);
  assert.equal(asking.saved().at(-1).steps.summon, 'done');

  // The skip is out: "Turn on hold-Y" cannot ask, and the chord stays the choice.
  const skipping = scriptedSetupApi({ getState: openAt('summon'), hotkeyStatus: { accessibility: false }, useChordFallback: hold() });
  const other = await wizard(skipping);
  await other.until(() => other.byText(chordButton) && !other.byText(chordButton).disabled);
  await other.click(chordButton);
  assert.equal(skipping.held('useChordFallback'), 1);
  assert.ok(other.byText('Turn on hold-Y').disabled);
  assert.ok(other.byText(chordButton).disabled);
  await other.clickBeforeNextFrame('Turn on hold-Y');
  await settle();
  assert.equal(skipping.calls('hotkeyRequest').length, 0);
  skipping.release('useChordFallback');
  await other.until(() => other.screen() === 'Done');
  assert.equal(skipping.calls('hotkeyRequest').length, 0);
  assert.equal(skipping.calls('useHoldY').length, 0);
  assert.equal(skipping.saved().at(-1).steps.summon, 'done');
  assert.equal(other.root.querySelector('[role=alert]'), null);

  // Both pressed before the page draws again (a quick double press): only the first goes out.
  for (const [first, second, firstCall, secondCall] of [
    ['Turn on hold-Y', chordButton, 'hotkeyRequest', 'useChordFallback'],
    [chordButton, 'Turn on hold-Y', 'useChordFallback', 'hotkeyStatus'],
  ]) {
    const api = scriptedSetupApi({ getState: openAt('summon'), hotkeyStatus: { accessibility: false }, hotkeyRequest: hold(), useChordFallback: hold() });
    const both = await wizard(api);
    await both.until(() => both.byText(chordButton) && !both.byText(chordButton).disabled);
    const quietChecks = api.calls('hotkeyStatus').length;
    const pressed = [both.byText(first), both.byText(second)];
    pressed.forEach((b) => b.click());
    await settle();
    assert.equal(api.held(firstCall), 1, first);
    assert.equal(api.calls(secondCall).length, secondCall === 'hotkeyStatus' ? quietChecks : 0, `${second} right after ${first}`);
  }
});

test('a load failure shows only the anonymised text', async () => {
  const api = scriptedSetupApi({ hardware: failWith('cannot read /home/anna/.local/share/x: <b>gone</b>') });
  const page = await wizard(api);
  assert.equal(page.root.querySelector('[role=alert]').textContent, "Zuvo could not read your computer's details: cannot read ~/.local/share/x: <b>gone</b>");
  assert.equal(page.root.querySelector('b'), null);
  assert.equal(page.root.querySelector('[aria-label=Steps]'), null);
  assert.equal(page.screen(), null);
});

test('without a tier the welcome shows the reason and no step runs', async () => {
  const cases = [
    [{ result: 'unsupported', reason: 'Zuvo needs at least 8 GB of memory.' }, 'Zuvo needs at least 8 GB of memory.'],
    [{ result: 'strange' }, 'This computer is not supported.'],
  ];
  for (const [selection, reason] of cases) {
    const api = scriptedSetupApi({ getState: openAt('ollama'), selection });
    const page = await wizard(api);
    await settle();
    assert.equal(page.screen(), 'Welcome');
    assert.equal(page.failure(), reason);
    assert.match(page.text(), /Zuvo cannot run on this computer\./);
    assert.equal(page.byText('Continue'), null);
    assert.equal(page.byText('Try again'), null);
    assert.equal(api.calls('ollamaStatus').length, 0);
  }
});

test('the welcome lists the computer and what will be installed; Continue needs the box', async () => {
  const api = scriptedSetupApi({
    hardware: { ram_bytes: 18 * 2 ** 30, free_disk_bytes: 40e9, cpu_cores: 8, arch: 'x86_64', os: 'linux', gpu: { kind: 'nvidia', vram_bytes: 8e9 } },
  });
  let about = 0;
  const page = await wizard(api, { onOpenAbout: () => about++ });
  const items = [...page.root.querySelectorAll('li')].map((li) => li.textContent).filter((t) => !/^\W /.test(t));
  assert.deepEqual(items, [
    '18 GB memory',
    '8 processor cores',
    'NVIDIA graphics (8.0 GB)',
    '40.0 GB free disk space',
    'Language model: qwen3:4b',
    'Speech models: live recognition and an accuracy pass',
    'About 3.0 GB to download, 3.3 GB on disk (you need at least 4.9 GB free)',
  ]);
  assert.equal(page.byText('Continue').disabled, true);
  await page.click('View all licences');
  assert.equal(about, 1);
  const box = page.root.querySelector('input[type=checkbox]');
  box.checked = true;
  await page.fire(box, 'change');
  await page.click('Continue');
  await page.until(() => page.screen() === 'Done');
  assert.deepEqual(api.saved()[0], { ...record(), steps: { ...record().steps, welcome: 'done' } });
});

test('a record left running by a restart picks the step up again', async () => {
  const api = scriptedSetupApi({ getState: record({ ollama: 'done', llm: 'running' }), ollamaHas: false });
  const page = await wizard(api);
  await page.until(() => page.screen() === 'Done');
  assert.deepEqual(api.calls('ollamaPull'), [['qwen3:4b']]);
});

test('Copy details anonymises the paths and reads Copied for a moment; a failing clipboard changes nothing', async () => {
  const api = scriptedSetupApi({ getState: openAt('stt'), listModels: [], downloadModel: failWith('cannot create /home/anna/.local/share/z/models: File exists') });
  const page = await wizard(api);
  await page.until(() => page.failure() !== null);
  const written = [];
  page.win.navigator.clipboard.writeText = async (text) => written.push(text);
  await page.click('Copy details');
  assert.equal(written.length, 1);
  assert.match(written[0], /\nerror: cannot create ~\/.local\/share\/z\/models: File exists\n/);
  assert.match(written[0], /^Zuvo setup details\nstep: stt\n/);
  assert.match(written[0], /\napp version: 0\.1\.1\nsystem: linux x86_64, 16 GB memory\nmodel tier: mid$/);
  assert.ok(page.byText('Copied'));
  const copiedAt = Date.now();
  page.win.navigator.clipboard.writeText = async () => {
    throw new Error('denied');
  };
  // "Copied" goes back after a moment (a timer in the page): wait for it, however late it runs.
  const end = Date.now() + 10000;
  do {
    await new Promise((r) => setTimeout(r, 50));
    await settle();
  } while (!page.byText('Copy details') && Date.now() < end);
  assert.ok(page.byText('Copy details'));
  assert.ok(Date.now() - copiedAt >= 1400, '"Copied" stays for about a second and a half');
  await page.click('Copy details');
  assert.ok(page.byText('Copy details'));
});

test('finishing turns start at login as ticked and calls onFinished even when that fails', async () => {
  for (const untick of [false, true]) {
    const api = scriptedSetupApi({ getState: record(ALL_DONE), setAutostart: failWith('no autostart folder') });
    let finished = 0;
    const page = await wizard(api, { onFinished: () => finished++ });
    await page.until(() => page.text().includes('Summon Zuvo with: Hold the Y key'));
    if (untick) {
      const box = page.root.querySelector('input[type=checkbox]');
      box.checked = false;
      await page.fire(box, 'change');
    }
    await page.click('Start using Zuvo');
    assert.equal(finished, 1);
    assert.deepEqual(api.calls('setAutostart'), [[!untick]]);
    assert.equal(page.byText('Start using Zuvo').disabled, true);
    assert.equal(api.calls('summonDescription').length, 1);
  }
});

test('a summon description that fails leaves the ellipsis', async () => {
  const api = scriptedSetupApi({ getState: record(ALL_DONE), summonDescription: failWith('x') });
  const page = await wizard(api);
  await settle();
  assert.match(page.text(), /Summon Zuvo with: …/);
  assert.equal(page.root.querySelector('strong').textContent, '…');
});

export { TEST_TIER };

test('a setup started again that cannot finish goes back to the finished one; a first setup has no way back', async () => {
  for (const [extra, back] of [[{ rerun: true }, true], [{ repair: true }, true], [{}, false]]) {
    const api = scriptedSetupApi({ getState: openAt('ollama', extra), ollamaStatus: { state: 'installed' } });
    let finished = 0;
    const page = await wizard(api, { onFinished: () => finished++ });
    await page.until(() => page.failure() !== null, 'failure');
    const way = page.byText(BACK);
    assert.equal(Boolean(way), back, JSON.stringify(extra));
    if (back) {
      await page.click(BACK);
      assert.deepEqual(api.saved().at(-1), { ...record(ALL_DONE), repair: false, rerun: false }, 'what was finished before');
      assert.equal(finished, 1);
    }
    await page.unmount();
  }
});
