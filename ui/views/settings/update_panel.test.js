import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mount, settle } from '../../../tests/support/page_dom.js';
import { UpdatePanel } from './update_panel.js';

const AVAILABLE = {
  status: 'available',
  current: '0.1.1',
  latest: '0.2.0',
  notes: 'Faster prompts.',
  page_url: 'https://github.com/rudozediziviz/zuvo/releases/tag/v0.2.0',
  installable: true,
  reason: null,
  size_bytes: 123_456_789,
};

async function panel(table, version = '0.1.1') {
  const page = await mount(UpdatePanel, { version }, { cancel_update_download: null, ...table });
  const status = () => page.root.querySelector('[role=status]')?.textContent ?? null;
  const alert = () => page.root.querySelector('[role=alert]')?.textContent ?? null;
  return { page, status, alert };
}

// A download_update that waits until the test ends it, like the real one while bytes arrive.
function heldDownload() {
  const d = {};
  d.answer = () =>
    new Promise((resolve, reject) => {
      d.finish = resolve;
      d.fail = reject;
    });
  return d;
}

test('each check outcome is shown as the panel says', async () => {
  const cases = [
    [{ status: 'no-release', current: '0.1.1' }, 'No update has been published yet, so you have the newest Zuvo.'],
    [{ status: 'up-to-date', current: '0.1.1', latest: '0.1.1' }, 'You have the newest version (0.1.1).'],
    [{ ...AVAILABLE, notes: null }, 'Zuvo 0.2.0 is available (you have 0.1.1; download 123 MB).Download and install'],
    [{ ...AVAILABLE, notes: '', size_bytes: null }, 'Zuvo 0.2.0 is available (you have 0.1.1).Download and install'],
    [{ ...AVAILABLE, notes: null, size_bytes: 0 }, 'Zuvo 0.2.0 is available (you have 0.1.1).Download and install'],
    [{ ...AVAILABLE, notes: null, size_bytes: undefined }, 'Zuvo 0.2.0 is available (you have 0.1.1).Download and install'],
    [
      { ...AVAILABLE, notes: null, installable: false, reason: 'This release has no installer for this computer.' },
      'Zuvo 0.2.0 is available (you have 0.1.1; download 123 MB).This release has no installer for this computer.Open the release page',
    ],
  ];
  for (const [outcome, shown] of cases) {
    const { page, status } = await panel({ check_for_update: outcome });
    assert.ok(page.text().includes('You have Zuvo 0.1.1.'));
    assert.ok(page.text().includes("Only checks when you ask. It looks at Zuvo's public releases on GitHub; nothing about you is sent."));
    await page.click('Check for updates');
    assert.equal(status(), shown, JSON.stringify(outcome));
  }
  const { page } = await panel({ check_for_update: AVAILABLE });
  await page.click('Check for updates');
  assert.equal(page.root.querySelector('strong').textContent, 'Zuvo 0.2.0 is available');
  assert.equal(page.root.querySelector('pre').textContent, 'Faster prompts.');
});

test('an unknown version hides its line; checking disables the button', async () => {
  let answer;
  const { page, alert } = await panel({ check_for_update: () => new Promise((r, j) => (answer = j)) }, null);
  assert.ok(!page.text().includes('You have Zuvo'));
  await page.click('Check for updates');
  assert.equal(page.byText('Checking…').disabled, true);
  answer('Zuvo could not reach GitHub. Check your internet connection and try again.');
  await settle();
  assert.equal(alert(), 'Zuvo could not reach GitHub. Check your internet connection and try again.');
  assert.equal(page.byText('Check for updates').disabled, false, 'the user can check again at once');
});

