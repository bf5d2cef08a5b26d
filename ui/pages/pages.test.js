// The window pages in happy-dom over the fake host: looks, pointer, keys, the settings pause,
// notices, the setup choice, the launch summon and the animations switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import '../../tests/support/page_assets.js';
import { chatKeyAction, watchSuperKey } from './keys.js';

const { mascotStateOf, PointerTracker, MascotPage } = await import('./mascot_page.js');
const { ChatPage, TAKE_RUNS } = await import('./chat_page.js');
import { FakeHost, fail, held, COMPLETE_SETUP, TIER } from '../../tests/fakes/fake_host.js';
import { settle } from '../../tests/support/page_dom.js';

/** Renders a page into a fresh window whose globals the page's code uses. */
async function open(Page, label, host = new FakeHost()) {
  const win = new Window({ width: 420, height: 560, url: 'zuvo://localhost/' });
  Object.assign(globalThis, { window: win, document: win.document, matchMedia: win.matchMedia.bind(win) });
  Object.defineProperty(globalThis, 'navigator', { value: win.navigator, configurable: true });
  const root = win.document.createElement('div');
  win.document.body.appendChild(root);
  const bridge = host.bridge(label, win);
  await act(() => render(h(Page, { bridge }), root));
  await settle();
  const q = (s) => root.querySelector(s);
  return {
    win, root, host, q,
    byText: (text) => [...root.querySelectorAll('button')].find((b) => b.textContent === text) || null,
    async key(init, target = win.document.body) {
      const e = new win.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      await act(() => target.dispatchEvent(e));
      await settle();
      return e;
    },
    async push(event, payload, to) {
      host.push(event, payload, { to });
      await host.until(() => true);
      await settle();
      await settle();
    },
    async click(el) {
      await act(() => el.click());
      await settle();
    },
    close: () => act(() => render(null, root)),
  };
}

const sentTypes = (host) => host.eventsNamed('app:event').map((e) => e.payload.type);

test('mascotStateOf', () => {
  const rows = [
    ['minimized', false, 'asleep'], ['setup', false, 'setup'], ['idle', false, 'idle'], ['recording', false, 'listening'],
    ['processing', false, 'thinking'], ['result', false, 'done'], ['idle', true, 'waiting'], ['result', true, 'waiting'],
    ['recording', true, 'listening'], ['minimized', true, 'asleep'], ['other', false, 'idle'],
  ];
  for (const [state, settingsOpen, look] of rows) assert.equal(mascotStateOf({ state }, settingsOpen), look, `${state} ${settingsOpen}`);
});

test('PointerTracker: 3 px is a click, 4 px a drag that starts once', () => {
  const t = new PointerTracker();
  t.down(100, 100);
  assert.equal(t.move(103, 100), 'none');
  assert.equal(t.up(), 'click');
  t.down(100, 100);
  assert.equal(t.move(100, 104), 'drag-start');
  assert.equal(t.move(150, 150), 'none');
  assert.equal(t.up(), 'none');
  assert.equal(t.move(200, 200), 'none', 'no start, no drag');
  assert.equal(t.up(), 'none');
  t.down(0, 0);
  t.cancel();
  assert.equal(t.up(), 'none');
});

