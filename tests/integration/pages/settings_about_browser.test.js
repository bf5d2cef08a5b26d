// The settings view, the shortcut recorder, the update panel and the about view in chromium over the
// fake host, reached through the chat page's header, with real key presses; each look is saved.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost, held, fail, DEFAULT_SETTINGS } from '../../fakes/fake_host.js';
import { startPages, screenshot, outOfView } from '../../fakes/pages_browser.js';

const HOSTILE = '<img src=x onerror="window.__ran=1">';
const OPTIONS = [
  { id: 'llm-qwen3-1-7b', tag: 'qwen3:1.7b', size_bytes: 1_359_000_000, recommended: false, fits: true, warning: null, tested: true },
  { id: 'llm-qwen3-4b-instruct-2507', tag: 'qwen3:4b-instruct-2507-q4_K_M', size_bytes: 2_497_293_316, recommended: true, fits: true, warning: null, tested: true },
  { id: 'llm-gemma4-e4b', tag: 'gemma4:e4b', size_bytes: 9_600_000_000, recommended: false, fits: false, warning: 'This model needs more memory than this computer has.', tested: false },
];
const AVAILABLE = {
  status: 'available', current: '0.1.1', latest: '0.2.0', installable: true, reason: null, size_bytes: 123_456_789,
  page_url: 'https://github.com/rudozediziviz/zuvo/releases/tag/v0.2.0',
  notes: '## What is new\n- Faster prompts\n- A calmer mascot\n- Fixes for the word list',
};

let pages;
before(async () => {
  pages = await startPages();
});
after(async () => {
  await pages?.close();
});

function answers(extra = {}) {
  return {
    audio_list_devices: [{ name: 'Built-in Audio Analog Stereo', is_default: true }, { name: 'USB Headset Mono', is_default: false }],
    llm_options_list: OPTIONS,
    ollama_has: true,
    get_vocabulary: ['Zuvo', 'sherpa-onnx', 'WebKitGTK'],
    set_vocabulary: ({ words }) => words.map((w) => w.trim()).filter((w) => w),
    set_settings: ({ settings }) => settings,
    'plugin:autostart|is_enabled': true,
    ...extra,
  };
}

async function openChat(extra, options = {}) {
  const host = new FakeHost({ answers: answers(extra) });
  const mascot = await pages.open(host, { label: 'mascot', reducedMotion: options.reducedMotion });
  const chat = await pages.open(host, { label: 'chat', reducedMotion: options.reducedMotion });
  await host.waitForEvent('app:event', { where: (p) => p.type === 'SYNC' });
  return { host, mascot, chat };
}

async function openSettings(extra, options) {
  const opened = await openChat(extra, options);
  await opened.chat.getByRole('button', { name: 'Settings', exact: true }).click();
  await opened.chat.waitForSelector('section[aria-label="Settings"] legend');
  return opened;
}

const scrollTo = (page, selector) => page.locator(selector).first().scrollIntoViewIfNeeded();

test('settings: loaded, microphone gone, model not pulled, a word edited, the reset question', async () => {
  const { host, chat } = await openSettings({
    get_settings: { ...DEFAULT_SETTINGS, microphone: { device: 'Desk Microphone' } },
    ollama_has: ({ tag }) => tag !== 'gemma4:e4b',
  });
  await chat.waitForSelector('text=Built-in Audio Analog Stereo (default)', { state: 'attached' });
  await screenshot(chat, 'settings-loaded');
  assert.equal(await chat.getByLabel('Microphone').inputValue(), 'Desk Microphone');
  await chat.getByText('That microphone is not connected, so the system default is used.').waitFor();
  await screenshot(chat, 'settings-microphone-not-connected');

  await chat.getByLabel('Language model').selectOption('llm-gemma4-e4b');
  await chat.getByText('This model is not downloaded yet.').waitFor();
  await scrollTo(chat, 'text=Download it');
  await screenshot(chat, 'settings-model-not-downloaded');

  await chat.getByRole('button', { name: 'Edit sherpa-onnx' }).click();
  await chat.keyboard.type(' runtime');
  assert.equal(await chat.getByRole('textbox', { name: 'Edit sherpa-onnx' }).inputValue(), 'sherpa-onnx runtime');
  await screenshot(chat, 'settings-word-being-edited');
  await chat.keyboard.press('Escape');
  await chat.getByRole('button', { name: 'Edit sherpa-onnx' }).waitFor();
  assert.equal(host.calls('set_vocabulary').length, 0, 'Esc ends the edit without saving');
  assert.deepEqual(host.eventsNamed('app:event').filter((e) => ['KEY_ESC', 'EDIT_END'].includes(e.payload?.type)), [], 'and goes no further');
  assert.equal(await chat.locator('section[aria-label="Settings"]').count(), 1, 'the view stays');

  await chat.getByRole('button', { name: 'Reset everything' }).click();
  await scrollTo(chat, '[role=alertdialog]');
  await screenshot(chat, 'settings-reset-question');
  host.assertClean();
});