test('a download shows its progress, then ready; progress after the end is ignored', async () => {
  const d = heldDownload();
  const { page, status } = await panel({ check_for_update: AVAILABLE, download_update: d.answer, install_update: null });
  await page.click('Check for updates');
  await page.click('Download and install');
  const bar = () => page.byLabel('Update download');
  assert.equal(bar().getAttribute('aria-busy'), 'true');
  assert.ok(page.text().includes('Downloading the update…'));
  assert.equal(page.byText('Check for updates').disabled, true);
  await page.host.push('update:progress', { received: 1000, total: null });
  assert.ok(page.text().includes('Downloading the update…'), 'an unknown total keeps the sliding bar');
  await page.host.push('update:progress', { received: 61_728_394, total: 123_456_789 });
  assert.equal(bar().getAttribute('aria-valuenow'), '50');
  assert.ok(page.text().includes('Downloading Zuvo 0.2.0 · 50%'));
  d.finish(null);
  await settle();
  assert.equal(status(), 'Zuvo 0.2.0 is downloaded and checked. Installing closes Zuvo while the installer runs.Install now');
  await page.host.push('update:progress', { received: 10, total: 100 });
  assert.equal(bar(), null);
  await page.click('Install now');
  assert.equal(page.byText('Opening the installer…').disabled, true);
});

test('cancel ends in the error with the back end text, and the listener goes', async () => {
  const d = heldDownload();
  const { page, alert } = await panel({
    check_for_update: AVAILABLE,
    download_update: d.answer,
    cancel_update_download: () => d.fail('The download was cancelled.'),
  });
  await page.click('Check for updates');
  await page.click('Download and install');
  await page.click('Cancel');
  assert.equal(alert(), 'The download was cancelled.');
  assert.deepEqual(page.host.called('cancel_update_download'), [{}]);
  await page.host.push('update:progress', { received: 10, total: 100 });
  assert.equal(page.byLabel('Update download'), null);
});

test('a failing install re-enables Install now; a failing release page shows its text', async () => {
  const { page, alert } = await panel({
    check_for_update: AVAILABLE,
    download_update: null,
    install_update: () => {
      throw 'The downloaded update is no longer there. Please download it again.';
    },
  });
  await page.click('Check for updates');
  await page.click('Download and install');
  await page.click('Install now');
  assert.equal(alert(), 'The downloaded update is no longer there. Please download it again.');
  // The flag is cleared: the next ready download offers "Install now" again.
  await page.click('Check for updates');
  await page.click('Download and install');
  assert.equal(page.byText('Install now')?.disabled, false);
  assert.equal(page.byText('Opening the installer…'), null);

  const other = await panel({
    check_for_update: { ...AVAILABLE, installable: false, reason: 'No installer.' },
    open_release_page: ({ url }) => {
      throw { message: `could not open the browser: ${url.length}` };
    },
  });
  await other.page.click('Check for updates');
  await other.page.click('Open the release page');
  assert.deepEqual(other.page.host.called('open_release_page'), [{ url: AVAILABLE.page_url }]);
  assert.equal(other.alert(), `could not open the browser: ${AVAILABLE.page_url.length}`);
});

test('an installer deleted by hand is not offered: the panel says so and offers the download again', async () => {
  const GONE = 'The downloaded update is no longer there. Please download it again.';
  const offered = 'Zuvo 0.2.0 is available (you have 0.1.1; download 123 MB).Faster prompts.Download and install';
  // Found when the panel opens.
  const opened = await panel({ get_update_state: { state: 'idle', update: AVAILABLE, received: 0, total: null, error: GONE } });
  assert.equal(opened.status(), offered);
  assert.equal(opened.alert(), GONE);

  // Found by Install now: the back end forgot it, and the download is offered again.
  let state = { state: 'ready', update: AVAILABLE, received: 0, total: null };
  const { page, status, alert } = await panel({
    get_update_state: () => state,
    download_update: null,
    install_update: () => {
      state = { state: 'idle', update: null, received: 0, total: null };
      throw GONE;
    },
  });
  await page.click('Install now');
  assert.equal(status(), offered);
  assert.equal(alert(), GONE);
  await page.click('Download and install');
  assert.deepEqual(page.host.called('download_update'), [{}]);
  assert.equal(status(), 'Zuvo 0.2.0 is downloaded and checked. Installing closes Zuvo while the installer runs.Install now');
  assert.equal(alert(), null);
});

