// Both real pages in chromium over the fake host: the road from summon to copied prompt with real
// keys, the mascot's looks, the first prompt's celebration whichever page starts first, a reload of
// the chat page, the fresh start's wizard, reduced motion, and Settings, the error panel, the notice,
// the drop overlay and the chips as they look.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost, held } from '../../fakes/fake_host.js';
import { startPages, screenshot } from '../../fakes/pages_browser.js';
import { startFakeOllama } from '../../fakes/fake_ollama.js';

const CLEAN = 'Hello world. Hello again.';
const SPOKEN = 'So um, hello world, I just want to say hello again to all of you.';
const ANALYSIS = { task_type: 'other', task: 'Say hello to the world again.', role: null, context: [], constraints: [], output_format: null, missing_info: [] };

// The model server's answers on the road: the cleaned transcript, then the analysis.
const ROAD = [{ content: JSON.stringify({ clean_text: CLEAN }), repeat: true, match: 'Transcript:' }, { content: JSON.stringify(ANALYSIS), repeat: true }];

let pages;
let ollama;
before(async () => {
  pages = await startPages();
  ollama = await startFakeOllama({ script: { chat: ROAD } });
});
after(async () => {
  await pages?.close();
  await ollama?.close();
});

/** Both windows over one host; the mascot page runs the real controller. */
async function openBoth(options = {}) {
  const host = new FakeHost({ answers: options.answers });
  host.routeHttpTo((options.server ?? ollama).url);
  const mascot = await pages.open(host, { label: 'mascot', reducedMotion: options.reducedMotion });
  const chat = await pages.open(host, { label: 'chat', reducedMotion: options.reducedMotion });
  await host.waitForEvent('app:event', { where: (p) => p.type === 'SYNC' });
  return { host, mascot, chat };
}

const bubble = (page) => page.locator('.mascot-bubble').innerText();
const chip = (page) => page.locator('.state-chip').innerText();

/** Y, the phrase SPOKEN as the recording's words, Y again. */
async function record(host, chat) {
  await chat.keyboard.press('y');
  await host.waitForCall('stt_start');
  host.push('stt:final', { id: 0, text: SPOKEN });
  await chat.waitForSelector('.word');
  await chat.keyboard.press('y');
}

/** A recording up to the result's celebration. */
async function recordUntilCelebration(host, chat) {
  await record(host, chat);
  await chat.waitForSelector('.celebration');
}

test('the road in the pages: summon, record, live words, the stages, the prompt, copy with C', async () => {
  const { host, mascot, chat } = await openBoth({ answers: { final_pass_run: held() } });
  await mascot.waitForSelector('[data-look="asleep"]');
  assert.equal(await bubble(mascot), 'Long press on Y to call me back');
  await screenshot(mascot, 'mascot-asleep');

  host.push('hotkey:summon', null, { to: 'mascot' });
  await chat.waitForFunction(() => document.querySelector('.state-chip')?.textContent === 'idle');
  assert.equal(await bubble(mascot), "Press Y when you're ready to record");
  await screenshot(mascot, 'mascot-idle');
  await screenshot(chat, 'chat-idle');

  await chat.keyboard.press('y');
  await chat.waitForFunction(() => document.querySelector('.state-chip')?.textContent === 'recording');
  await host.waitForCall('stt_start');
  host.push('stt:final', { id: 0, text: 'Hello world.' });
  host.push('stt:partial', { text: 'Hello again' });
  await chat.waitForSelector('.partial');
  await mascot.waitForSelector('[data-look="listening"] .mascot-rec-dot');
  await screenshot(mascot, 'mascot-listening');
  await screenshot(chat, 'chat-recording');

  await chat.keyboard.press('y');
  await chat.waitForSelector('.processing');
  await host.waitForCall('final_pass_run');
  host.push('stt:final-progress', { done: 2, total: 5 }, { to: 'mascot' });
  await chat.waitForFunction(() => document.querySelector('.stage-active')?.textContent.includes('Transcribing 2/5…'));
  assert.equal(await bubble(mascot), 'Thinking…');
  await screenshot(mascot, 'mascot-thinking');
  await screenshot(chat, 'chat-processing');
  host.release('final_pass_run', { text: SPOKEN, notice: null });

  await chat.waitForSelector('.result-card');
  await mascot.waitForSelector('[data-look="done"]');
  await chat.waitForFunction(() => document.querySelector('.result-card').textContent.length > 10);
  await chat.waitForSelector('.celebration');
  await screenshot(chat, 'chat-result-celebration');
  await screenshot(mascot, 'mascot-done');
  const result = host.eventsNamed('app:result').at(-1).payload;
  await chat.waitForFunction((p) => document.querySelector('.result-card').textContent === p, result.prompt);

  await chat.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await chat.keyboard.press('c');
  await chat.waitForFunction(() => document.querySelector('.result-actions .btn-filled').textContent === 'Copied');
  assert.equal(await chat.evaluate(() => navigator.clipboard.readText()), result.prompt);
  await chat.waitForSelector('.celebration', { state: 'detached', timeout: 4000 });
  await screenshot(chat, 'chat-result');

  await chat.keyboard.press('Escape');
  await mascot.waitForSelector('[data-look="asleep"]');
  assert.ok(host.calls('hide_chat').length === 1);
  host.assertClean();
});

