import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mount, settle } from '../../../tests/support/page_dom.js';
import { ShortcutRecorder } from './shortcut_recorder.js';
import { HoldTimeTester } from './hold_time_tester.js';
import { WordListSection } from './word_list.js';

async function recorder(chord = 'CommandOrControl+Shift+Y') {
  const changes = [];
  const page = await mount(ShortcutRecorder, { chord, onChange: (c) => changes.push(c) }, {
    summon_capture_start: null,
    summon_capture_end: () => {
      throw 'the facility failed';
    },
  });
  const display = () => page.byLabel('Shortcut').textContent;
  const ends = () => page.host.called('summon_capture_end').length;
  return { page, changes, display, ends };
}

test('idle shows the stored chord; Change starts capturing and shows the help', async () => {
  const { page, display, ends } = await recorder();
  assert.equal(display(), 'Ctrl+Shift+Y');
  assert.equal(page.host.called('summon_capture_start').length, 0);
  await page.click('Change');
  assert.equal(page.host.called('summon_capture_start').length, 1);
  assert.equal(display(), '…');
  assert.equal(page.root.querySelector('[role=status]').textContent, 'Press the keys you want to use, together. Esc cancels.');
  assert.ok(page.byText('Cancel'));
  assert.equal(ends(), 0);
});

test('held modifiers show as they go down and up, Super from its own key events', async () => {
  const { page, display, changes } = await recorder();
  await page.click('Change');
  await page.key('keydown', { code: 'ControlLeft', key: 'Control', ctrlKey: true });
  await page.key('keydown', { code: 'ShiftLeft', key: 'Shift', ctrlKey: true, shiftKey: true });
  assert.equal(display(), 'Ctrl+Shift+…');
  await page.key('keyup', { code: 'ShiftLeft', key: 'Shift', ctrlKey: true });
  assert.equal(display(), 'Ctrl+…');
  await page.key('keyup', { code: 'ControlLeft', key: 'Control' });
  await page.key('keydown', { code: 'OSLeft', key: 'Super' });
  await page.key('keydown', { code: 'AltLeft', key: 'Alt', altKey: true });
  assert.equal(display(), 'Super+Alt+…');
  await page.key('keydown', { code: 'Space', key: ' ', altKey: true });
  assert.deepEqual(changes, ['Super+Alt+Space']);
});

test('refused presses keep recording with their message; repeats are ignored', async () => {
  const { page, changes, ends } = await recorder();
  await page.click('Change');
  const status = () => page.root.querySelector('[role=status]').textContent;
  await page.key('keydown', { code: 'KeyK', key: 'K', shiftKey: true });
  assert.equal(status(), 'Hold Ctrl, Alt or Super too (Shift alone is not enough).');
  await page.key('keydown', { code: 'KeyK', key: 'k' });
  assert.equal(status(), 'Hold Ctrl, Alt or Super too (Shift alone is not enough).');
  await page.key('keydown', { code: 'IntlBackslash', key: '<', ctrlKey: true });
  assert.equal(status(), 'That key cannot be used for a shortcut. Try a letter or a number.');
  await page.key('keydown', { code: 'Escape', key: 'Escape', ctrlKey: true });
  assert.equal(status(), 'That key cannot be used for a shortcut. Try a letter or a number.');
  await page.key('keydown', { code: 'ControlLeft', key: 'Control', ctrlKey: true });
  assert.equal(status(), 'Press the keys you want to use, together. Esc cancels.', 'a modifier clears the message');
  await page.key('keydown', { code: 'KeyK', key: 'k', ctrlKey: true, repeat: true });
  assert.deepEqual(changes, []);
  assert.equal(ends(), 0);
  await page.key('keydown', { code: 'KeyK', key: 'k', ctrlKey: true });
  assert.deepEqual(changes, ['CommandOrControl+K']);
  assert.equal(ends(), 1);
});

test('every way recording ends gives back the chord exactly once', async () => {
  const ways = {
    Cancel: (page) => page.click('Cancel'),
    Esc: (page) => page.key('keydown', { code: 'Escape', key: 'Escape' }),
    'a chord': (page) => page.key('keydown', { code: 'KeyK', key: 'K', ctrlKey: true, shiftKey: true }),
    'focus loss': (page) => page.fire(page.win, 'blur'),
    'the view closing': (page) => page.unmount(),
  };
  for (const [way, end] of Object.entries(ways)) {
    const { page, ends, changes } = await recorder();
    await page.click('Change');
    await end(page);
    await settle();
    assert.equal(ends(), 1, way);
    assert.deepEqual(changes, way === 'a chord' ? ['CommandOrControl+Shift+K'] : [], way);
    if (way !== 'the view closing') {
      assert.ok(page.byText('Change'), way);
      assert.equal(page.root.querySelector('[role=status]'), null, `${way}: help and message go`);
    }
    await page.key('keydown', { code: 'KeyJ', key: 'j', ctrlKey: true });
    assert.equal(ends(), 1, `${way}: nothing listens any more`);
  }
});

test('keys are stopped before any other listener of the page while recording', async () => {
  const { page } = await recorder();
  const reached = [];
  page.win.addEventListener('keydown', (e) => reached.push(e.code));
  page.doc.addEventListener('keydown', (e) => reached.push(e.code), true);
  await page.click('Change');
  const y = await page.key('keydown', { code: 'KeyY', key: 'y' }, page.doc.body);
  const esc = await page.key('keydown', { code: 'Escape', key: 'Escape' }, page.doc.body);
  assert.ok(y.defaultPrevented && esc.defaultPrevented);
  assert.deepEqual(reached, []);
  await page.key('keydown', { code: 'KeyY', key: 'y' }, page.doc.body);
  assert.deepEqual(reached, ['KeyY', 'KeyY'], 'idle again, keys pass');
});

test('keys right after a click reach the recorder, the hold-time tester and the word editor, before the next frame', async () => {
  const { page, display } = await recorder();
  await page.clickBeforeNextFrame('Change');
  assert.equal(page.root.querySelector('[role=status]').textContent, 'Press the keys you want to use, together. Esc cancels.');
  await page.key('keydown', { code: 'ControlLeft', key: 'Control', ctrlKey: true });
  assert.equal(display(), 'Ctrl+…');

  const tester = await mount(HoldTimeTester, { thresholdMs: 400 });
  await tester.clickBeforeNextFrame('Test the hold time');
  assert.equal(tester.root.querySelector('[role=status]').textContent, 'Press and hold Y for 400 ms or longer, then let go.');
  assert.ok((await tester.key('keydown', { code: 'KeyY', key: 'y' })).defaultPrevented);

  const words = await mount(WordListSection, { reloadKey: 0, onError: () => {} }, { get_vocabulary: ['Zuvo'] });
  await words.clickBeforeNextFrame('Edit');
  assert.equal(words.doc.activeElement, words.root.querySelector('input[aria-label="Edit Zuvo"]'));
});