test('keys of the chat window', () => {
  const win = new Window();
  watchSuperKey(win);
  const doc = win.document;
  const input = doc.createElement('textarea');
  const editable = doc.createElement('div');
  editable.setAttribute('contenteditable', '');
  const inner = doc.createElement('span');
  editable.appendChild(inner);
  const off = doc.createElement('div');
  off.setAttribute('contenteditable', 'false');
  const control = (tag, type) => {
    const el = doc.createElement(tag);
    if (type) el.setAttribute('type', type);
    return el;
  };
  const key = (init, target = doc.body) => {
    const e = new win.KeyboardEvent('keydown', { bubbles: true, ...init });
    Object.defineProperty(e, 'target', { value: target });
    return e;
  };
  const rows = [
    [{ key: 'y' }, doc.body, false, 'KEY_Y'],
    [{ key: 'Y' }, doc.body, false, 'KEY_Y'], // Caps Lock
    [{ key: 'Y', shiftKey: true }, doc.body, false, null],
    [{ key: 'y', ctrlKey: true }, doc.body, false, null],
    [{ key: 'y', altKey: true }, doc.body, false, null],
    [{ key: 'y', metaKey: true }, doc.body, false, null],
    [{ key: 'y', repeat: true }, doc.body, false, null],
    [{ key: 'y' }, doc.body, true, null], // Settings open
    [{ key: 'y' }, input, false, null],
    [{ key: 'y' }, inner, false, null],
    [{ key: 'y' }, off, false, 'KEY_Y'],
    [{ key: 'Escape' }, doc.body, false, 'KEY_ESC'],
    [{ key: 'Escape' }, doc.body, true, 'KEY_ESC'],
    [{ key: 'Escape' }, input, false, 'EDIT_END'],
    [{ key: 'Escape', repeat: true }, input, false, null],
    [{ key: 'x' }, doc.body, false, null],
    // Only a text field keeps the keys for itself.
    [{ key: 'Escape' }, control('input'), false, 'EDIT_END'],
    [{ key: 'Escape' }, control('input', 'search'), true, 'EDIT_END'],
    [{ key: 'Escape' }, control('input', 'range'), true, 'KEY_ESC'],
    [{ key: 'Escape' }, control('input', 'checkbox'), true, 'KEY_ESC'],
    [{ key: 'Escape' }, control('input', 'radio'), true, 'KEY_ESC'],
    [{ key: 'Escape' }, control('select'), true, 'KEY_ESC'],
    [{ key: 'Escape' }, control('button'), true, 'KEY_ESC'],
    [{ key: 'y' }, control('input', 'checkbox'), false, 'KEY_Y'],
    [{ key: 'y' }, control('input', 'text'), false, null],
  ];
  for (const [init, target, settingsOpen, type] of rows) {
    assert.deepEqual(chatKeyAction(key(init, target), settingsOpen), type && { type }, JSON.stringify(init));
  }
  // Super sets no flag in WebKitGTK: the page follows the key itself, and forgets it on blur.
  win.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Meta', code: 'OSLeft' }));
  assert.equal(chatKeyAction(key({ key: 'y' }), false), null);
  win.dispatchEvent(new win.KeyboardEvent('keyup', { key: 'Meta', code: 'OSLeft' }));
  assert.deepEqual(chatKeyAction(key({ key: 'y' }), false), { type: 'KEY_Y' });
  win.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Meta', code: 'MetaRight' }));
  win.dispatchEvent(new win.Event('blur'));
  assert.deepEqual(chatKeyAction(key({ key: 'y' }), false), { type: 'KEY_Y' });
});

test('the chat page: start, Settings pauses Hold-Y, Y goes nowhere while open, keys suppressed', async () => {
  const page = await open(ChatPage, 'chat');
  const { host } = page;
  assert.deepEqual(host.calls('summon_set_paused').map((c) => c.args), [{ paused: false }]);
  assert.deepEqual(host.eventsNamed('app:settings-open').map((e) => e.payload), [false]);
  assert.deepEqual(sentTypes(host), ['ATTACHMENTS_SET', 'SYNC']);
  await page.push('app:state', { state: 'idle', editing: false });
  const e = await page.key({ key: 'y' });
  assert.equal(e.defaultPrevented, true);
  assert.deepEqual(sentTypes(host).at(-1), 'KEY_Y');

  await page.click(page.q('[aria-label="Settings"]'));
  assert.deepEqual(host.calls('summon_set_paused').map((c) => c.args.paused), [false, true]);
  assert.deepEqual(host.eventsNamed('app:settings-open').map((e) => e.payload), [false, true]);
  await page.key({ key: 'y' });
  assert.equal(sentTypes(host).filter((t) => t === 'KEY_Y').length, 1, 'Y with Settings open sends nothing');
  await page.push('app:state', { state: 'minimized', editing: false });
  assert.deepEqual(host.calls('summon_set_paused').map((c) => c.args.paused), [false, true, false], 'hiding the chat resumes Hold-Y');
  await page.close();
  host.assertClean();
});

test('Esc in Settings: on every control but a text field it is the session\'s Esc', async () => {
  const page = await open(ChatPage, 'chat');
  const { host } = page;
  await page.push('app:state', { state: 'idle', editing: false });
  await page.click(page.q('[aria-label="Settings"]'));
  await host.until(() => page.q('.zuvo-settings h2'));
  await settle();
  const controls = [
    ['the Save button', [...page.root.querySelectorAll('button')].find((b) => b.textContent === 'Save'), 'KEY_ESC'],
    ['the hold-time slider', page.q('input[type=range]'), 'KEY_ESC'],
    ['a check box', page.q('input[type=checkbox]'), 'KEY_ESC'],
    ['a radio button', page.q('input[type=radio]'), 'KEY_ESC'],
    ['a selection', page.q('select'), 'KEY_ESC'],
    ['the new word field', page.q('input[aria-label="New word"]'), 'EDIT_END'],
  ];
  for (const [what, el, type] of controls) {
    assert.ok(el, what);
    el.focus();
    const e = await page.key({ key: 'Escape' }, el);
    assert.equal(sentTypes(host).at(-1), type, what);
    assert.equal(e.defaultPrevented, type === 'KEY_ESC', what);
  }
  await page.close();
});

