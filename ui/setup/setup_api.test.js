import { test } from 'node:test';
import assert from 'node:assert/strict';
import { COMPLETE_SETUP, DEFAULT_SETTINGS, FakeHost, TIER, fail } from '../../tests/fakes/fake_host.js';
import { realSetupApi } from './setup_api.js';

const tick = () => new Promise((r) => setTimeout(r, 50));

test('each operation is its command with its arguments', async () => {
  const host = new FakeHost({
    answers: {
      get_hardware_profile: { os: 'linux' },
      list_models: [],
      ollama_install: null,
      ollama_has: true,
      ollama_pull: null,
      ollama_cancel_pull: null,
      download_model: null,
      cancel_download: null,
      mic_permission_status: 'authorized',
      mic_request_permission: 'authorized',
      hotkey_permission_status: { accessibility: true, input_monitoring: true },
      hotkey_request_permission: { accessibility: true, input_monitoring: true },
    },
  });
  const api = realSetupApi(host.bridge('chat'));
  const cases = [
    [() => api.getState(), 'get_setup_state', {}, COMPLETE_SETUP],
    [() => api.saveState({ version: 1 }), 'save_setup_state', { state: { version: 1 } }, undefined],
    [() => api.hardware(), 'get_hardware_profile', {}, { os: 'linux' }],
    [() => api.selection(), 'select_model_tier', {}, TIER],
    [() => api.listModels(), 'list_models', {}, []],
    [() => api.ollamaStatus(), 'ollama_status', {}, { state: 'running', version: '0.12.0' }],
    [() => api.ollamaInstall(), 'ollama_install', { consent: true }, undefined],
    [() => api.ollamaStart(), 'ollama_start', {}, undefined],
    [() => api.ollamaHas('qwen3:4b'), 'ollama_has', { tag: 'qwen3:4b' }, true],
    [() => api.ollamaPull('qwen3:4b'), 'ollama_pull', { tag: 'qwen3:4b' }, undefined],
    [() => api.ollamaCancelPull('qwen3:4b'), 'ollama_cancel_pull', { tag: 'qwen3:4b' }, undefined],
    [() => api.downloadModel('stt-x', true), 'download_model', { id: 'stt-x', force: true }, undefined],
    [() => api.downloadModel('stt-x'), 'download_model', { id: 'stt-x', force: false }, undefined],
    [() => api.cancelDownload('stt-x'), 'cancel_download', { id: 'stt-x' }, undefined],
    [() => api.micStatus(), 'mic_permission_status', {}, 'authorized'],
    [() => api.micRequest(), 'mic_request_permission', {}, 'authorized'],
    [() => api.hotkeyStatus(), 'hotkey_permission_status', {}, { accessibility: true, input_monitoring: true }],
    [() => api.hotkeyRequest(), 'hotkey_request_permission', {}, undefined],
    [() => api.setAutostart(true), 'plugin:autostart|enable', {}, undefined],
    [() => api.setAutostart(false), 'plugin:autostart|disable', {}, undefined],
    [() => api.appVersion(), 'plugin:app|version', {}, '0.1.1'],
  ];
  assert.equal(api.mock, false);
  for (const [op, cmd, args, value] of cases) {
    const before = host.calls(cmd).length;
    const got = await op();
    const calls = host.calls(cmd);
    assert.equal(calls.length, before + 1, cmd);
    assert.deepEqual(calls.at(-1).args, args, cmd);
    assert.deepEqual(got, value, cmd);
  }
  host.assertClean();
});