test('settings under quick clicks: a refused word edit beside the next, typing on after Add, a slider moved during Save', async () => {
  const { host, chat } = await openSettings({ set_vocabulary: held(), set_settings: held() });
  const store = (words) => words.map((w) => w.trim()).filter((w) => w);
  await chat.getByRole('button', { name: 'Edit sherpa-onnx' }).click();
  await chat.keyboard.type(' runtime');
  // The press on the next Edit takes the focus: that saves the first, which the back end refuses.
  await chat.getByRole('button', { name: 'Edit Zuvo' }).click();
  await host.waitForCall('set_vocabulary');
  await chat.keyboard.type(' app');
  host.release('set_vocabulary', fail('The words could not be saved.'));
  await chat.getByText('The words could not be saved.').waitFor();
  assert.equal(await chat.getByRole('textbox', { name: 'Edit sherpa-onnx' }).inputValue(), 'sherpa-onnx runtime');
  assert.equal(await chat.getByRole('textbox', { name: 'Edit Zuvo' }).inputValue(), 'Zuvo app');
  await scrollTo(chat, 'ul[aria-label="My words"]');
  await screenshot(chat, 'settings-word-refused-kept');

  // Enter in the second editor saves it; the refused one is still there to retry.
  await chat.keyboard.press('Enter');
  await host.waitForCall('set_vocabulary', { count: 2 });
  host.release('set_vocabulary', store(host.calls('set_vocabulary')[1].args.words));
  await chat.getByRole('textbox', { name: 'Edit Zuvo' }).waitFor({ state: 'detached' });
  assert.equal(await chat.getByRole('textbox', { name: 'Edit sherpa-onnx' }).inputValue(), 'sherpa-onnx runtime');

  const field = chat.getByLabel('New word');
  await field.click();
  await chat.keyboard.type('Kubernetes');
  await chat.keyboard.press('Enter');
  await chat.keyboard.type('Docker');
  await host.waitForCall('set_vocabulary', { count: 3 });
  host.release('set_vocabulary', store(host.calls('set_vocabulary')[2].args.words));
  await chat.locator('.zuvo-word', { hasText: 'Kubernetes' }).waitFor();
  assert.equal(await field.inputValue(), 'Docker');
  await screenshot(chat, 'settings-words-typed-on');

  const slider = chat.getByLabel('Hold time in milliseconds');
  await slider.focus();
  await chat.keyboard.press('ArrowRight');
  await chat.getByRole('button', { name: 'Save' }).click();
  await host.waitForCall('set_settings');
  await slider.focus();
  await chat.keyboard.press('ArrowRight');
  await chat.getByText('Hold time: 500 ms').waitFor();
  await screenshot(chat, 'settings-held-save');
  host.release('set_settings', host.calls('set_settings')[0].args.settings);
  await host.calls('set_settings')[0].done;
  await chat.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await chat.getByText('Hold time: 500 ms').count(), 1, 'the value moved during the save stays');
  assert.equal(await chat.getByText('Saved.').count(), 0);
  host.assertClean();
});

test('typing on in a word editor after Enter: the editor stays open on the stored word with the text, keys and all', async () => {
  const { host, chat } = await openSettings({ set_vocabulary: held() });
  await chat.getByRole('button', { name: 'Edit Zuvo' }).click();
  await chat.keyboard.type(' app');
  await chat.keyboard.press('Enter');
  await host.waitForCall('set_vocabulary');
  await chat.keyboard.type('s');
  host.release('set_vocabulary', host.calls('set_vocabulary')[0].args.words);
  const editor = chat.getByRole('textbox', { name: 'Edit Zuvo app' });
  await editor.waitFor();
  assert.equal(await editor.inputValue(), 'Zuvo apps');
  await chat.keyboard.type('!');
  assert.equal(await editor.inputValue(), 'Zuvo apps!', 'the keys go on landing in it');
  await chat.keyboard.press('Enter');
  await host.waitForCall('set_vocabulary', { count: 2 });
  assert.deepEqual(host.calls('set_vocabulary')[1].args.words, ['Zuvo apps!', 'sherpa-onnx', 'WebKitGTK']);
  host.release('set_vocabulary', host.calls('set_vocabulary')[1].args.words);
  await chat.locator('.zuvo-word', { hasText: 'Zuvo apps!' }).waitFor();
  host.assertClean();
});