test('a new screen takes the focus to its heading: Settings when loaded, then back to the chat', async () => {
  const page = await open(ChatPage, 'chat');
  const focused = () => page.win.document.activeElement;
  // Enter on a button, as the browser takes it: the button is pressed.
  const press = async (el) => {
    el.focus();
    await page.key({ key: 'Enter' }, el);
    await page.click(el);
    await page.host.until(() => focused() !== page.win.document.body);
    await settle();
  };
  await page.push('app:state', { state: 'idle', editing: false });
  await press(page.q('[aria-label="Settings"]'));
  assert.equal(focused().querySelector('h2').textContent, 'Settings', 'the header with the heading, once the form is loaded');
  assert.equal(focused().getAttribute('tabindex'), '-1');
  await press(page.q('[aria-label="Back to chat"]'));
  assert.equal(focused().className, 'chat-title');
  await page.close();
});

test('the notice bar: hidden when it repeats the error, Fix for permissions, dismissed until a new one', async () => {
  const host = new FakeHost({ answers: { get_notice: { message: 'Zuvo needs Accessibility.', action: 'fix-permissions' } } });
  const page = await open(ChatPage, 'chat', host);
  await page.push('app:state', { state: 'idle', editing: false });
  assert.equal(page.q('.notice-bar span').textContent, 'Zuvo needs Accessibility.');
  await page.click(page.byText('Fix'));
  assert.equal(host.calls('open_permission_settings').length, 1);
  await page.click(page.q('.notice-bar [aria-label="Dismiss"]'));
  assert.equal(page.q('.notice-bar'), null);
  const failed = 'Making the prompt failed.';
  await page.push('app:error', { kind: 'failed', message: failed });
  await page.push('app:notice', { message: failed, action: null });
  assert.equal(page.q('.notice-bar'), null, 'the same failure is shown once, in the panel');
  assert.equal(page.q('.error-panel div').textContent, failed);
  await page.push('app:notice', { message: 'Nothing heard', action: null });
  assert.equal(page.q('.notice-bar span').textContent, 'Nothing heard');
  await page.close();
});

test('a failed setup_mock_enabled chooses the real setup interface', async () => {
  const host = new FakeHost({ answers: { setup_mock_enabled: fail('no'), get_setup_state: { consent: true, steps: {}, repair: false } } });
  const page = await open(ChatPage, 'chat', host);
  await page.push('app:state', { state: 'idle', editing: false });
  await page.push('app:error', { kind: 'model-missing', message: 'The language model is not installed on this computer.' });
  await page.click(page.byText('Open setup to install it'));
  await host.waitForCall('save_setup_state');
  assert.deepEqual(host.calls('save_setup_state')[0].args.state, {
    version: 1, consent: true,
    steps: { welcome: 'pending', ollama: 'pending', llm: 'pending', stt: 'pending', microphone: 'pending', summon: 'pending' },
    repair: true,
    rerun: true,
  });
  assert.equal(sentTypes(host).at(-1), 'SETUP_START');
  await page.close();
});

test('Repair models from a notice is refused while a take runs, the record untouched, and offered again', async () => {
  const host = new FakeHost({ answers: { setup_mock_enabled: false, get_setup_state: { consent: true, steps: {}, repair: false } } });
  const page = await open(ChatPage, 'chat', host);
  await page.push('app:state', { state: 'processing', editing: false });
  await page.push('app:notice', { message: 'The live speech model is damaged and cannot be loaded. Repair models downloads it again.', action: 'repair-models' });
  await page.click(page.byText('Repair models'));
  await settle();
  assert.equal(page.root.querySelector('.notice-bar span').textContent, TAKE_RUNS);
  assert.equal(host.calls('save_setup_state').length, 0);
  assert.notEqual(sentTypes(host).at(-1), 'SETUP_START');
  await page.push('app:state', { state: 'result', editing: false });
  await page.click(page.byText('Repair models'));
  await host.waitForCall('save_setup_state');
  assert.equal(host.calls('save_setup_state')[0].args.state.repair, true);
  assert.equal(sentTypes(host).at(-1), 'SETUP_START');
  await page.close();
});