test('a prompt that failed, then Retry: the result stands under no notice of the old failure', async () => {
  const server = await startFakeOllama({ script: { chat: [{ status: 500, error: 'llama runner process has terminated' }, ...ROAD] } });
  try {
    const { host, mascot, chat } = await openBoth({ server });
    await mascot.waitForSelector('[data-look="asleep"]');
    host.push('hotkey:summon', null, { to: 'mascot' });
    await chat.waitForFunction(() => document.querySelector('.state-chip')?.textContent === 'idle');
    await record(host, chat);
    await chat.waitForSelector('.error-panel');
    assert.equal(await chat.locator('.error-panel > div').first().innerText(), 'Making the prompt failed.');
    await host.waitForEvent('app:notice', { where: (p) => p?.message === 'Making the prompt failed.' });
    assert.equal(await chat.locator('.notice-bar').count(), 0, 'the failure is shown once, in the panel');

    await chat.getByRole('button', { name: 'Retry' }).click();
    await chat.waitForSelector('.result-card');
    await chat.waitForFunction(() => document.querySelector('.state-chip')?.textContent === 'result');
    assert.equal(await chat.locator('.notice-bar').count(), 0, 'no old failure above the result');
    await chat.waitForSelector('.celebration', { state: 'detached', timeout: 4000 });
    await screenshot(chat, 'chat-result-after-retry');
    // A notice of anything else stays.
    host.push('app:notice', { message: 'Nothing heard', action: null }, { to: 'chat' });
    await chat.waitForSelector('.notice-bar');
    host.assertClean();
  } finally {
    await server.close();
  }
});

/** The relative luminance of an sRGB colour [r, g, b] (0 to 255) and the contrast of two colours. */
const luminance = (rgb) => {
  const [r, g, b] = rgb.map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

/**
 * Tabs through the page with real key presses until the focus comes round again; for each control
 * reached: its name, its ring (style, width, colour) and the colour it is drawn on (the first
 * ancestor with a background: the ring lies outside the control).
 */
async function tabAround(page) {
  const reached = [];
  for (let i = 0; i < 150; i++) {
    await page.keyboard.press('Tab');
    const seen = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      if (el.dataset.tabbed) return 'again';
      el.dataset.tabbed = '1';
      const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
      let behind = null;
      for (let p = el.parentElement; p && !behind; p = p.parentElement) {
        const c = rgb(getComputedStyle(p).backgroundColor);
        if (c.length === 3 || c[3] >= 0.5) behind = c.slice(0, 3);
      }
      const s = getComputedStyle(el);
      return {
        name: el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40) || el.getAttribute('type') || el.tagName,
        ring: s.outlineStyle, width: parseFloat(s.outlineWidth), colour: rgb(s.outlineColor).slice(0, 3), behind,
      };
    });
    if (seen === 'again') break;
    if (seen) reached.push(seen);
  }
  return reached;
}

