import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mount, settle } from '../../../tests/support/page_dom.js';
import { SettingsView, modelSize } from './settings_view.js';
import { held } from '../../../tests/fakes/fake_host.js';
import { eventually } from '../../../tests/fakes/eventually.js';

const HOSTILE = '<img src=x onerror="globalThis.__ran=1">';

const stored = () => ({
  summon: { mode: 'longpress-y', threshold_ms: 400, chord: 'CommandOrControl+Shift+Y' },
  finalPass: { enabled: true, timeout_seconds: 77 },
  microphone: { device: null },
  llm: { model_id: null },
  appearance: { animations: true },
});
const DEFAULTS = { ...stored(), finalPass: { enabled: true, timeout_seconds: 20 } };

const OPTIONS = [
  { id: 'small', tag: 'qwen3:1.7b', size_bytes: 2_497_293_316, recommended: true, fits: true, warning: null, tested: true },
  { id: 'big', tag: 'qwen3:14b', size_bytes: 9_276_198_565, recommended: false, fits: false, warning: 'It may be slow.', tested: false },
];

// A back end that keeps settings, words and start at login like the real one.
function backEnd(overrides = {}) {
  const state = { settings: stored(), words: ['Zuvo'], autostart: true, pulled: new Set(['qwen3:1.7b']) };
  const table = {
    get_settings: () => state.settings,
    set_settings: ({ settings }) => {
      if (settings.summon.chord === 'Nope') throw "Couldn't recognize \"Nope\" as a valid key for hotkey";
      state.settings = settings;
      return settings;
    },
    audio_list_devices: [
      { name: 'Built-in Microphone', is_default: true },
      { name: 'USB Headset', is_default: false },
    ],
    llm_options_list: OPTIONS,
    ollama_has: ({ tag }) => state.pulled.has(tag),
    'plugin:autostart|is_enabled': () => state.autostart,
    'plugin:autostart|enable': () => void (state.autostart = true),
    'plugin:autostart|disable': () => void (state.autostart = false),
    'plugin:app|version': '0.1.1',
    get_vocabulary: () => state.words,
    set_vocabulary: ({ words }) => (state.words = words.map((w) => w.trim()).filter((w) => w)),
    reset_everything: () => {
      state.settings = DEFAULTS;
      state.words = [];
      return DEFAULTS;
    },
    'plugin:dialog|open': null,
    'plugin:dialog|save': null,
    summon_capture_start: null,
    summon_capture_end: null,
    ...overrides,
  };
  return { state, table };
}

async function open(overrides, props = {}) {
  const { state, table } = backEnd(overrides);
  const reruns = [];
  const page = await mount(SettingsView, { onBack() {}, onOpenAbout() {}, onRerunSetup: (r) => reruns.push(r), ...props }, table);
  const select = (label) => page.byLabel(label);
  const optionTexts = (label) => [...select(label).options].map((o) => o.textContent);
  const checkbox = (label) =>
    [...page.root.querySelectorAll('label')].find((l) => l.textContent === label)?.querySelector('input') || null;
  return { page, state, reruns, select, optionTexts, checkbox };
}

test('the loaded form shows every group and the sizes of the models', async () => {
  const { page, optionTexts, checkbox } = await open();
  assert.equal(page.root.querySelector('section').getAttribute('aria-label'), 'Settings');
  for (const legend of ['Summon Zuvo with', 'Microphone', 'Language model', 'General', 'My words', 'Setup and about', 'Updates', 'Reset']) {
    assert.ok([...page.root.querySelectorAll('legend')].some((l) => l.textContent === legend), legend);
  }
  assert.deepEqual(optionTexts('Microphone'), ['System default', 'Built-in Microphone (default)', 'USB Headset']);
  assert.deepEqual(optionTexts('Language model'), [
    'Automatic (best for this computer)',
    'qwen3:1.7b · 2.3 GB · recommended',
    'qwen3:14b · 8.6 GB · may not fit',
  ]);
  assert.equal(modelSize(2_497_293_316), '2.3 GB');
  assert.equal(checkbox('Start Zuvo when I log in').checked, true);
  assert.equal(checkbox('Animate the mascot').checked, true);
  assert.ok(page.text().includes('You have Zuvo 0.1.1.'));
});