test('the summon mode is switched on a copy of the stored settings, and described from them', async () => {
  const host = new FakeHost();
  const api = realSetupApi(host.bridge('chat'));
  host.answer('set_settings', (args) => args.settings);
  await api.useChordFallback();
  assert.deepEqual(host.calls('set_settings').at(-1).args, {
    settings: { ...DEFAULT_SETTINGS, summon: { ...DEFAULT_SETTINGS.summon, mode: 'chord' } },
  });
  await api.useHoldY();
  assert.equal(host.calls('set_settings').at(-1).args.settings.summon.mode, 'longpress-y');
  // A chord recorded in the step takes the place of the stored one.
  await api.useChord('CommandOrControl+Alt+K');
  assert.deepEqual(host.calls('set_settings').at(-1).args.settings.summon, { ...DEFAULT_SETTINGS.summon, mode: 'chord', chord: 'CommandOrControl+Alt+K' });
  await api.summonCapture(true);
  await api.summonCapture(false);
  assert.deepEqual([host.calls('summon_capture_start').length, host.calls('summon_capture_end').length], [1, 1]);
  assert.equal(await api.summonDescription(), 'Hold the Y key');
  host.answer('get_settings', { ...DEFAULT_SETTINGS, summon: { ...DEFAULT_SETTINGS.summon, mode: 'chord', chord: 'Super+Alt+Z' } });
  assert.equal(await api.summonDescription(), 'Super+Alt+Z');
  assert.equal(await api.summonChord(), 'Super+Alt+Z');
  // The stored spelling is shown as the keys are named everywhere else.
  host.answer('get_settings', { ...DEFAULT_SETTINGS, summon: { ...DEFAULT_SETTINGS.summon, mode: 'chord' } });
  assert.equal(await api.summonDescription(), 'Ctrl+Shift+Y');
  // The summon in effect, not the one set: the chord that stands in for Hold-Y, or none.
  host.answer('get_settings', DEFAULT_SETTINGS);
  host.answer('get_notice', { message: 'Hold-Y is unavailable. Using Ctrl+Shift+Y instead.', action: null, in_effect: 'CommandOrControl+Shift+Y' });
  assert.equal(await api.summonDescription(), 'Ctrl+Shift+Y');
  host.answer('get_notice', { message: 'Hold-Y is unavailable (x), and Ctrl+Shift+Y does not work: y.', action: null, in_effect: null });
  assert.equal(await api.summonDescription(), 'nothing for now (choose a shortcut in Settings)');

  // A refused chord comes back as the back end's text.
  host.answer('set_settings', fail("could not register 'X': taken"));
  await assert.rejects(api.useChordFallback(), (e) => e === "could not register 'X': taken");
  host.assertClean();
});

test('progress: downloads are filtered by id with phase null when absent; stop works at once, before the listener settled', async () => {
  const host = new FakeHost();
  const api = realSetupApi(host.bridge('chat'));
  const heard = [];
  const stop = api.onDownloadProgress('stt-a', (p) => heard.push(p));
  const pulls = [];
  const stopPull = api.onPullProgress((p) => pulls.push(p));
  const stoppedAtOnce = [];
  api.onDownloadProgress('stt-a', (p) => stoppedAtOnce.push(p))();
  await tick();
  host.push('download:progress', { id: 'stt-a', received: 5, total: 10 });
  host.push('download:progress', { id: 'stt-b', received: 1, total: 2 });
  host.push('download:progress', { id: 'stt-a', received: 0, total: null, phase: 'unpacking' });
  host.push('ollama:pull', { status: 'pulling manifest', completed: null, total: null });
  await host.until(() => heard.length >= 2 && pulls.length >= 1);
  await tick();
  assert.deepEqual(heard, [
    { received: 5, total: 10, phase: null },
    { received: 0, total: null, phase: 'unpacking' },
  ]);
  assert.deepEqual(pulls, [{ status: 'pulling manifest', completed: null, total: null }]);
  assert.deepEqual(stoppedAtOnce, []);
  stop();
  stopPull();
  host.push('download:progress', { id: 'stt-a', received: 6, total: 10 });
  host.push('ollama:pull', { status: 'success' });
  await tick();
  assert.equal(heard.length, 2);
  assert.equal(pulls.length, 1);
  host.assertClean();
});