test('every control Tab reaches shows a ring of 3:1 or more on what is behind it; hover draws none', async () => {
  const answers = {
    attachment_from_path: ({ path }) => ({ name: path.split('/').pop(), type_label: 'txt', size_bytes: 12, text: 'Notes.', truncated: false }),
    get_vocabulary: ['Zuvo'],
  };
  const { host, chat } = await openBoth({ answers });
  host.push('hotkey:summon', null, { to: 'mascot' });
  await chat.waitForFunction(() => document.querySelector('.state-chip')?.textContent === 'idle');
  await recordUntilCelebration(host, chat);
  await chat.waitForSelector('.celebration', { state: 'detached', timeout: 4000 });
  host.dragFiles('chat', ['/home/u/notes.txt'], { phases: ['enter', 'drop'] });
  await chat.waitForSelector('.attachment-chip');
  host.push('app:notice', { message: 'Hold-Y needs Accessibility permission.', action: 'fix-permissions' }, { to: 'chat' });
  await chat.waitForSelector('.notice-bar');

  const screens = { chat: await tabAround(chat) };
  await chat.getByRole('button', { name: 'Settings', exact: true }).click();
  // Each view opens with the focus on its header, once it is loaded; Tab goes on from there.
  const headingFocused = (text) =>
    chat.waitForFunction((t) => document.activeElement?.matches('.zuvo-view-header') && document.activeElement.querySelector('h2').textContent === t, text);
  await headingFocused('Settings');
  screens.settings = await tabAround(chat);
  assert.equal(screens.settings[0].name, 'Back to chat');
  await chat.getByRole('button', { name: 'About and licences' }).focus();
  await chat.keyboard.press('Enter');
  await headingFocused('Zuvo');
  screens.about = await tabAround(chat);

  for (const [screen, reached] of Object.entries(screens)) {
    assert.ok(reached.length > 3, `${screen}: ${reached.length} controls`);
    for (const c of reached) {
      const what = `${screen}: ${c.name}`;
      assert.equal(c.ring, 'solid', what);
      assert.ok(c.width >= 2, what);
      assert.ok(c.behind && contrast(c.colour, c.behind) >= 3, `${what}: ${c.colour} on ${c.behind}`);
    }
  }
  const names = screens.chat.map((c) => c.name);
  for (const name of ['Settings', 'Fix', 'Copy', 'Edit word hello', 'Remove notes.txt']) assert.ok(names.includes(name), `${name} in ${names}`);

  // Hover alone tints a word and draws no ring.
  await chat.getByRole('button', { name: 'Back to chat' }).click();
  await chat.waitForSelector('.word');
  await chat.locator('body').focus();
  await chat.locator('.word').first().hover();
  assert.equal(await chat.locator('.word').first().evaluate((el) => getComputedStyle(el).outlineStyle), 'none');
  host.assertClean();
});

test('the chat page up before the mascot page: the first prompt still celebrates; one that saved nothing does not', async () => {
  const host = new FakeHost();
  host.routeHttpTo(ollama.url);
  // The chat page's catch-up goes out while nobody listens for it.
  const chat = await pages.open(host, { label: 'chat' });
  await host.waitForEvent('app:event', { where: (p) => p.type === 'SYNC' });
  const mascot = await pages.open(host, { label: 'mascot' });
  await mascot.waitForSelector('[data-look="asleep"]');
  host.push('hotkey:summon', null, { to: 'mascot' });
  await chat.waitForFunction(() => document.querySelector('.state-chip')?.textContent === 'idle');
  await recordUntilCelebration(host, chat);
  assert.equal(host.eventsNamed('app:result').at(-1).payload.id, 1);

  // Y on the result: a new request of one short word gives a prompt longer than what was said.
  await chat.keyboard.press('y');
  await host.until(() => host.calls('stt_start').length === 2);
  host.push('stt:final', { id: 1, text: 'Hi.' });
  await chat.waitForSelector('.word');
  await chat.keyboard.press('y');
  await host.until(() => host.eventsNamed('app:result').some((e) => e.payload?.id === 2));
  assert.equal(host.eventsNamed('app:result').at(-1).payload.tokensSaved, 0);
  await chat.waitForFunction(() => document.querySelector('.state-chip')?.textContent === 'result');
  assert.equal(await chat.locator('.celebration').count(), 0);
  host.assertClean();
});