test('with real keys: an edit into another word is refused with its line and kept, and Esc during a slow save ends the edit', async () => {
  // The back end's normaliser as far as these words go: trimmed, and of two words in one letter case
  // the first is kept.
  const keep = (words) =>
    words.map((w) => w.trim()).filter((w, i, all) => w && all.findIndex((o) => o.toLowerCase() === w.toLowerCase()) === i);
  let stored = ['Zuvo', 'Ollama', 'Kubernetes'];
  const { host, chat } = await openSettings({ get_vocabulary: stored, set_vocabulary: ({ words }) => (stored = keep(words)) });
  const shown = () => chat.locator('.zuvo-word').allTextContents();
  const editInto = async (word, text) => {
    await chat.getByRole('button', { name: `Edit ${word}` }).click();
    await chat.keyboard.press('Control+A');
    await chat.keyboard.type(text);
    await chat.keyboard.press('Enter');
  };
  const focused = (locator) => locator.evaluate((el) => el === document.activeElement);

  await editInto('Ollama', 'zuvo');
  await chat.getByText('zuvo is already in the list as Zuvo.').waitFor();
  let editor = chat.getByRole('textbox', { name: 'Edit Ollama' });
  assert.equal(await editor.inputValue(), 'zuvo', 'the editor stays open with its text');
  assert.equal(await focused(editor), true, 'and keeps the keys');
  assert.deepEqual(stored, ['Zuvo', 'Ollama', 'Kubernetes']);
  assert.equal(host.calls('set_vocabulary').length, 0, 'nothing went out');
  await scrollTo(chat, 'ul[aria-label="My words"]');
  await screenshot(chat, 'settings-word-edit-into-another-refused');
  await chat.keyboard.press('Escape');
  await chat.getByRole('button', { name: 'Edit Ollama' }).waitFor();
  assert.deepEqual(await shown(), ['Zuvo', 'Ollama', 'Kubernetes']);

  await editInto('Zuvo', 'KUBERNETES');
  await chat.getByText('KUBERNETES is already in the list as Kubernetes.').waitFor();
  editor = chat.getByRole('textbox', { name: 'Edit Zuvo' });
  assert.equal(await editor.inputValue(), 'KUBERNETES');
  assert.deepEqual(stored, ['Zuvo', 'Ollama', 'Kubernetes']);
  // The user changes the text and saves again.
  await chat.keyboard.press('Control+A');
  await chat.keyboard.type('Zuvo app');
  await chat.keyboard.press('Enter');
  await editor.waitFor({ state: 'detached' });
  assert.deepEqual(stored, ['Zuvo app', 'Ollama', 'Kubernetes']);
  assert.deepEqual(await shown(), ['Zuvo app', 'Ollama', 'Kubernetes']);

  // Esc while the save is out: the editor closes at once, the save goes on, the "s" typed after
  // Enter is not saved by anything that comes later.
  host.answer('set_vocabulary', held());
  await chat.getByRole('button', { name: 'Edit Ollama' }).click();
  await chat.keyboard.press('End');
  await chat.keyboard.type(' server');
  await chat.keyboard.press('Enter');
  await host.waitForCall('set_vocabulary', { count: 2 });
  await chat.keyboard.type('s');
  await chat.keyboard.press('Escape');
  await chat.getByRole('textbox', { name: /^Edit Ollama/ }).waitFor({ state: 'detached' });
  host.release('set_vocabulary', ({ words }) => (stored = keep(words)));
  await chat.locator('.zuvo-word', { hasText: 'Ollama server' }).waitFor();
  assert.deepEqual(stored, ['Zuvo app', 'Ollama server', 'Kubernetes']);
  assert.equal(await chat.getByRole('textbox', { name: /^Edit / }).count(), 0, 'no editor reopens');
  await chat.getByRole('button', { name: 'Edit Kubernetes' }).click();
  await chat.keyboard.press('Escape');
  await chat.getByRole('button', { name: 'Edit Kubernetes' }).waitFor();
  assert.equal(host.calls('set_vocabulary').length, 2, 'going on to another word saves nothing');
  assert.deepEqual(stored, ['Zuvo app', 'Ollama server', 'Kubernetes']);
  assert.deepEqual(await shown(), ['Zuvo app', 'Ollama server', 'Kubernetes']);
  await scrollTo(chat, 'ul[aria-label="My words"]');
  await screenshot(chat, 'settings-words-after-esc-during-save');
  host.assertClean();
});