test('the hold-time slider spans 250 to 900 and the tester uses the unsaved value', async (t) => {
  const { page, state } = await open();
  const slider = page.byLabel('Hold time in milliseconds');
  assert.deepEqual([slider.min, slider.max, slider.step], ['250', '900', '50']);
  await page.type(slider, '600');
  assert.ok(page.text().includes('Hold time: 600 ms'));
  await page.click('Test the hold time');
  assert.ok(page.text().includes('Press and hold Y for 600 ms or longer, then let go.'));
  let now = 1000;
  t.mock.method(performance, 'now', () => now);
  const down = await page.key('keydown', { key: 'y', code: 'KeyY' });
  assert.ok(down.defaultPrevented);
  now += 300;
  await page.key('keydown', { key: 'y', code: 'KeyY', repeat: true });
  now += 350.4;
  await page.key('keyup', { key: 'y', code: 'KeyY' });
  assert.ok(page.text().includes('Held for 650 ms: that summons Zuvo.'));
  await page.key('keydown', { key: 'Y', code: 'KeyY', shiftKey: true });
  now += 599;
  await page.key('keyup', { key: 'Y', code: 'KeyY' });
  assert.ok(page.text().includes('Held for 599 ms: too short, Zuvo would just type the letter.'));
  // Control or Super with Y is not a hold.
  await page.key('keydown', { key: 'Super', code: 'OSLeft' });
  const withSuper = await page.key('keydown', { key: 'y', code: 'KeyY' });
  assert.equal(withSuper.defaultPrevented, false);
  await page.key('keyup', { key: 'Super', code: 'OSLeft' });
  const withCtrl = await page.key('keydown', { key: 'y', code: 'KeyY', ctrlKey: true });
  assert.equal(withCtrl.defaultPrevented, false);
  await page.click('Stop testing');
  const after = await page.key('keydown', { key: 'y', code: 'KeyY' });
  assert.equal(after.defaultPrevented, false, 'stopping removes the listeners');
  assert.equal(state.settings.summon.threshold_ms, 400, 'nothing is stored before Save');
});

test('Save sends the whole record, members the view does not show included', async () => {
  const { page, state, checkbox } = await open();
  await page.click(checkbox('Polish the transcript after recording (more accurate, a few seconds slower)'));
  assert.equal(state.settings.finalPass.enabled, true);
  await page.click('Save');
  assert.deepEqual(page.host.called('set_settings').at(-1).settings.finalPass, { enabled: false, timeout_seconds: 77 });
  assert.ok(page.root.querySelector('[role=status]').textContent === 'Saved.');
  await page.type(page.byLabel('Hold time in milliseconds'), '450');
  assert.ok(!page.text().includes('Saved.'), 'an edit clears "Saved."');
});

test('a refused save shows the back end text and keeps the edits', async () => {
  const { page, state } = await open({ get_settings: () => ({ ...stored(), summon: { mode: 'chord', threshold_ms: 400, chord: 'Nope' } }) });
  assert.equal(page.byLabel('Shortcut').textContent, 'Nope');
  await page.click('Save');
  assert.equal(page.root.querySelector('[role=alert]').textContent, 'Couldn\'t recognize "Nope" as a valid key for hotkey');
  assert.equal(page.byLabel('Shortcut').textContent, 'Nope');
  assert.equal(state.settings.summon.mode, 'longpress-y');
});

// The chord taken by another program: the line names it by its keys, never the back end's stored
// form or X's key names.
test('a save refused for a chord that another program holds says so in plain words', async () => {
  const { page, state } = await open({
    get_settings: () => ({ ...stored(), summon: { mode: 'chord', threshold_ms: 400, chord: 'CommandOrControl+Alt+J' } }),
    set_settings: () => {
      throw { kind: 'chord-taken', message: "could not register 'CommandOrControl+Alt+J': Control+Alt+KeyJ is already taken by another program (BadAccess)" };
    },
  });
  await page.click('Save');
  assert.equal(
    page.root.querySelector('[role=alert]').textContent,
    'Ctrl+Alt+J does not work here: another program holds it. Choose another shortcut and press Save.',
  );
  assert.equal(page.byLabel('Shortcut').textContent, 'Ctrl+Alt+J');
  assert.equal(state.settings.summon.mode, 'longpress-y');
});