test('the mascot page: failed setup record, launch summon, right click, animations switched off', async () => {
  const host = new FakeHost({ answers: { get_setup_state: fail('cannot read'), take_launch_summon: true } });
  const page = await open(MascotPage, 'mascot', host);
  await host.until(() => host.eventsNamed('app:state').length > 0);
  await settle();
  assert.equal(host.eventsNamed('app:state').at(-1).payload.state, 'setup', 'the launch summon opens the wizard');
  // The failed read enters setup (shown, focused); the launch summon then only focuses.
  assert.deepEqual(host.commandNames().filter((c) => ['show_chat', 'focus_chat'].includes(c)), ['show_chat', 'focus_chat', 'focus_chat']);
  assert.equal(page.q('main').dataset.look, 'setup');
  assert.equal(page.q('.mascot-bubble').textContent, "Let's get you set up");

  const picture = page.q('.mascot-picture');
  const states = () => host.eventsNamed('app:state').length;
  const before = states();
  const right = new page.win.MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
  await act(() => picture.dispatchEvent(right));
  await act(() => picture.dispatchEvent(new page.win.PointerEvent('pointerdown', { bubbles: true, button: 2 })));
  await act(() => picture.dispatchEvent(new page.win.PointerEvent('pointerup', { bubbles: true, button: 2 })));
  await settle();
  assert.equal(right.defaultPrevented, true);
  assert.equal(host.calls('show_context_menu').length, 1);
  assert.equal(states(), before, 'a right click never toggles');

  assert.equal(page.win.document.documentElement.dataset.animations, 'on');
  await page.push('settings:changed', { appearance: { animations: false } });
  assert.equal(page.win.document.documentElement.dataset.animations, 'off');
  assert.equal(page.q('main').dataset.animated, 'off');
  await page.close();
});

test('the mascot page: a click toggles the chat, a complete setup ensures the listener', async () => {
  const page = await open(MascotPage, 'mascot');
  const { host } = page;
  await host.waitForCall('summon_listener_ensure');
  const picture = page.q('.mascot-picture');
  const press = (type, x) => act(() => picture.dispatchEvent(new page.win.PointerEvent(type, { bubbles: true, button: 0, screenX: x, screenY: 0 })));
  await press('pointerdown', 10);
  await press('pointermove', 13);
  await press('pointerup', 13);
  await settle();
  assert.equal(host.eventsNamed('app:state').at(-1).payload.state, 'idle');
  await press('pointerdown', 10);
  await press('pointermove', 14);
  await press('pointerup', 14);
  await settle();
  assert.equal(host.calls('plugin:window|start_dragging').length, 1);
  assert.equal(host.eventsNamed('app:state').at(-1).payload.state, 'idle', 'a drag does not toggle');
  await page.close();
});

test('the chat page: a paste outside fields becomes an attachment; one into a field or while processing is left alone', async (t) => {
  const page = await open(ChatPage, 'chat');
  // Processing shows a ticking clock: the page must go even when an assertion fails.
  t.after(() => page.close());
  const { host, win } = page;
  const attachmentSets = () => host.eventsNamed('app:event').filter((e) => e.payload.type === 'ATTACHMENTS_SET').map((e) => e.payload.items);
  const paste = async (target, text) => {
    const clipboardData = new win.DataTransfer();
    clipboardData.setData('text/plain', text);
    const e = new win.ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData });
    await act(() => target.dispatchEvent(e));
    await settle();
    return e;
  };
  await page.push('app:state', { state: 'idle', editing: false });
  await page.push('app:transcript', { segments: [{ id: 0, text: 'one two' }], partial: '' });
  await page.click(page.q('[aria-label="Edit transcript"]'));
  const field = page.q('textarea');
  assert.ok(field);
  assert.equal((await paste(field, 'typed into the transcript')).defaultPrevented, false);
  assert.deepEqual(attachmentSets(), [[]], 'only the start announcement');

  assert.equal((await paste(win.document.body, '  a pasted note  ')).defaultPrevented, true);
  assert.deepEqual(attachmentSets().at(-1), [{ name: 'Pasted text', type: 'pasted text', preview: 'a pasted note' }]);

  await page.push('app:state', { state: 'processing', editing: false });
  assert.equal((await paste(win.document.body, 'while it thinks')).defaultPrevented, false);
  assert.equal(attachmentSets().length, 2);
});

test('the chat page: the finished wizard sends SETUP_DONE and ensures the summon listener', async () => {
  const host = new FakeHost({
    answers: {
      get_setup_state: COMPLETE_SETUP,
      get_hardware_profile: { ram_bytes: 2 ** 34, free_disk_bytes: 1e11, cpu_cores: 8, arch: 'x86_64', os: 'linux', gpu: { kind: 'none' } },
      list_models: [],
    },
  });
  const page = await open(ChatPage, 'chat', host);
  await page.push('app:state', { state: 'setup', editing: false });
  await host.until(() => page.byText('Start using Zuvo'));
  await settle();
  assert.equal(host.calls('summon_listener_ensure').length, 0);
  await page.click(page.byText('Start using Zuvo'));
  await host.until(() => sentTypes(host).includes('SETUP_DONE'));
  await host.waitForCall('summon_listener_ensure');
  assert.equal(host.calls('plugin:autostart|enable').length, 1, 'start at login as ticked, before the finish');
  await page.close();
});

