// A scripted SetupApi for the setup wizard's node tests: answers from a table, records every call,
// holds answers until the test releases them, and lets the test push progress to the listeners.
//
//   const api = scriptedSetupApi({ ollamaStatus: { state: 'installed' }, micRequest: 'denied' });
//   api.answer('ollamaPull', hold());        // settled by api.release('ollamaPull', value) or api.reject(...)
//   api.answer('downloadModel', failWith('The download was cancelled.'));
//   api.pull({ status: 'pulling manifest' }); api.download('stt-x', { received: 1, total: 2 });
//   api.calls('downloadModel')               // → [[id, force], ...]

const HOLD = Symbol('hold');
export const hold = () => ({ [HOLD]: true });
/** A rejection with `error` (a text, as the bridge gives it). */
export const failWith = (error) => () => {
  throw error;
};

export const TEST_TIER = Object.freeze({
  result: 'tier',
  id: 'mid',
  llm_model_id: 'llm-a',
  llm_tag: 'qwen3:4b',
  stt_stream_model_id: 'stt-live',
  stt_final_model_id: 'stt-final',
  installed_bytes: 3.3e9,
  disk_needed_bytes: 4.9e9,
  memory_needed_bytes: 3.6e9,
});

export const TEST_HARDWARE = Object.freeze({
  ram_bytes: 16 * 2 ** 30,
  free_disk_bytes: 120e9,
  cpu_cores: 8,
  arch: 'x86_64',
  os: 'linux',
  gpu: { kind: 'none' },
});

const DEFAULTS = {
  mock: false,
  getState: null,
  saveState: null,
  hardware: TEST_HARDWARE,
  selection: TEST_TIER,
  listModels: [
    { id: 'stt-live', size_bytes: 3.1e8, installed: true },
    { id: 'stt-final', size_bytes: 2.1e8, installed: true },
    { id: 'llm-a', size_bytes: 2.5e9, installed: false },
  ],
  ollamaStatus: { state: 'running', version: '0.5.0' },
  ollamaInstall: null,
  ollamaStart: null,
  ollamaHas: true,
  ollamaPull: null,
  ollamaCancelPull: null,
  downloadModel: null,
  cancelDownload: null,
  micStatus: 'authorized',
  micRequest: 'authorized',
  hotkeyStatus: { accessibility: true, input_monitoring: true },
  hotkeyRequest: null,
  useChordFallback: null,
  useChord: null,
  useHoldY: null,
  summonCapture: null,
  summonChord: 'CommandOrControl+Shift+Y',
  summonDescription: 'Hold the Y key',
  setAutostart: null,
  appVersion: '0.1.1',
};

const copy = (v) => (v === undefined || v === null ? null : JSON.parse(JSON.stringify(v)));

export function scriptedSetupApi(overrides = {}) {
  const answers = { ...DEFAULTS, ...overrides };
  const once = new Map(); // op -> answers used before the standing one
  const log = [];
  const heldCalls = new Map(); // op -> [{ resolve, reject }]
  const pullListeners = new Set();
  const downloadListeners = new Set();

  function respond(op, args) {
    log.push([op, args]);
    const queued = once.get(op);
    const spec = queued && queued.length ? queued.shift() : answers[op];
    if (spec && spec[HOLD]) {
      return new Promise((resolve, reject) => {
        if (!heldCalls.has(op)) heldCalls.set(op, []);
        heldCalls.get(op).push({ resolve, reject });
      });
    }
    return Promise.resolve().then(() => (typeof spec === 'function' ? spec(...args) : copy(spec)));
  }

  const api = {
    mock: answers.mock,
    onPullProgress(callback) {
      log.push(['onPullProgress', []]);
      const entry = { callback };
      pullListeners.add(entry);
      return () => pullListeners.delete(entry);
    },
    onDownloadProgress(id, callback) {
      log.push(['onDownloadProgress', [id]]);
      const entry = { id, callback };
      downloadListeners.add(entry);
      return () => downloadListeners.delete(entry);
    },
    // --- for the test ---
    answer(op, spec) {
      answers[op] = spec;
    },
    answerOnce(op, ...specs) {
      once.set(op, [...(once.get(op) || []), ...specs]);
    },
    calls: (op) => log.filter(([o]) => o === op).map(([, a]) => a),
    order: () => log.map(([o]) => o),
    held: (op) => (heldCalls.get(op) || []).length,
    release(op, value = null) {
      const waiting = heldCalls.get(op) || [];
      if (!waiting.length) throw new Error(`no held call of ${op}`);
      waiting.shift().resolve(value);
    },
    reject(op, error) {
      const waiting = heldCalls.get(op) || [];
      if (!waiting.length) throw new Error(`no held call of ${op}`);
      waiting.shift().reject(error);
    },
    pull(payload) {
      for (const entry of [...pullListeners]) entry.callback(payload);
    },
    download(id, payload) {
      for (const entry of [...downloadListeners]) if (entry.id === id) entry.callback(payload);
    },
    listeners: () => ({ pull: pullListeners.size, download: downloadListeners.size }),
    saved: () => log.filter(([o]) => o === 'saveState').map(([, [state]]) => state),
  };
  for (const op of Object.keys(DEFAULTS)) {
    if (op === 'mock') continue;
    api[op] = (...args) => respond(op, args);
  }
  return api;
}
