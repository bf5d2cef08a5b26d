// @ts-check
// A SetupApi that only pretends: realistic progress and timing, nothing downloaded, installed or asked.
import { chordLabel } from '../views/settings/chord.js';
import { chordText, pagePlatform } from './setup_helpers.js';

const UNIT_MS = 250;
const INSTALLER_BYTES = 180000000;
const LLM_BYTES = 2497293316;
const LIVE_MODEL_BYTES = 310414022;
const ACCURACY_MODEL_BYTES = 208576005;
const CANCELLED = 'The download was cancelled.';

export const SIMULATED_TIER = Object.freeze({
  result: 'tier',
  id: 'mid',
  llm_model_id: 'llm-qwen3-4b-instruct-2507',
  llm_tag: 'qwen3:4b-instruct-2507-q4_K_M',
  stt_final_model_id: 'stt-final-whisper-base-en',
  stt_stream_model_id: 'stt-stream-zipformer-en-2023-06-26',
  installed_bytes: 3286125063,
  disk_needed_bytes: 4929187595,
  memory_needed_bytes: 3571035140,
});

const HARDWARE = Object.freeze({
  ram_bytes: 19327352832,
  free_disk_bytes: 40000000000,
  cpu_cores: 8,
  arch: 'aarch64',
  gpu: Object.freeze({ kind: 'apple-silicon' }),
});

/** @param {any} value */
const copy = (value) => (value === undefined || value === null ? null : JSON.parse(JSON.stringify(value)));

/**
 * The computer is made up, but the system is the one the page runs on, so the summon and permission
 * texts are this system's.
 * @param {{ wait?: (ms: number) => Promise<void>, os?: string }} [options] `wait` stands in for the timer (tests)
 */
export function simulatedSetupApi({ wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms)), os = pagePlatform() } = {}) {
  const pause = (units) => wait(units * UNIT_MS);
  let stored = null;
  /** @type {any} */
  let server = { state: 'missing' };
  const pulled = new Set();
  const installed = new Set();
  let microphone = 'not-determined';
  let keyboard = { accessibility: false, input_monitoring: false };
  // The chord that summons, as its keys are called; null: Hold-Y.
  let chord = /** @type {string | null} */ (null);
  const cancelled = new Set();
  /** @type {Set<{ callback: (p: any) => void }>} */
  const pullListeners = new Set();
  /** @type {Map<string, Set<{ callback: (p: any) => void }>>} */
  const downloadListeners = new Map();

  const tell = (listeners, payload) => {
    for (const entry of [...listeners]) entry.callback(payload);
  };
  const tellDownload = (id, payload) => tell(downloadListeners.get(id) || [], payload);
  const addListener = (set, callback) => {
    const entry = { callback };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };

  // Eight steps of a quarter second, each reporting its share of `total`.
  async function transfer(key, total, progress) {
    cancelled.delete(key);
    for (let i = 1; i <= 8; i++) {
      await pause(1);
      if (cancelled.has(key)) throw new Error(CANCELLED);
      progress(Math.round((total * i) / 8));
    }
  }
  async function phase(id, name) {
    tellDownload(id, { received: 0, total: null, phase: name });
    await pause(4);
  }

  return {
    mock: true,
    getState: async () => copy(stored),
    saveState: async (state) => {
      stored = copy(state);
    },
    hardware: async () => ({ ...copy(HARDWARE), os }),
    selection: async () => ({ ...SIMULATED_TIER }),
    listModels: async () => [
      { id: SIMULATED_TIER.stt_stream_model_id, kind: 'stt-stream', size_bytes: LIVE_MODEL_BYTES, installed: installed.has(SIMULATED_TIER.stt_stream_model_id) },
      { id: SIMULATED_TIER.stt_final_model_id, kind: 'stt-final', size_bytes: ACCURACY_MODEL_BYTES, installed: installed.has(SIMULATED_TIER.stt_final_model_id) },
      { id: SIMULATED_TIER.llm_model_id, kind: 'llm', size_bytes: LLM_BYTES, ollama_tag: SIMULATED_TIER.llm_tag, installed: false },
    ],
    ollamaStatus: async () => ({ ...server }),
    ollamaInstall: async () => {
      await transfer('ollama-installer', INSTALLER_BYTES, (received) =>
        tellDownload('ollama-installer', { received, total: INSTALLER_BYTES, phase: null }),
      );
      for (const name of ['unpacking', 'verifying', 'installing']) await phase('ollama-installer', name);
      server = { state: 'installed', path: '/Applications/Ollama.app' };
    },
    ollamaStart: async () => {
      await pause(1);
      server = { state: 'running', version: '0.0.0-mock' };
    },
    ollamaHas: async (tag) => pulled.has(tag),
    ollamaPull: async (tag) => {
      await transfer(`pull:${tag}`, LLM_BYTES, (completed) =>
        tell(pullListeners, { status: 'pulling model', completed, total: LLM_BYTES }),
      );
      tell(pullListeners, { status: 'success', completed: null, total: null });
      pulled.add(tag);
    },
    ollamaCancelPull: async (tag) => {
      cancelled.add(`pull:${tag}`);
    },
    onPullProgress: (callback) => addListener(pullListeners, callback),
    downloadModel: async (id) => {
      const total = String(id).includes('whisper') ? ACCURACY_MODEL_BYTES : LIVE_MODEL_BYTES;
      await transfer(id, total, (received) => tellDownload(id, { received, total, phase: null }));
      await phase(id, 'unpacking');
      installed.add(id);
    },
    cancelDownload: async (id) => {
      cancelled.add(id);
    },
    onDownloadProgress: (id, callback) => {
      if (!downloadListeners.has(id)) downloadListeners.set(id, new Set());
      return addListener(downloadListeners.get(id), callback);
    },
    micStatus: async () => microphone,
    micRequest: async () => {
      await pause(1);
      microphone = 'authorized';
      return microphone;
    },
    hotkeyStatus: async () => ({ ...keyboard }),
    hotkeyRequest: async () => {
      await pause(1);
      keyboard = { accessibility: true, input_monitoring: true };
    },
    useChordFallback: async () => {
      chord = chordText(os);
    },
    useChord: async (recorded) => {
      chord = chordLabel(recorded);
    },
    useHoldY: async () => {
      chord = null;
    },
    summonCapture: async () => {},
    summonChord: async () => 'CommandOrControl+Shift+Y',
    summonDescription: async () => chord ?? 'Hold the Y key',
    setAutostart: async () => {},
    appVersion: async () => '0.1.0-mock',
  };
}
