// The setup wizard in chromium at the chat window's size, mounted by the real chat page over the fake
// host: every screen is looked at once (loading, load failure, welcome, each step running and failed,
// done) and saved, and the simulated walk shows its banner.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { FakeHost, held, fail, TIER } from '../../fakes/fake_host.js';
import { startPages, screenshot, outOfView } from '../../fakes/pages_browser.js';

const HARDWARE = { ram_bytes: 16 * 2 ** 30, free_disk_bytes: 118e9, cpu_cores: 8, arch: 'x86_64', os: 'linux', gpu: { kind: 'nvidia', vram_bytes: 8e9 } };
const MODELS = [
  { id: TIER.llm_model_id, size_bytes: 2_497_293_316, installed: false },
  { id: TIER.stt_stream_model_id, size_bytes: 310_414_022, installed: false },
  { id: TIER.stt_final_model_id, size_bytes: 208_576_005, installed: false },
];
const ORDER = ['welcome', 'ollama', 'llm', 'stt', 'microphone', 'summon'];
// A stored record with every step before `step` done.
const openAt = (step) => ({
  version: 1,
  consent: true,
  steps: Object.fromEntries(ORDER.map((s, i) => [s, i < ORDER.indexOf(step) ? 'done' : 'pending'])),
  repair: false,
});

let pages;
before(async () => {
  pages = await startPages();
});
after(async () => {
  await pages?.close();
});

async function openSetup(answers) {
  const host = new FakeHost({
    answers: {
      get_setup_state: null,
      get_hardware_profile: HARDWARE,
      list_models: MODELS,
      ollama_has: false,
      mic_permission_status: 'not-determined',
      hotkey_permission_status: { accessibility: false, input_monitoring: false },
      ...answers,
    },
  });
  const mascot = await pages.open(host, { label: 'mascot' });
  const chat = await pages.open(host, { label: 'chat', permissions: ['clipboard-read', 'clipboard-write'] });
  await chat.waitForSelector('.zuvo-setup');
  return { host, mascot, chat };
}
const section = (page, name) => page.waitForSelector(`section[aria-label="${name}"]`);

test('loading, then a load failure with the home folder hidden', async () => {
  const { host, chat } = await openSetup({ get_hardware_profile: held() });
  await chat.getByText('Loading…').waitFor();
  await screenshot(chat, 'setup-loading');
  host.release('get_hardware_profile', fail('could not read /home/anna/.local/share/com.rudozediziviz.zuvo: Permission denied'));
  await chat.getByRole('alert').waitFor();
  assert.equal(
    await chat.getByRole('alert').innerText(),
    "Zuvo could not read your computer's details: could not read ~/.local/share/com.rudozediziviz.zuvo: Permission denied",
  );
  await screenshot(chat, 'setup-load-failure');
  host.assertClean();
});

test('welcome with a tier, then without one', async () => {
  const { host, chat } = await openSetup({});
  await section(chat, 'Welcome');
  await chat.getByText('About 3.0 GB to download').waitFor();
  await screenshot(chat, 'setup-welcome');
  await chat.getByLabel('I agree to download these (and install Ollama if it is missing).').check();
  assert.equal(await chat.getByRole('button', { name: 'Continue' }).isEnabled(), true);
  await screenshot(chat, 'setup-welcome-ticked');
  host.assertClean();

  const unsupported = await openSetup({
    select_model_tier: { result: 'unsupported', why: { kind: 'ram-too-low', ram_gb: 4, min_gb: 8 }, reason: 'Zuvo needs at least 8 GB of memory; this computer has 4 GB.' },
  });
  await section(unsupported.chat, 'Welcome');
  await unsupported.chat.getByText('Zuvo cannot run on this computer.').waitFor();
  await screenshot(unsupported.chat, 'setup-welcome-unsupported');
  unsupported.host.assertClean();
});