test('a click after a refusal lands: the layout stays still between press and release and as the line comes back, and nothing ends under the footer', async () => {
  const REFUSED = 'The words could not be saved: the file vocabulary.json is not writable for Zuvo.';
  const AGAIN = 'The words could not be saved.';
  const { host, chat } = await openSettings({ set_vocabulary: fail(REFUSED) });
  await chat.getByRole('button', { name: 'Edit Zuvo' }).click();
  await chat.keyboard.press('Enter');
  await chat.getByText(REFUSED).waitFor();
  // The retry that the press makes is refused only after the release, with a shorter text: the
  // line empties after the click and comes back while the confirmation is shown.
  host.answerOnce('set_vocabulary', held());
  const reset = chat.getByRole('button', { name: 'Reset everything' });
  await chat.locator('section[aria-label="Settings"]').evaluate((view) => view.scrollTo(0, view.scrollHeight));
  assert.equal(await outOfView(reset), null, 'the button is in view before the click');
  const box = await reset.boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  const under = () => chat.evaluate(([px, py]) => document.elementFromPoint(px, py)?.textContent ?? null, [x, y]);
  await chat.mouse.move(x, y);
  // The press takes the focus from the editor, which saves it again; the button is held as long
  // as a person's click lasts.
  await chat.mouse.down();
  await host.waitForCall('set_vocabulary', { count: 2 });
  await chat.waitForTimeout(120);
  assert.equal(await under(), 'Reset everything', 'the button is under the pointer at the release');
  await chat.mouse.up();
  await chat.getByRole('alertdialog', { name: 'Confirm reset' }).waitFor();
  const frames = () => chat.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await frames();
  const confirm = chat.getByRole('button', { name: 'Yes, reset everything' });
  const seen = await confirm.boundingBox();
  // The retry's refusal fits on one line, whose place the empty line kept: nothing moves.
  await host.release('set_vocabulary', fail(AGAIN));
  await chat.getByText(AGAIN).waitFor();
  await frames();
  assert.deepEqual(await confirm.boundingBox(), seen, 'the confirmation stays where it was as the line comes back');
  await confirm.scrollIntoViewIfNeeded();
  assert.equal(await outOfView(confirm), null, 'the confirmation is not under the footer');
  await chat.getByRole('button', { name: 'Cancel' }).click();
  await chat.locator('section[aria-label="Settings"]').evaluate((view) => view.scrollTo(0, view.scrollHeight));
  assert.equal(await outOfView(reset), null, 'the button is not under the footer');
  await screenshot(chat, 'settings-refusal-click-landed');
  host.assertClean();
});

test('an error line that grows while the view is at its end leaves the end above the footer', async () => {
  const REFUSED =
    'The save dialog could not be opened: the desktop portal did not answer, nor did the file chooser that stands in for it, nor the one after that.';
  const { host, chat } = await openSettings({ 'plugin:dialog|save': fail(REFUSED) });
  await chat.locator('section[aria-label="Settings"]').evaluate((view) => view.scrollTo(0, view.scrollHeight));
  assert.equal(await outOfView(chat.getByRole('button', { name: 'Export…' })), null, 'Export… is seen at the end');
  await chat.getByRole('button', { name: 'Export…' }).click();
  await chat.getByText(REFUSED).waitFor();
  assert.ok((await chat.getByText(REFUSED).boundingBox()).height > 40, 'the error takes three lines');
  assert.equal(await outOfView(chat.getByRole('button', { name: 'Reset everything' })), null);
  await screenshot(chat, 'settings-long-error-at-the-end');
  host.assertClean();
});

