import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mount, settle } from '../../tests/support/page_dom.js';
import { SIMULATED_TIER, simulatedSetupApi } from './simulated_setup_api.js';
import { SetupWizard } from './setup_wizard.js';
import { pagePlatform } from './setup_helpers.js';

// A timer the test moves on by hand: each wait stays pending until `step` resolves it.
function virtualTimer() {
  const pending = [];
  const timer = {
    elapsed: 0,
    wait: (ms) => new Promise((resolve) => pending.push({ ms, resolve })),
    pending: () => pending.length,
    async step() {
      const next = pending.shift();
      timer.elapsed += next.ms;
      next.resolve();
      await settle();
    },
  };
  return timer;
}

test('a cancelled simulated pull fails with the cancel text, and a new pull completes', async () => {
  const timer = virtualTimer();
  const api = simulatedSetupApi({ wait: timer.wait });
  const lines = [];
  const stop = api.onPullProgress((p) => lines.push(p));
  const first = api.ollamaPull(SIMULATED_TIER.llm_tag);
  const outcome = first.then(() => 'done', (e) => e.message);
  for (let i = 0; i < 3; i++) await timer.step();
  await api.ollamaCancelPull(SIMULATED_TIER.llm_tag);
  await timer.step();
  assert.equal(await outcome, 'The download was cancelled.');
  assert.deepEqual(lines.map((l) => l.completed), [312161665, 624323329, 936484994]);
  assert.equal(await api.ollamaHas(SIMULATED_TIER.llm_tag), false);

  const second = api.ollamaPull(SIMULATED_TIER.llm_tag);
  while (timer.pending()) await timer.step();
  await second;
  assert.deepEqual(lines.at(-1), { status: 'success', completed: null, total: null });
  assert.equal(lines.at(-2).completed, 2497293316);
  assert.equal(await api.ollamaHas(SIMULATED_TIER.llm_tag), true);
  stop();
  assert.equal(timer.elapsed, 12 * 250);
});

test('the simulation keeps a deep copy of the record and lists what it installed', async () => {
  const api = simulatedSetupApi({ wait: async () => {} });
  assert.equal(await api.getState(), null);
  const state = { version: 1, steps: { welcome: 'done' } };
  await api.saveState(state);
  state.steps.welcome = 'pending';
  assert.deepEqual(await api.getState(), { version: 1, steps: { welcome: 'done' } });

  const heard = [];
  const stop = api.onDownloadProgress(SIMULATED_TIER.stt_final_model_id, (p) => heard.push(p));
  await api.downloadModel(SIMULATED_TIER.stt_final_model_id, true);
  stop();
  await api.downloadModel(SIMULATED_TIER.stt_final_model_id, false);
  assert.equal(heard.length, 9);
  assert.deepEqual(heard.at(-2), { received: 208576005, total: 208576005, phase: null });
  assert.deepEqual(heard.at(-1), { received: 0, total: null, phase: 'unpacking' });
  const installed = (await api.listModels()).map((m) => [m.id, m.installed]);
  assert.deepEqual(installed, [
    [SIMULATED_TIER.stt_stream_model_id, false],
    [SIMULATED_TIER.stt_final_model_id, true],
    [SIMULATED_TIER.llm_model_id, false],
  ]);
});

test('a simulated walk from welcome to done: its timing, the banner on every screen and the chord', async () => {
  // The simulation's system is the page's own: its texts name that system's chord.
  const walks = [
    [false, 'linux', 'Ctrl+Shift+Y'],
    [true, 'linux', 'Ctrl+Shift+Y'],
    [true, 'macos', 'Cmd+Shift+Y'],
  ];
  for (const [skip, os, chord] of walks) {
    const timer = virtualTimer();
    const api = simulatedSetupApi({ wait: timer.wait, os });
    assert.equal((await api.hardware()).os, os);
    const page = await mount(SetupWizard, { api, now: () => timer.elapsed });
    const screen = () => page.root.querySelector('section').getAttribute('aria-label');
    const banner = () => page.root.querySelector('.zuvo-setup-banner').textContent;
    const seen = new Set();
    const look = () => {
      seen.add(screen());
      assert.equal(banner(), 'Simulated setup (development): nothing is downloaded or installed.', screen());
    };
    look();
    assert.match(page.text(), /18 GB memory.*8 processor cores.*Apple Silicon.*40\.0 GB free disk space/);
    assert.match(page.text(), /About 3\.0 GB to download, 3\.3 GB on disk \(you need at least 4\.9 GB free\)/);
    const box = page.root.querySelector('input[type=checkbox]');
    box.checked = true;
    await page.fire(box, 'change');
    await page.click('Continue');
    while (timer.pending()) {
      look();
      await timer.step();
    }
    look();
    assert.equal(screen(), 'Microphone');
    assert.equal(timer.elapsed, 2000 + 3000 + 250 + 2000 + 2 * 3000);
    await page.click('Allow microphone');
    await timer.step();
    look();
    assert.equal(screen(), 'Summon key');
    assert.ok(page.text().includes(`use ${chord} instead`), os);
    assert.equal(page.text().includes('macOS needs your permission'), os === 'macos');
    if (skip) {
      await page.click(`Skip and use ${chord} instead`);
    } else {
      await page.click('Turn on hold-Y');
      await timer.step();
    }
    await settle();
    look();
    assert.equal(screen(), 'Done');
    assert.deepEqual([...seen], ['Welcome', 'Language engine', 'Language model', 'Speech models', 'Microphone', 'Summon key', 'Done']);
    assert.equal(timer.elapsed, 13250 + 250 + (skip ? 0 : 250));
    assert.ok(page.text().includes(`Summon Zuvo with: ${skip ? chord : 'Hold the Y key'}`), `${os} ${skip}`);
  }
});

test('the simulation reports the system the page runs on', async () => {
  const rows = [
    [{ platform: 'Linux x86_64' }, 'linux'],
    [{ platform: 'MacIntel' }, 'macos'],
    [{ userAgentData: { platform: 'macOS' }, platform: '' }, 'macos'],
    [{}, 'linux'],
  ];
  for (const [nav, os] of rows) assert.equal(pagePlatform(nav), os, JSON.stringify(nav));
  Object.defineProperty(globalThis, 'navigator', { value: { platform: 'Linux x86_64' }, configurable: true });
  assert.equal((await simulatedSetupApi({ wait: async () => {} }).hardware()).os, 'linux');
});

test('cancelling the simulated pull in the wizard fails the step; Try again completes it', async () => {
  const timer = virtualTimer();
  const api = simulatedSetupApi({ wait: timer.wait });
  await api.saveState({ version: 1, consent: true, steps: { welcome: 'done', ollama: 'done' }, repair: false });
  const started = api.ollamaStart();
  await timer.step();
  await started;
  const page = await mount(SetupWizard, { api, now: () => timer.elapsed });
  await timer.step();
  await timer.step();
  assert.match(page.root.querySelector('.zuvo-setup-progress-line').textContent, /^Downloading the language model · 25% · 624 MB of 2\.5 GB/);
  await page.click('Cancel');
  await timer.step();
  assert.equal(page.root.querySelector('.zuvo-setup-failure p').textContent, 'The download was cancelled.');
  await page.click('Try again');
  for (let i = 0; i < 8; i++) await timer.step();
  assert.equal(page.root.querySelector('section').getAttribute('aria-label'), 'Speech models');
});