test('a failed second save withdraws "Saved." and shows only the error', async () => {
  let calls = 0;
  const { page } = await open({
    set_settings: ({ settings }) => {
      if (++calls > 1) throw 'The settings could not be saved.';
      return settings;
    },
  });
  await page.click('Save');
  assert.equal(page.root.querySelector('[role=status]').textContent, 'Saved.');
  await page.click('Save');
  assert.equal(page.root.querySelector('[role=alert]').textContent, 'The settings could not be saved.');
  assert.ok(!page.text().includes('Saved.'));
});

test('a taken save clears the refusal of the save before it, whichever answer comes first', async () => {
  for (const refusalFirst of [true, false]) {
    const answers = [];
    const { page, state } = await open({
      set_settings: ({ settings }) =>
        new Promise((resolve, reject) =>
          answers.push({ take: () => resolve((state.settings = settings)), refuse: () => reject('The settings could not be saved.') }),
        ),
    });
    await page.click('Save');
    await page.type(page.byLabel('Hold time in milliseconds'), '600');
    await page.click('Save');
    const [first, second] = answers;
    if (refusalFirst) {
      first.refuse();
      await settle();
      assert.equal(page.root.querySelector('[role=alert]')?.textContent, 'The settings could not be saved.');
      second.take();
    } else {
      second.take();
      await settle();
      first.refuse();
    }
    await settle();
    assert.equal(page.root.querySelector('[role=alert]'), null, `refusal ${refusalFirst ? 'first' : 'last'}: no error beside "Saved."`);
    assert.equal(page.root.querySelector('[role=status]')?.textContent, 'Saved.');
    assert.equal(state.settings.summon.threshold_ms, 600);
    await page.unmount();
  }
});

test('edits made while a save is out stay; the answer updates only the fields left alone', async () => {
  const answers = [];
  const { page, state, checkbox } = await open({
    // The back end answers late, with a value of its own in a field the view does not show.
    set_settings: ({ settings }) =>
      new Promise((resolve) =>
        answers.push(() => resolve((state.settings = { ...settings, finalPass: { ...settings.finalPass, timeout_seconds: 20 } }))),
      ),
  });
  await page.click(checkbox('Polish the transcript after recording (more accurate, a few seconds slower)'));
  await page.click('Save');
  await page.type(page.byLabel('Hold time in milliseconds'), '600');
  await page.click(checkbox('Animate the mascot'));
  answers.shift()();
  await settle();
  assert.ok(page.text().includes('Hold time: 600 ms'), 'the slider moved during the save keeps its value');
  assert.equal(checkbox('Animate the mascot').checked, false);
  assert.equal(checkbox('Polish the transcript after recording (more accurate, a few seconds slower)').checked, false);
  assert.ok(!page.text().includes('Saved.'), 'the edits made meanwhile are not saved yet');
  assert.equal(state.settings.summon.threshold_ms, 400);

  await page.click('Save');
  answers.shift()();
  await settle();
  const sent = page.host.called('set_settings').at(-1).settings;
  assert.deepEqual([sent.summon.threshold_ms, sent.appearance.animations, sent.finalPass], [600, false, { enabled: false, timeout_seconds: 20 }]);
  assert.equal(page.root.querySelector('[role=status]').textContent, 'Saved.');
});

test('an unplugged microphone stays selected, marked and explained', async () => {
  const { page, optionTexts, select } = await open({ get_settings: () => ({ ...stored(), microphone: { device: 'Desk Mic' } }) });
  assert.deepEqual(optionTexts('Microphone'), ['System default', 'Desk Mic (not connected)', 'Built-in Microphone (default)', 'USB Headset']);
  assert.equal(select('Microphone').value, 'Desk Mic');
  assert.ok(page.text().includes('That microphone is not connected, so the system default is used.'));
  await page.change(select('Microphone'), '');
  await page.click('Save');
  assert.equal(page.host.called('set_settings')[0].settings.microphone.device, null, 'the default is stored as null');
});

