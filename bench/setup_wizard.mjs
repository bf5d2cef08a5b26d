#!/usr/bin/env node
// Setup wizard benchmark in chromium: the chat page on the language-model step over the fake host,
// fed 10 pull progress events a second (a total, so the bar, sizes and speed all change); the page's
// script time per event, as chromium counts it (ScriptDuration, which includes the delivery itself).
//
//   node bench/setup_wizard.mjs [--seconds 60] [--rate 10]
//
// Target: under 1 ms of script time per event (under 1 % of one core at 10 events a second).
import { FakeHost, held } from '../tests/fakes/fake_host.js';
import { startPages } from '../tests/fakes/pages_browser.js';

const opt = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
};
// A smoke run (bench/smoke.sh): one second, and the target is not judged.
const smoke = Boolean(process.env.ZUVO_BENCH_SMOKE);
const seconds = smoke ? 1 : opt('--seconds', 60);
const rate = opt('--rate', 10);

const record = {
  version: 1,
  consent: true,
  steps: { welcome: 'done', ollama: 'done', llm: 'pending', stt: 'pending', microphone: 'pending', summon: 'pending' },
  repair: false,
};
const host = new FakeHost({
  answers: {
    get_setup_state: record,
    get_hardware_profile: { ram_bytes: 16 * 2 ** 30, free_disk_bytes: 1e11, cpu_cores: 8, arch: 'x86_64', os: 'linux', gpu: { kind: 'none' } },
    list_models: [],
    ollama_has: false,
    ollama_pull: held(),
  },
});
const pages = await startPages();
try {
  await pages.open(host, { label: 'mascot' });
  const chat = await pages.open(host, { label: 'chat' });
  await chat.waitForSelector('section[aria-label="Language model"]');
  await host.waitForCall('ollama_pull');
  const cdp = await chat.context().newCDPSession(chat);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

  const total = 2_497_293_316;
  const events = seconds * rate;
  // Feeds `events` events at `rate` a second; the script and main-thread time that took.
  async function feed(name) {
    const before = await metrics();
    const started = Date.now();
    for (let i = 1; i <= events; i++) {
      host.push(name, { status: 'pulling 6a0746a1ec1a', completed: Math.round((total * i) / (events + 1)), total });
      const due = started + (i * 1000) / rate;
      await new Promise((r) => setTimeout(r, Math.max(0, due - Date.now())));
    }
    await chat.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    const after = await metrics();
    return {
      wall: (Date.now() - started) / 1000,
      script: (after.ScriptDuration - before.ScriptDuration) * 1000,
      task: (after.TaskDuration - before.TaskDuration) * 1000,
    };
  }
  // A first report stops the busy bar's animation, so both phases below paint the same still page.
  host.push('ollama:pull', { status: 'pulling 6a0746a1ec1a', completed: 0, total });
  await chat.waitForSelector('.zuvo-setup-progress-line');
  // The same delivery of an event nobody listens to: what the fake host's own evaluate costs.
  const delivery = await feed('bench:unheard');
  const wizard = await feed('ollama:pull');
  const last = Math.round((100 * events) / (events + 1));
  await chat.waitForFunction((n) => document.querySelector('.zuvo-setup-progress-line')?.textContent.includes(`${n}%`), last);
  const perEvent = (wizard.script - delivery.script) / events;
  console.log(`events: ${events} over ${wizard.wall.toFixed(1)} s`);
  console.log(`delivery alone: ${(delivery.script / events).toFixed(3)} ms script per event`);
  console.log(`wizard script time per event: ${perEvent.toFixed(3)} ms (target under 1 ms)`);
  console.log(`wizard main-thread work per event (script, style, layout, paint): ${((wizard.task - delivery.task) / events).toFixed(3)} ms`);
  console.log(`wizard script share of one core: ${(((perEvent * events) / 1000 / wizard.wall) * 100).toFixed(2)} %`);
  host.assertClean();
  process.exitCode = perEvent < 1 || smoke ? 0 : 1;
} finally {
  await pages.close();
}