test('the hold-time tester with a real key held, using the unsaved value', async () => {
  const { host, chat } = await openSettings();
  const slider = chat.getByLabel('Hold time in milliseconds');
  await slider.focus();
  for (let i = 0; i < 4; i++) await chat.keyboard.press('ArrowRight');
  await chat.getByText('Hold time: 600 ms').waitFor();
  await chat.getByRole('button', { name: 'Test the hold time' }).click();
  await chat.getByText('Press and hold Y for 600 ms or longer, then let go.').waitFor();
  await chat.keyboard.down('y');
  await chat.waitForTimeout(700);
  await chat.keyboard.up('y');
  const verdict = await chat.getByText(/^Held for \d+ ms: that summons Zuvo\.$/).innerText();
  assert.ok(Number(verdict.match(/\d+/)[0]) >= 600, verdict);
  await chat.keyboard.down('y');
  await chat.keyboard.up('y');
  await chat.getByText(/^Held for \d+ ms: too short, Zuvo would just type the letter\.$/).waitFor();
  await screenshot(chat, 'settings-hold-time-tester');
  assert.equal(host.calls('set_settings').length, 0);
  assert.equal(host.calls('audio_start').length, 0, 'Y starts no recording while settings are open');
});

test('the shortcut recorder with real keys', async () => {
  const { host, chat } = await openSettings({ get_settings: { ...DEFAULT_SETTINGS, summon: { ...DEFAULT_SETTINGS.summon, mode: 'chord' } } });
  const display = chat.getByLabel('Shortcut', { exact: true });
  assert.equal(await display.innerText(), 'Ctrl+Shift+Y');
  await chat.getByRole('button', { name: 'Change' }).click();
  await chat.getByText('Press the keys you want to use, together. Esc cancels.').waitFor();
  await host.waitForCall('summon_capture_start');
  await chat.keyboard.down('Control');
  await chat.keyboard.down('Shift');
  await chat.waitForFunction(() => document.querySelector('[aria-label="Shortcut"]').textContent === 'Ctrl+Shift+…');
  await screenshot(chat, 'settings-recorder-recording');
  await chat.keyboard.up('Shift');
  await chat.waitForFunction(() => document.querySelector('[aria-label="Shortcut"]').textContent === 'Ctrl+…');
  await chat.keyboard.down('Shift');
  await chat.keyboard.press('KeyK');
  await chat.keyboard.up('Shift');
  await chat.keyboard.up('Control');
  await chat.waitForFunction(() => document.querySelector('[aria-label="Shortcut"]').textContent === 'Ctrl+Shift+K');
  assert.equal(host.calls('summon_capture_end').length, 1);

  await chat.getByRole('button', { name: 'Change' }).click();
  await chat.keyboard.press('Shift+KeyJ');
  await chat.getByText('Hold Ctrl, Alt or Super too (Shift alone is not enough).').waitFor();
  await screenshot(chat, 'settings-recorder-refused');
  await chat.keyboard.press('Escape');
  await chat.getByRole('button', { name: 'Change' }).waitFor();
  assert.equal(host.calls('summon_capture_end').length, 2);
  assert.equal(host.eventsNamed('app:event').filter((e) => e.payload?.type === 'KEY_ESC').length, 0, 'Esc stayed in the recorder');

  await chat.getByRole('button', { name: 'Save' }).click();
  await chat.getByText('Saved.').waitFor();
  assert.equal(host.calls('set_settings').at(-1).args.settings.summon.chord, 'CommandOrControl+Shift+K');
  host.assertClean();
});

test('the update panel in each state', async () => {
  const { host, chat } = await openSettings({ check_for_update: { status: 'no-release', current: '0.1.1' }, download_update: held(), install_update: held(), cancel_update_download: null });
  const check = async (name) => {
    await chat.getByRole('button', { name: 'Check for updates' }).click();
    await scrollTo(chat, 'fieldset:has(> legend:text-is("Updates")) > :last-child');
    await chat.getByRole('button', { name: 'Check for updates', disabled: false }).waitFor();
    await screenshot(chat, name);
  };
  await check('updates-no-release');
  host.answer('check_for_update', { status: 'up-to-date', current: '0.1.1', latest: '0.1.1' });
  await check('updates-up-to-date');
  host.answer('check_for_update', { ...AVAILABLE, installable: false, reason: 'This release has no installer for this computer.', notes: HOSTILE });
  await check('updates-not-installable');
  assert.equal(await chat.evaluate(() => window.__ran), undefined);
  host.answer('check_for_update', fail('Zuvo could not reach GitHub. Check your internet connection and try again.'));
  await check('updates-error');
  host.answer('check_for_update', AVAILABLE);
  await check('updates-available');

  await chat.getByRole('button', { name: 'Download and install' }).click();
  await host.waitForCall('download_update');
  await chat.getByText('Downloading the update…').waitFor();
  await scrollTo(chat, '[aria-label="Update download"]');
  await screenshot(chat, 'updates-downloading-unknown-total');
  host.push('update:progress', { received: 45_000_000, total: 123_456_789 }, { to: 'chat' });
  await chat.getByText('Downloading Zuvo 0.2.0 · 36%').waitFor();
  await screenshot(chat, 'updates-downloading');
  host.release('download_update', null);
  await chat.getByRole('button', { name: 'Install now' }).click();
  await chat.getByRole('button', { name: 'Opening the installer…' }).waitFor();
  await screenshot(chat, 'updates-ready-opening');
  host.release('install_update', fail('The downloaded update is no longer there. Please download it again.'));
  await chat.getByText('The downloaded update is no longer there. Please download it again.').waitFor();
  host.assertClean();
});