test('a reload of the chat page in result: same state, transcript and result, no second celebration', async () => {
  const { host, mascot, chat } = await openBoth();
  host.push('hotkey:summon', null, { to: 'mascot' });
  await chat.waitForFunction(() => document.querySelector('.state-chip')?.textContent === 'idle');
  await recordUntilCelebration(host, chat);
  await chat.reload();
  await chat.waitForSelector('.result-card');
  assert.equal(await chip(chat), 'result');
  assert.equal(await chat.locator('.celebration').count(), 0);
  assert.ok((await chat.locator('.transcript-text').innerText()).includes(SPOKEN));
  const events = host.eventsNamed('app:event').map((e) => e.payload.type);
  assert.deepEqual(events.slice(-2), ['ATTACHMENTS_SET', 'SYNC'], 'the reloaded page forgets its attachments, then catches up');
  void mascot;
  host.assertClean();
});

test('a fresh start opens the setup wizard (simulated), and the mascot waves', async () => {
  const { host, mascot, chat } = await openBoth({ answers: { get_setup_state: null, setup_mock_enabled: true } });
  await mascot.waitForSelector('[data-look="setup"]');
  assert.equal(await bubble(mascot), "Let's get you set up");
  await chat.waitForFunction(() => document.querySelector('.setup-area') && !document.querySelector('.setup-area .loading'));
  assert.equal(await chat.locator('.state-chip').count(), 0, 'no chat view while in setup');
  await screenshot(mascot, 'mascot-setup');
  await screenshot(chat, 'chat-setup');
  host.assertClean();
});

test('reduced motion: no animation on the mascot, no confetti', async () => {
  const { host, mascot, chat } = await openBoth({ reducedMotion: 'reduce' });
  host.push('hotkey:summon', null, { to: 'mascot' });
  await mascot.waitForSelector('[data-look="idle"]');
  const animation = await mascot.evaluate(() => getComputedStyle(document.querySelector('.mascot-picture')).animationName);
  assert.equal(animation, 'none');
  await recordUntilCelebration(host, chat);
  assert.equal(await chat.locator('.piece').count(), 0);
  await screenshot(chat, 'chat-celebration-reduced-motion');
  host.assertClean();
});

test('Settings open: the mascot waits; the error panel, notice, drop overlay and chips as they look', async () => {
  const answers = {
    attachment_from_path: ({ path }) => ({ name: path.split('/').pop(), type_label: 'pdf', size_bytes: 2400000, text: 'Lease text.', truncated: true }),
  };
  const { host, mascot, chat } = await openBoth({ answers });
  host.push('hotkey:summon', null, { to: 'mascot' });
  await chat.waitForFunction(() => document.querySelector('.state-chip')?.textContent === 'idle');
  await chat.click('[aria-label="Settings"]');
  await mascot.waitForSelector('[data-look="waiting"]');
  assert.equal(await bubble(mascot), "Ready when you're done in Settings");
  await screenshot(mascot, 'mascot-waiting');
  await chat.keyboard.press('y');
  assert.equal(host.calls('audio_start').length, 0, 'Y in Settings records nothing');
  await chat.locator('.zuvo-back, button:has-text("Back")').first().click();
  await mascot.waitForSelector('[data-look="idle"]');

  host.dragFiles('chat', ['/home/u/lease agreement with a long name.pdf'], { phases: ['enter', 'over'] });
  await chat.waitForSelector('.drop-overlay');
  await screenshot(chat, 'chat-drop-overlay');
  host.dragFiles('chat', ['/home/u/lease agreement with a long name.pdf', '/home/u/b.pdf', '/home/u/c.pdf', '/home/u/d.pdf', '/home/u/e.pdf'], { phases: ['drop'] });
  await chat.waitForFunction(() => document.querySelectorAll('.attachment-chip').length === 4);
  await chat.waitForSelector('.attachment-error');
  host.push('app:error', { kind: 'model-missing', message: 'The language model is not installed on this computer.' });
  host.push('app:notice', { message: 'Hold-Y needs Accessibility permission.', action: 'fix-permissions' }, { to: 'chat' });
  await chat.waitForSelector('.error-panel');
  await chat.waitForSelector('.notice-bar');
  await screenshot(chat, 'chat-error-notice-attachments');
  host.assertClean();
});