test('the language engine: downloading, then a failure panel', async () => {
  const { host, chat } = await openSetup({ get_setup_state: openAt('ollama'), ollama_status: { state: 'missing' }, ollama_install: held() });
  await section(chat, 'Language engine');
  await host.waitForCall('ollama_install');
  host.push('download:progress', { id: 'ollama-installer', received: 0, total: 180_000_000 });
  await chat.waitForTimeout(600);
  host.push('download:progress', { id: 'ollama-installer', received: 72_000_000, total: 180_000_000 });
  await chat.getByText(/^Downloading Ollama · 40% · 72 MB of 180 MB · [\d.]+ MB\/s$/).waitFor();
  await screenshot(chat, 'setup-ollama-downloading');
  host.release('ollama_install', fail('Installing Ollama failed: could not write /home/anna/.local/bin/ollama: No space left on device'));
  await chat.getByRole('button', { name: 'Try again' }).waitFor();
  await screenshot(chat, 'setup-ollama-failed');
  await chat.getByRole('button', { name: 'Copy details' }).click();
  await chat.getByRole('button', { name: 'Copied' }).waitFor();
  const copied = await chat.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^Zuvo setup details\nstep: ollama\nerror: Installing Ollama failed: could not write ~\/.local\/bin\/ollama: No space left on device\napp version: 0\.1\.1\n/);
  host.assertClean();
});

test('the language model: contacting the library, downloading with a speed, then a failure', async () => {
  const { host, chat } = await openSetup({ get_setup_state: openAt('llm'), ollama_pull: held(), ollama_cancel_pull: null });
  await section(chat, 'Language model');
  await host.waitForCall('ollama_pull');
  host.push('ollama:pull', { status: 'pulling manifest', completed: null, total: null });
  await chat.getByText('Contacting the model library…').waitFor();
  await screenshot(chat, 'setup-llm-contacting');
  host.push('ollama:pull', { status: 'pulling 6a0746a1ec1a', completed: 900_000_000, total: 2_497_293_316 });
  await chat.waitForTimeout(600);
  host.push('ollama:pull', { status: 'pulling 6a0746a1ec1a', completed: 1_000_000_000, total: 2_497_293_316 });
  await chat.getByText(/^Downloading the language model · 40% · 1\.0 GB of 2\.5 GB · [\d.]+ MB\/s$/).waitFor();
  await screenshot(chat, 'setup-llm-downloading');
  await chat.getByRole('button', { name: 'Cancel' }).click();
  await host.waitForCall('ollama_cancel_pull');
  host.release('ollama_pull', fail('The download was cancelled.'));
  await chat.getByText('The download was cancelled.').waitFor();
  await screenshot(chat, 'setup-llm-failed');
  host.assertClean();
});

test('the speech models: downloading, unpacking, then a failure', async () => {
  const { host, chat } = await openSetup({ get_setup_state: openAt('stt'), download_model: held() });
  await section(chat, 'Speech models');
  await host.waitForCall('download_model');
  const id = TIER.stt_stream_model_id;
  host.push('download:progress', { id, received: 100_000_000, total: 310_414_022 });
  await chat.waitForTimeout(600);
  host.push('download:progress', { id, received: 124_000_000, total: 310_414_022 });
  await chat.getByText(/^Live speech model · 40% · 124 MB of 310 MB · [\d.]+ MB\/s$/).waitFor();
  await screenshot(chat, 'setup-stt-downloading');
  host.push('download:progress', { id, received: 0, total: null, phase: 'unpacking' });
  await chat.getByText('Unpacking: live speech model…').waitFor();
  await screenshot(chat, 'setup-stt-unpacking');
  host.release('download_model', fail('The archive contains an unsafe path (../../x); it was not extracted.'));
  await chat.getByRole('button', { name: 'Try again' }).waitFor();
  await screenshot(chat, 'setup-stt-failed');
  host.assertClean();
});

