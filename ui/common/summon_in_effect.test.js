// What the pages call the summon, by summon mode: the sleeping mascot's line and the settings' word
// on a summon that is set but not in effect (the back end's notice texts are in summon_test.cpp).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import '../../tests/support/page_assets.js';
import { FakeHost, DEFAULT_SETTINGS } from '../../tests/fakes/fake_host.js';
import { mount, settle } from '../../tests/support/page_dom.js';

const { MascotPage } = await import('../pages/mascot_page.js');
const { SettingsView } = await import('../views/settings/settings_view.js');
const { chordLabel } = await import('../views/settings/chord.js');

const summonOf = (mode, chord = 'CommandOrControl+Shift+Y') => ({ ...DEFAULT_SETTINGS, summon: { mode, threshold_ms: 400, chord } });
// The back end's notices (summon_test.cpp): `in_effect` is the chord that stands in, null when nothing summons.
const UNAVAILABLE = { message: 'Hold-Y is unavailable. Using Ctrl+Shift+Y instead.', action: null, in_effect: 'CommandOrControl+Shift+Y' };
const NO_PERMISSION = {
  message: 'Hold-Y needs keyboard permission. Using Ctrl+Alt+Y instead until it is granted.',
  action: 'fix-permissions',
  in_effect: 'CmdOrCtrl+Alt+Y',
};
const CHORD_TAKEN = {
  message: 'Ctrl+Shift+Y does not work: another program holds it. Nothing summons Zuvo now; choose another shortcut in Settings.',
  action: null,
  in_effect: null,
};
const FALLBACK_TAKEN = {
  message:
    'Hold-Y is unavailable (the X server has no XTEST extension), and Ctrl+Shift+Y does not work: another program holds it. Nothing summons Zuvo now; choose another shortcut in Settings.',
  action: null,
  in_effect: null,
};
const NOTHING = 'Nothing calls me back now: see Settings';

// [case, settings, pending notice, the sleeping mascot's line, the settings' word under the summon set]
const MODES = [
  ['hold-Y in effect', summonOf('longpress-y'), null, 'Long press on Y to call me back', null],
  ['the chord', summonOf('chord'), null, 'Press Ctrl+Shift+Y to call me back', null],
  ['a chord of its own', summonOf('chord', 'alt+Super+f5'), null, 'Press Super+Alt+F5 to call me back', null],
  ['hold-Y set, no XTEST: the chord stands in', summonOf('longpress-y'), UNAVAILABLE, 'Press Ctrl+Shift+Y to call me back', UNAVAILABLE.message],
  ['hold-Y set, no keyboard access', summonOf('longpress-y', 'CmdOrCtrl+Alt+Y'), NO_PERMISSION, 'Press Ctrl+Alt+Y to call me back', NO_PERMISSION.message],
  // A chord that another program holds is never named as the summon that works.
  ['the chosen chord held elsewhere', summonOf('chord'), CHORD_TAKEN, NOTHING, CHORD_TAKEN.message],
  ["hold-Y set, its fallback chord held elsewhere", summonOf('longpress-y'), FALLBACK_TAKEN, NOTHING, FALLBACK_TAKEN.message],
];

async function openMascot(host) {
  const win = new Window({ width: 184, height: 184, url: 'zuvo://localhost/' });
  Object.assign(globalThis, { window: win, document: win.document, matchMedia: win.matchMedia.bind(win) });
  Object.defineProperty(globalThis, 'navigator', { value: win.navigator, configurable: true });
  const root = win.document.createElement('div');
  win.document.body.appendChild(root);
  await act(() => render(h(MascotPage, { bridge: host.bridge('mascot', win) }), root));
  await settle();
  const line = () => root.querySelector('.mascot-bubble').textContent;
  return { root, line, close: () => act(() => render(null, root)) };
}

test('the sleeping mascot names the summon that works now', async () => {
  for (const [name, settings, notice, line] of MODES) {
    const host = new FakeHost({ answers: { get_settings: settings, get_notice: notice } });
    const page = await openMascot(host);
    assert.equal(page.root.querySelector('main').dataset.look, 'asleep', name);
    assert.equal(page.line(), line, name);
    await page.close();
  }
});

test('the mascot follows the summon: a saved change, and a fallback found when it goes to sleep', async () => {
  const host = new FakeHost({ answers: { get_settings: summonOf('longpress-y'), get_notice: null } });
  const page = await openMascot(host);
  assert.equal(page.line(), 'Long press on Y to call me back');

  host.push('settings:changed', summonOf('chord', 'Super+Shift+K'));
  await host.until(() => page.line() === 'Press Super+Shift+K to call me back');

  host.answer('get_settings', summonOf('longpress-y'));
  host.push('settings:changed', summonOf('longpress-y'));
  await host.until(() => page.line() === 'Long press on Y to call me back');

  // The back end falls back while the mascot is awake; asleep again, it says what works.
  host.push('hotkey:summon', null);
  await host.until(() => page.root.querySelector('main').dataset.look !== 'asleep');
  host.answer('get_notice', UNAVAILABLE);
  host.push('app:event', { type: 'KEY_ESC' });
  await host.until(() => page.line() === 'Press Ctrl+Shift+Y to call me back', 5000, 'the chord named after the summon');
  await page.close();
});

test('the sleeping mascot follows the back end falling back to the chord and back while the app runs', async () => {
  const host = new FakeHost({ answers: { get_settings: summonOf('longpress-y'), get_notice: null } });
  const page = await openMascot(host);
  assert.equal(page.line(), 'Long press on Y to call me back');
  // The permission watch switches to the chord: the notice goes out, the mascot stays asleep.
  const watched = { ...NO_PERMISSION, in_effect: 'CommandOrControl+Shift+Y' };
  host.answer('get_notice', watched);
  host.push('app:notice', watched, { to: 'mascot' });
  await host.until(() => page.line() === 'Press Ctrl+Shift+Y to call me back', 5000, 'the chord named on the notice');
  assert.equal(page.root.querySelector('main').dataset.look, 'asleep');
  // Granted again: the notice is withdrawn and Hold-Y works.
  host.answer('get_notice', null);
  host.push('app:notice', null, { to: 'mascot' });
  await host.until(() => page.line() === 'Long press on Y to call me back', 5000, 'Hold-Y named on the withdrawal');
  await page.close();
});

test('the settings say when the summon that is set is not in effect', async () => {
  for (const [name, settings, notice, , word] of MODES) {
    const page = await mount(SettingsView, { onBack() {}, onRerunSetup() {}, onOpenAbout() {} }, {
      get_settings: settings,
      get_notice: notice,
      audio_list_devices: [],
      llm_options_list: [],
      'plugin:autostart|is_enabled': false,
      'plugin:app|version': '0.1.1',
      get_vocabulary: [],
      summon_capture_start: null,
      summon_capture_end: null,
    });
    const holdY = page.root.querySelector('input[value=longpress-y]');
    assert.equal(holdY.checked, settings.summon.mode === 'longpress-y', name);
    if (settings.summon.mode === 'chord') assert.equal(page.byLabel('Shortcut').textContent, chordLabel(settings.summon.chord), name);
    const status = [...page.root.querySelectorAll('.zuvo-group p[role=status]')].map((p) => p.textContent);
    assert.deepEqual(status, word ? [word] : [], name);
    await page.unmount();
  }
});