test('answers after the panel closed change nothing', async () => {
  const d = heldDownload();
  const { page } = await panel({ check_for_update: AVAILABLE, download_update: d.answer });
  await page.click('Check for updates');
  await page.click('Download and install');
  await page.unmount();
  d.finish(null);
  await page.host.push('update:progress', { received: 1, total: 2 });
  await settle();
  assert.equal(page.root.textContent, '');
});

test('release notes are text, never markup', async () => {
  globalThis.__ran = 0;
  const notes = '<img src=x onerror="globalThis.__ran=1"> and <b>bold</b>';
  const { page } = await panel({ check_for_update: { ...AVAILABLE, notes } });
  await page.click('Check for updates');
  assert.equal(page.root.querySelector('pre').textContent, notes);
  assert.equal(page.root.querySelector('img, b'), null);
  assert.equal(globalThis.__ran, 0);
});

test('a panel opened during a download follows it: its progress, its Cancel and its end', async () => {
  const { page, alert } = await panel({
    get_update_state: { state: 'downloading', update: AVAILABLE, received: 61_728_394, total: 123_456_789 },
  });
  assert.ok(page.text().includes('Downloading Zuvo 0.2.0 · 50%'), page.text());
  assert.equal(page.byLabel('Update download').getAttribute('aria-valuenow'), '50');
  assert.equal(page.byText('Check for updates').disabled, true);
  await page.host.push('update:progress', { received: 98_765_431, total: 123_456_789 });
  assert.ok(page.text().includes('Downloading Zuvo 0.2.0 · 80%'));
  await page.click('Cancel');
  assert.deepEqual(page.host.called('cancel_update_download'), [{}]);
  await page.host.push('update:state', { state: 'idle', update: null, received: 0, total: null, error: 'The download was cancelled.' });
  assert.equal(alert(), 'The download was cancelled.');
  assert.deepEqual(page.host.called('download_update'), [], 'no download of its own');

  // One that ends well offers the installer; a download followed from its first moment knows no release yet.
  const early = await panel({ get_update_state: { state: 'downloading', update: null, received: 0, total: null } });
  assert.ok(early.page.text().includes('Downloading the update…'));
  await early.page.host.push('update:progress', { received: 5, total: 10 });
  assert.ok(early.page.text().includes('Downloading the update…'));
  assert.equal(early.page.byLabel('Update download').getAttribute('aria-valuenow'), '50');
  await early.page.host.push('update:state', { state: 'ready', update: AVAILABLE, received: 0, total: null });
  assert.equal(early.status(), 'Zuvo 0.2.0 is downloaded and checked. Installing closes Zuvo while the installer runs.Install now');
  await early.page.host.push('update:progress', { received: 10, total: 10 });
  assert.equal(early.page.byLabel('Update download'), null, 'progress after the end is ignored');
});

test('an installer that is ready is offered when the panel opens, and stays after a failed hand-over', async () => {
  let opened = 0;
  const { page, status, alert } = await panel({
    get_update_state: { state: 'ready', update: AVAILABLE, received: 0, total: null },
    install_update: () => {
      opened += 1;
      if (opened === 1) throw 'The system could not open the installer.';
      return null;
    },
  });
  assert.equal(status(), 'Zuvo 0.2.0 is downloaded and checked. Installing closes Zuvo while the installer runs.Install now');
  await page.click('Install now');
  assert.equal(alert(), 'The system could not open the installer.');
  assert.equal(page.byText('Install now')?.disabled, false, 'the checked installer is still there');
  await page.click('Install now');
  assert.equal(opened, 2);
  assert.equal(alert(), null);
  assert.equal(page.byText('Opening the installer…').disabled, true);
  assert.deepEqual(page.host.called('download_update'), [], 'without a new download');

  // An answer that comes after the user acted changes nothing; an idle back end leaves the panel idle.
  let answer;
  const late = await panel({ get_update_state: () => new Promise((r) => (answer = r)), check_for_update: AVAILABLE });
  await late.page.click('Check for updates');
  answer({ state: 'ready', update: AVAILABLE, received: 0, total: null });
  await settle();
  assert.ok(late.status().startsWith('Zuvo 0.2.0 is available'));
  const idle = await panel({});
  assert.equal(idle.status(), null);
  assert.equal(idle.alert(), null);
});