test('while the view is open, the microphone list follows devices coming and going', async () => {
  const devices = [{ name: 'Built-in Microphone', is_default: true }];
  const { page, optionTexts } = await open(
    { get_settings: () => ({ ...stored(), microphone: { device: 'Desk Mic' } }), audio_list_devices: () => devices.map((d) => ({ ...d })) },
    { devicePollMs: 10 },
  );
  const note = 'That microphone is not connected, so the system default is used.';
  assert.deepEqual(optionTexts('Microphone'), ['System default', 'Desk Mic (not connected)', 'Built-in Microphone (default)']);
  devices.push({ name: 'Desk Mic', is_default: false });
  assert.ok(await eventually(() => !page.text().includes(note)), 'the microphone that came back is listed as connected');
  assert.deepEqual(optionTexts('Microphone'), ['System default', 'Built-in Microphone (default)', 'Desk Mic']);
  devices.pop();
  assert.ok(await eventually(() => page.text().includes(note)), 'the microphone that went is not connected again');
  assert.deepEqual(optionTexts('Microphone'), ['System default', 'Desk Mic (not connected)', 'Built-in Microphone (default)']);
  const asked = page.host.called('audio_list_devices').length;
  page.unmount();
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(page.host.called('audio_list_devices').length, asked, 'a closed view asks no more');
});

test('at its own pace, the view lists a microphone plugged in while it is open within a few seconds', async () => {
  const devices = [{ name: 'Built-in Microphone', is_default: true }];
  const { page, optionTexts } = await open({ audio_list_devices: () => devices.map((d) => ({ ...d })) });
  assert.ok(await eventually(() => optionTexts('Microphone').length === 2), 'the first list');
  // Plugged in right after an answer: the longest wait for the next one.
  devices.push({ name: 'USB Headset', is_default: false });
  assert.ok(await eventually(() => optionTexts('Microphone').includes('USB Headset'), 4000), 'the headset is listed within 4 s');
  page.unmount();
});

test('a model not pulled is noticed on choice; Download it saves first, then re-runs setup', async () => {
  const { page, select, reruns, state } = await open();
  await page.change(select('Language model'), 'big');
  assert.deepEqual(page.host.called('ollama_has'), [{ tag: 'qwen3:14b' }]);
  assert.ok(page.text().includes('This model has not been tested with Zuvo yet.'));
  assert.equal(page.root.querySelector('[role=alert]').textContent, 'It may be slow.');
  assert.ok(page.text().includes('This model is not downloaded yet.'));
  await page.click('Download it');
  assert.equal(state.settings.llm.model_id, 'big', 'the choice is stored before the re-run pulls it');
  assert.deepEqual(reruns, [false]);

  await page.change(select('Language model'), 'small');
  assert.ok(!page.text().includes('This model is not downloaded yet.'));
  assert.ok(!page.text().includes('not been tested'));
});

test('Download it after a refused save shows the error and does not re-run', async () => {
  const { page, select, reruns } = await open({
    set_settings: () => {
      throw { message: 'The settings could not be saved.' };
    },
  });
  await page.change(select('Language model'), 'big');
  await page.click('Download it');
  const alerts = [...page.root.querySelectorAll('[role=alert]')].map((a) => a.textContent);
  assert.deepEqual(alerts, ['It may be slow.', 'The settings could not be saved.']);
  assert.deepEqual(reruns, []);
});

test('an ollama_has answer for a tag no longer chosen is dropped', async () => {
  let release;
  const { page, select } = await open({
    ollama_has: ({ tag }) => (tag === 'qwen3:14b' ? new Promise((r) => (release = () => r(false))) : true),
  });
  await page.change(select('Language model'), 'big');
  await page.change(select('Language model'), 'small');
  release();
  await settle();
  assert.ok(!page.text().includes('This model is not downloaded yet.'));
});

test('reset empties the words, turns start at login off and shows the defaults', async () => {
  const { page, checkbox, state } = await open({ get_settings: () => ({ ...stored(), summon: { mode: 'chord', threshold_ms: 700, chord: 'Alt+K' } }) });
  assert.ok(page.text().includes('Zuvo'));
  await page.click('Reset everything');
  const dialog = page.root.querySelector('[role=alertdialog]');
  assert.equal(dialog.getAttribute('aria-label'), 'Confirm reset');
  assert.ok(dialog.textContent.includes('Reset all settings and delete your words and your token savings history? Downloaded models are kept.'));
  await page.click('Cancel');
  assert.equal(page.root.querySelector('[role=alertdialog]'), null);
  await page.click('Reset everything');
  await page.click('Yes, reset everything');
  assert.equal(state.autostart, false);
  assert.equal(checkbox('Start Zuvo when I log in').checked, false);
  assert.ok(page.text().includes('No words yet.'));
  assert.ok(page.text().includes('Hold time: 400 ms'));
  assert.equal(page.host.called('get_vocabulary').length, 2);
});

