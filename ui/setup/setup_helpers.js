// @ts-check
// Pure pieces of the setup wizard: progress reports, speeds, the details text and the sizes it shows.
import { formatBytes, percentOf } from '../common/progress.js';
import { chordLabel } from '../views/settings/chord.js';

/**
 * @typedef {{ label: string, received: number, total: number | null, bytesPerSecond: number | null, finishing?: boolean }} ProgressReport
 * @typedef {{ api: any, tier: any, hardware: any, chord?: string | null, repair: boolean, report: (r: ProgressReport) => void, now: () => number,
 *   onKeyboard?: (status: any) => void }} StepContext
 * `onKeyboard`: hears each keyboard status the summon step reads.
 */

/** What a model-server pull status line means to the user. */
export function pullStatusLabel(status) {
  const text = String(status ?? '');
  if (text.startsWith('pulling manifest')) return 'Contacting the model library';
  if (text.startsWith('pulling')) return 'Downloading the language model';
  if (text.startsWith('verifying')) return 'Checking it is genuine';
  if (text.startsWith('writing manifest')) return 'Finishing up';
  if (text === 'success') return 'Done';
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export const OFFLINE_HINT =
  'If you are offline, connect to the internet and press Try again. Whatever was already downloaded is kept, so it continues where it stopped.';
export const PORT_HINT =
  'Another program holds the port that Ollama needs. Close that program (or stop the server it runs), then press Try again.';

// The back end's one form of file errors, "cannot {what} {path}: {system text}", anywhere in a text.
const FILE_ERROR = /cannot [a-z][^:]*? (\/[^:]*): ([^:]+?)\.?$/;
// Failures of a transfer over the network: the downloader's and the model server's pull.
const NETWORK_FAILURES = [/^Download failed: /, /^The server answered with HTTP /, /^Ollama could not download the model: /, /^Cannot reach Ollama: /];

/**
 * The hint under a failed setup step, by the failure's cause: a port held by another program, a file
 * that could not be written (naming its folder), a network failure; none for anything else.
 * @param {string} message
 */
export function failureHint(message) {
  const text = String(message ?? '');
  if (text.includes('another program is using its port')) return PORT_HINT;
  const file = FILE_ERROR.exec(text);
  if (file) {
    // The last path of the text is the one refused ("rename A to B"); its folder is what to mend.
    const path = file[1].slice(file[1].lastIndexOf(' /') + 1);
    const folder = path.replace(/\/+$/, '').replace(/\/[^/]*$/, '') || '/';
    return `Zuvo could not write in the folder ${folder} (${file[2]}). Make that folder writable, or free some space on its disk, then press Try again.`;
  }
  if (/disk is full/i.test(text)) return null;
  return NETWORK_FAILURES.some((re) => re.test(text)) ? OFFLINE_HINT : null;
}

/** Bytes per second over the last four seconds of samples. */
export class SpeedMeter {
  constructor() {
    this.windowMs = 4000;
    /** @type {{ t: number, bytes: number }[]} */
    this.samples = [];
  }

  /** Adds a sample; the speed, or null under 250 ms of samples or when the bytes fell. */
  add(t, bytes) {
    this.samples.push({ t, bytes });
    this.samples = this.samples.filter((s) => t - s.t <= this.windowMs);
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    if (last.t - first.t < 250) return null;
    const speed = ((last.bytes - first.bytes) / (last.t - first.t)) * 1000;
    return speed < 0 ? null : speed;
  }
}

/** "12.5 MB/s". */
export function formatSpeed(bytesPerSecond) {
  return `${(bytesPerSecond / 1e6).toFixed(1)} MB/s`;
}

const PHASE_NAMES = { unpacking: 'Unpacking', verifying: 'Checking it is genuine', installing: 'Installing' };

/**
 * A callback for download progress {received, total, phase} that reports under `label`.
 * @param {StepContext} context
 * @param {string} label
 */
export function downloadReporter(context, label) {
  const meter = new SpeedMeter();
  return ({ received, total, phase }) => {
    const bytes = Number(received) || 0;
    if (phase || (typeof total === 'number' && total > 0 && bytes >= total)) {
      const name = (phase && Object.hasOwn(PHASE_NAMES, phase) && PHASE_NAMES[phase]) || 'Finishing up';
      context.report({ label: `${name}: ${label.toLowerCase()}`, received: bytes, total: null, bytesPerSecond: null, finishing: true });
      return;
    }
    context.report({ label, received: bytes, total: total ?? null, bytesPerSecond: meter.add(context.now(), bytes) });
  };
}

/** The line under the progress bar, e.g. "Accuracy model · 40% · 83 MB of 209 MB · 12.5 MB/s". */
export function progressLine(report) {
  let line = report.label + (report.finishing ? '…' : '');
  const percent = report.finishing ? null : percentOf(report.received, report.total);
  if (percent !== null) line += ` · ${percent}%`;
  if (!report.finishing && typeof report.total === 'number' && report.total > 0) {
    line += ` · ${formatBytes(report.received)} of ${formatBytes(report.total)}`;
  }
  if (typeof report.bytesPerSecond === 'number') line += ` · ${formatSpeed(report.bytesPerSecond)}`;
  return line;
}

const QUOTES = `"'\`‘’“”`;
const UNIX_HOME = new RegExp(`/(?:Users|home)/[^/\\s${QUOTES}]+`, 'g');
const WINDOWS_HOME = new RegExp(`[A-Za-z]:\\\\Users\\\\[^\\\\${QUOTES}]+`, 'g');

/** The user's home folder in paths replaced by "~", so shared details name nobody. */
export function anonymizePaths(text) {
  return String(text).replace(UNIX_HOME, '~').replace(WINDOWS_HOME, '~');
}

/** Memory in whole GiB, as the wizard shows it. */
export const gibibytes = (bytes) => Math.round((Number(bytes) || 0) / 2 ** 30);

/** The text "Copy details" puts on the clipboard. */
export function setupDetailsText({ step, message, version, hardware, tier }) {
  const system = hardware
    ? `system: ${hardware.os} ${hardware.arch}, ${gibibytes(hardware.ram_bytes)} GB memory`
    : 'system: unknown';
  return [
    'Zuvo setup details',
    `step: ${step}`,
    `error: ${anonymizePaths(message)}`,
    `app version: ${version || 'unknown'}`,
    system,
    `model tier: ${(tier && tier.id) || 'unknown'}`,
  ].join('\n');
}

/** The graphics line of the welcome screen. */
export function graphicsLabel(gpu) {
  if (gpu && gpu.kind === 'apple-silicon') return 'Apple Silicon';
  if (gpu && gpu.kind === 'nvidia') return `NVIDIA graphics (${formatBytes(gpu.vram_bytes)})`;
  return 'No dedicated graphics card';
}

/** What the tier downloads: its language model and both speech models as listed (0 for a missing one). */
export function downloadBytes(tier, models) {
  const list = Array.isArray(models) ? models : [];
  const size = (id) => Number((list.find((m) => m && m.id === id) || {}).size_bytes) || 0;
  return size(tier.llm_model_id) + size(tier.stt_stream_model_id) + size(tier.stt_final_model_id);
}

/**
 * The summon chord as the wizard names it: the stored chord as its keys are called everywhere else
 * (chordLabel), or the default chord when none is known. On macOS the default chord is Cmd+Shift+Y,
 * named so whatever is stored, since chordLabel names the keys as Linux calls them.
 * @param {string | undefined} os
 * @param {string | null} [chord] the stored chord
 */
export function chordText(os, chord) {
  if (os === 'macos') return 'Cmd+Shift+Y';
  return typeof chord === 'string' && chord.trim() !== '' ? chordLabel(chord) : 'Ctrl+Shift+Y';
}

/**
 * The platform this page runs on, named as the back end's hardware profile names it: "macos" on a
 * Mac, else "linux" (the only other system Zuvo is built for).
 * @param {{ platform?: string, userAgentData?: { platform?: string } } | undefined} nav
 */
export function pagePlatform(nav = globalThis.navigator) {
  const platform = String((nav && ((nav.userAgentData && nav.userAgentData.platform) || nav.platform)) || '');
  return /^mac/i.test(platform) ? 'macos' : 'linux';
}