test('about: a search with new counts, an entry with a text and one without', async () => {
  const { host, chat } = await openChat({});
  await chat.getByRole('button', { name: 'About Zuvo' }).click();
  await chat.waitForSelector('section[aria-label="About Zuvo"] h3');
  await screenshot(chat, 'about-loaded');
  await chat.getByLabel('Search licences').fill('mit');
  const counts = await chat.locator('.zuvo-about-group:not([hidden]) h3').allInnerTexts();
  assert.ok(counts.length > 0 && counts.every((c) => /\(\d+\)$/.test(c)), counts.join());
  const whisper = chat.locator('details', { hasText: 'Whisper base.en' });
  await whisper.locator('summary').click();
  await whisper.locator('pre').waitFor();
  assert.equal(await chat.locator('pre').count(), 1, 'only the open entry has its text in the page');
  await screenshot(chat, 'about-search-open-entry');
  await chat.getByLabel('Search licences').fill('');
  const gemma = chat.locator('details', { hasText: 'Gemma 4 E2B' });
  await gemma.locator('summary').click();
  await gemma.getByText('Full licence text not bundled; see the licence identifier above.').waitFor();
  assert.equal(await gemma.locator('pre').count(), 0);
  await screenshot(chat, 'about-entry-without-text');
  await chat.getByLabel('Search licences').fill('  no such licence ');
  await chat.getByText('No licences match "  no such licence ".').waitFor();
  host.assertClean();
});

test('the recorder glow and the sliding bar stop under reduced motion and with animations off', async () => {
  const motion = (page) =>
    page.evaluate(() => [
      getComputedStyle(document.querySelector('.zuvo-keys')).animationName,
      getComputedStyle(document.querySelector('.zuvo-progress-fill')).animationName,
    ]);
  const looks = [
    ['moving', {}, { animations: true }],
    ['reduced motion', { reducedMotion: 'reduce' }, { animations: true }],
    ['animations off', {}, { animations: false }],
  ];
  for (const [name, options, appearance] of looks) {
    const { chat } = await openSettings(
      {
        get_settings: { ...DEFAULT_SETTINGS, summon: { ...DEFAULT_SETTINGS.summon, mode: 'chord' }, appearance },
        check_for_update: AVAILABLE,
        download_update: held(),
      },
      options,
    );
    await chat.getByRole('button', { name: 'Change' }).click();
    await chat.getByRole('button', { name: 'Check for updates' }).click();
    await chat.getByRole('button', { name: 'Download and install' }).click();
    await chat.getByText('Downloading the update…').waitFor();
    const [glow, slide] = await motion(chat);
    if (name === 'moving') assert.deepEqual([glow === 'none', slide === 'none'], [false, false], name);
    else assert.deepEqual([glow, slide], ['none', 'none'], name);
  }
});

test('settings: Save stays inside the window, at the top of the view, at its end and beside an error', async () => {
  const { host, chat } = await openSettings({ set_settings: fail('The settings could not be saved.') });
  const save = chat.getByRole('button', { name: 'Save', exact: true });
  assert.equal(await outOfView(save), null, 'on opening');
  await scrollTo(chat, 'text=Reset everything');
  await chat.getByRole('button', { name: 'Reset everything' }).click();
  await scrollTo(chat, 'text=Yes, reset everything');
  assert.equal(await outOfView(chat.getByRole('button', { name: 'Yes, reset everything' })), null, 'the end is not left under the footer');
  assert.equal(await outOfView(save), null, 'at the end');
  await save.click();
  await chat.getByRole('alert').filter({ hasText: 'The settings could not be saved.' }).waitFor();
  assert.equal(await outOfView(chat.getByText('The settings could not be saved.')), null, 'the error');
  assert.equal(await outOfView(save), null, 'beside the error');
  await screenshot(chat, 'settings-save-refused-at-the-end');
  host.assertClean();
});