test('a failed reset shows its text and changes nothing else', async () => {
  const { page, state } = await open({
    reset_everything: () => {
      throw 'Hold-Y needs an X11 session';
    },
  });
  await page.click('Reset everything');
  await page.click('Yes, reset everything');
  assert.equal(page.root.querySelector('[role=alert]').textContent, 'Hold-Y needs an X11 session');
  assert.equal(state.autostart, true);
  assert.equal(page.host.called('plugin:autostart|disable').length, 0);
});

test('leaving the view before the reset answers still turns start at login off', async () => {
  const { page, state } = await open({ reset_everything: held() });
  await page.click('Reset everything');
  await page.click('Yes, reset everything');
  await page.unmount();
  page.host.fake.release('reset_everything', DEFAULTS);
  await settle();
  assert.equal(state.autostart, false);
  assert.equal(page.host.called('plugin:autostart|disable').length, 1);
});

test('a failed settings load shows only its text', async () => {
  for (const [error, shown] of [
    ['The settings could not be read.', 'The settings could not be read.'],
    [{ message: 'No settings.' }, 'No settings.'],
    [42, 'Something went wrong.'],
  ]) {
    const { page } = await open({
      get_settings: () => {
        throw error;
      },
    });
    assert.equal(page.root.textContent, shown);
    assert.equal(page.root.querySelector('button'), null);
  }
});

test('failed side loads hide their parts without a message', async () => {
  const fail = () => {
    throw 'no';
  };
  const { page, optionTexts, checkbox } = await open({
    audio_list_devices: fail,
    llm_options_list: fail,
    'plugin:autostart|is_enabled': fail,
    'plugin:app|version': fail,
    get_vocabulary: fail,
  });
  assert.deepEqual(optionTexts('Microphone'), ['System default']);
  assert.deepEqual(optionTexts('Language model'), ['Automatic (best for this computer)']);
  assert.equal(checkbox('Start Zuvo when I log in'), null);
  assert.ok(!page.text().includes('You have Zuvo'));
  assert.ok(page.text().includes('No words yet.'));
  assert.equal(page.root.querySelector('[role=alert]'), null);
});

test('start at login acts at once and is read again', async () => {
  const { page, checkbox, state } = await open({ 'plugin:autostart|enable': () => {
    throw 'could not write the autostart entry';
  } });
  await page.click(checkbox('Start Zuvo when I log in'));
  assert.equal(state.autostart, false);
  assert.equal(checkbox('Start Zuvo when I log in').checked, false);
  await page.click(checkbox('Start Zuvo when I log in'));
  assert.equal(page.root.querySelector('[role=alert]').textContent, 'could not write the autostart entry');
  assert.equal(checkbox('Start Zuvo when I log in').checked, false);
  assert.equal(page.host.called('set_settings').length, 0);
});

test('the setup buttons call their handlers', async () => {
  const about = [];
  const { page, reruns } = await open({}, { onOpenAbout: () => about.push(1) });
  await page.click('Re-run setup');
  await page.click('Repair models');
  await page.click('About and licences');
  assert.deepEqual(reruns, [false, true]);
  assert.equal(about.length, 1);
  assert.equal(page.byText('Repair models').title, 'Downloads the models again');

  // A setup that cannot start now says why on the error line.
  const refused = await open({}, { onRerunSetup: async () => { throw new Error('Finish or stop the take first'); } });
  await refused.page.click('Repair models');
  assert.equal(refused.page.root.querySelector('.zuvo-error[role=alert]').textContent, 'Finish or stop the take first');
});

test('outside texts are shown as text', async () => {
  globalThis.__ran = 0;
  const { page, select } = await open({
    get_settings: () => ({ ...stored(), microphone: { device: HOSTILE } }),
    audio_list_devices: [{ name: HOSTILE, is_default: false }],
    llm_options_list: [{ ...OPTIONS[1], id: 'x', tag: HOSTILE, warning: HOSTILE }],
    get_vocabulary: [HOSTILE],
  });
  await page.change(select('Language model'), 'x');
  assert.equal(page.root.querySelector('img'), null);
  assert.ok(page.root.querySelector('.zuvo-word').textContent === HOSTILE);
  assert.equal(page.root.querySelector('[role=alert]').textContent, HOSTILE);
  assert.equal(globalThis.__ran, 0);
});