test('the chat page: a wizard hidden during its download is the same wizard when setup is summoned again', async () => {
  const steps = { welcome: 'done', ollama: 'done', llm: 'done', stt: 'pending', microphone: 'pending', summon: 'pending' };
  const host = new FakeHost({
    answers: {
      get_setup_state: { version: 1, consent: true, repair: false, steps },
      get_hardware_profile: { ram_bytes: 2 ** 34, free_disk_bytes: 1e11, cpu_cores: 8, arch: 'x86_64', os: 'linux', gpu: { kind: 'none' } },
      list_models: [],
      download_model: held(),
    },
  });
  const page = await open(ChatPage, 'chat', host);
  await page.push('app:state', { state: 'setup', editing: false });
  await host.waitForCall('download_model');
  await page.push('download:progress', { id: TIER.stt_stream_model_id, received: 50, total: 100 });
  const progressLine = () => page.q('.zuvo-setup-progress-line')?.textContent ?? '';
  assert.ok(progressLine().startsWith('Live speech model · 50%'), progressLine());
  // Esc hides the window (the session is minimized), a summon brings setup back.
  await page.push('app:state', { state: 'minimized', editing: false });
  assert.equal(page.q('.setup-area').hidden, true);
  await page.push('app:state', { state: 'setup', editing: false });
  assert.equal(page.q('.setup-area').hidden, false);
  assert.ok(progressLine().startsWith('Live speech model · 50%'), 'the step still runs with its progress');
  assert.ok(page.byText('Cancel'));
  assert.equal(page.q('.zuvo-setup-failure'), null);
  assert.equal(host.calls('get_setup_state').length, 1, 'nothing was loaded again');
  assert.equal(host.calls('download_model').length, 1, 'nor asked again');
  await host.release('download_model');
  await host.until(() => host.calls('download_model').length === 2);
  // Once setup is over the wizard goes with it.
  await page.push('app:state', { state: 'idle', editing: false });
  assert.equal(page.q('.setup-area'), null);
  await page.close();
});

test('the mascot page answers a catch-up it missed: once listening, it announces the session as it is', async () => {
  const host = new FakeHost();
  // The chat page came up first: its catch-up went out while nobody listened.
  host.push('app:event', { type: 'SYNC' });
  const page = await open(MascotPage, 'mascot', host);
  await host.waitForCall('take_launch_summon');
  await settle();
  const sent = (event) => host.events.filter((e) => e.from === 'mascot' && e.event === event).map((e) => e.payload);
  assert.deepEqual(sent('app:state'), [{ state: 'minimized', editing: false }]);
  assert.deepEqual(sent('app:transcript'), [{ segments: [], partial: '' }]);
  assert.deepEqual([sent('app:result'), sent('app:error')], [[null], [null]], 'no result yet, so the first prompt celebrates');
  await page.close();
  host.assertClean();
});

test('the mascot page: the tray toggles the chat and opens About; an audio error ends the recording with its text', async () => {
  const page = await open(MascotPage, 'mascot');
  const { host } = page;
  await host.waitForCall('summon_listener_ensure');
  const state = () => host.eventsNamed('app:state').at(-1).payload.state;
  await page.push('tray:toggle', null);
  assert.equal(state(), 'idle');
  assert.equal(host.calls('show_chat').length, 1);
  await page.push('tray:toggle', null);
  assert.equal(state(), 'minimized');
  assert.equal(host.calls('hide_chat').length, 1);

  await page.push('tray:about', null);
  assert.equal(state(), 'idle');
  assert.deepEqual(host.eventsNamed('app:view').map((e) => e.payload), [{ view: 'about' }]);

  // The chat page's Y, as it reaches the mascot page.
  host.push('app:event', { type: 'KEY_Y' });
  await host.waitForCall('audio_start');
  await host.until(() => state() === 'recording');
  await page.push('audio:error', { kind: 'device-lost', message: 'The microphone went away.' });
  await host.until(() => state() === 'idle');
  await host.until(() => host.eventsNamed('app:notice').some((e) => e.payload?.message === 'The microphone went away.'));
  assert.equal(page.q('main').dataset.look, 'idle');
  await page.close();
});