test('the microphone and the summon key: waiting, failed, skipped, then done', async () => {
  const { host, chat } = await openSetup({
    get_setup_state: openAt('microphone'),
    mic_request_permission: held(),
    hotkey_request_permission: { accessibility: false, input_monitoring: false },
    set_settings: ({ settings }) => settings,
    summon_listener_ensure: null,
  });
  await section(chat, 'Microphone');
  await screenshot(chat, 'setup-microphone');
  await chat.getByRole('button', { name: 'Allow microphone' }).click();
  await chat.getByRole('button', { name: 'Waiting for your answer…' }).waitFor();
  await screenshot(chat, 'setup-microphone-waiting');
  host.release('mic_request_permission', 'denied');
  await chat.getByText(/^Microphone access is turned off for Zuvo\./).waitFor();
  await screenshot(chat, 'setup-microphone-failed');
  host.answer('mic_request_permission', 'authorized');
  await chat.getByRole('button', { name: 'Try again' }).click();

  await section(chat, 'Summon key');
  await screenshot(chat, 'setup-summon');
  await chat.getByRole('button', { name: 'Turn on hold-Y' }).click();
  await chat.getByText(/^Zuvo cannot watch the keyboard here/).waitFor();
  await screenshot(chat, 'setup-summon-failed');
  await chat.getByRole('button', { name: 'Skip and use Ctrl+Shift+Y instead' }).click();
  await section(chat, 'Done');
  await chat.getByText('CommandOrControl+Shift+Y').waitFor({ state: 'attached' }).catch(() => {});
  await screenshot(chat, 'setup-done');
  assert.equal(host.calls('set_settings').at(-1).args.settings.summon.mode, 'chord');
  await chat.getByRole('button', { name: 'Start using Zuvo' }).click();
  await host.waitForCall('summon_listener_ensure');
  await host.waitForCall('plugin:autostart|enable');
  host.assertClean();
});

test('the simulated setup shows its banner on every screen it passes', async () => {
  const { host, chat } = await openSetup({ setup_mock_enabled: true });
  const banner = 'Simulated setup (development): nothing is downloaded or installed.';
  await section(chat, 'Welcome');
  await chat.getByText(banner).waitFor();
  await screenshot(chat, 'setup-simulated-welcome');
  await chat.getByRole('checkbox').check();
  await chat.getByRole('button', { name: 'Continue' }).click();
  await section(chat, 'Language engine');
  await chat.getByText(/^Downloading Ollama · \d+%/).waitFor();
  assert.equal(await chat.getByText(banner).count(), 1);
  await screenshot(chat, 'setup-simulated-ollama');
  await section(chat, 'Language model');
  assert.equal(await chat.getByText(banner).count(), 1);
  assert.equal(host.calls('ollama_status').length, 0, 'nothing reaches the back end');
  host.assertClean();
});

test('each screen keeps its action, and the consent box with it, inside the window without scrolling', async () => {
  const looks = [
    ['real welcome', {}, 'Welcome', ['checkbox', 'I agree to download these (and install Ollama if it is missing).'], ['button', 'Continue']],
    ['simulated welcome, under its banner', { setup_mock_enabled: true }, 'Welcome', ['checkbox', 'I agree to download these (and install Ollama if it is missing).'], ['button', 'Continue']],
    ['summon failed', { get_setup_state: openAt('summon'), hotkey_request_permission: null }, 'Summon key', ['button', 'Turn on hold-Y'], ['button', 'Skip and use Ctrl+Shift+Y instead']],
  ];
  for (const [name, answers, screen, ...actions] of looks) {
    const { host, chat } = await openSetup(answers);
    await section(chat, screen);
    if (screen === 'Summon key') {
      await chat.getByRole('button', { name: 'Turn on hold-Y' }).click();
      await chat.getByRole('button', { name: 'Try again' }).waitFor();
    }
    for (const [role, label] of actions) {
      const where = await outOfView(chat.getByRole(role, { name: label, exact: true }));
      assert.equal(where, null, `${name}: ${label}`);
    }
    host.assertClean();
  }
});
