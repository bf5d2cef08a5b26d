// @ts-check
// The setup wizard's interface to the back end: one operation per command, over the page bridge.

import { readSummonInEffect, summonName } from '../common/summon_in_effect.js';

/**
 * @typedef {Pick<import('../common/bridge.js').Bridge, 'invoke' | 'listen' | 'autostart' | 'getVersion'>} SetupHost
 * @typedef {import('../common/bridge.js').Commands} Commands
 * @typedef {import('../common/bridge.js').CommandName} CommandName
 * @typedef {import('../common/bridge.js').Events} Events
 * @typedef {import('../common/bridge.js').EventName} EventName
 */

/**
 * Listens to `event` and hands each payload to `handler`; the stop function it returns works at
 * once, also before the registration has settled, and nothing reaches `handler` after it.
 * @template {EventName} E
 * @param {SetupHost} host
 * @param {E} event
 * @param {(payload: Events[E] | null) => void} handler
 */
function listenNow(host, event, handler) {
  let stopped = false;
  /** @type {null | (() => void)} */
  let unlisten = null;
  Promise.resolve(host.listen(event, (e) => {
    if (!stopped) handler(e ? e.payload : null);
  })).then(
    (off) => {
      if (stopped) off();
      else unlisten = off;
    },
    () => {},
  );
  return () => {
    stopped = true;
    if (unlisten) unlisten();
    unlisten = null;
  };
}

/**
 * The real SetupApi over `host`, the page's bridge object.
 * @param {SetupHost} host
 */
export function realSetupApi(host) {
  /**
   * @template {CommandName} K
   * @param {K} cmd
   * @param {Commands[K]['args']} [args]
   */
  const invoke = (cmd, args) => host.invoke(cmd, args === undefined ? {} : args);
  // The stored summon section, when the settings have one.
  const storedSummon = async () => {
    const settings = await invoke('get_settings');
    return settings ? settings.summon : null;
  };
  /** @param {{ mode: 'chord' | 'longpress-y', chord?: string }} change */
  const setSummon = async (change) => {
    const settings = await invoke('get_settings');
    await invoke('set_settings', { settings: { ...settings, summon: { ...settings.summon, ...change } } });
  };
  return {
    mock: false,
    getState: () => invoke('get_setup_state'),
    saveState: async (state) => {
      await invoke('save_setup_state', { state });
    },
    hardware: () => invoke('get_hardware_profile'),
    selection: () => invoke('select_model_tier'),
    listModels: () => invoke('list_models'),
    ollamaStatus: () => invoke('ollama_status'),
    ollamaInstall: async () => {
      await invoke('ollama_install', { consent: true });
    },
    ollamaStart: async () => {
      await invoke('ollama_start');
    },
    ollamaHas: (tag) => invoke('ollama_has', { tag }),
    ollamaPull: async (tag) => {
      await invoke('ollama_pull', { tag });
    },
    ollamaCancelPull: async (tag) => {
      await invoke('ollama_cancel_pull', { tag });
    },
    onPullProgress: (callback) =>
      listenNow(host, 'ollama:pull', (p) => callback({ status: p && p.status, completed: p && p.completed, total: p && p.total })),
    downloadModel: async (id, force) => {
      await invoke('download_model', { id, force: force === true });
    },
    cancelDownload: async (id) => {
      await invoke('cancel_download', { id });
    },
    onDownloadProgress: (id, callback) =>
      listenNow(host, 'download:progress', (p) => {
        if (!p || p.id !== id) return;
        callback({ received: p.received, total: p.total ?? null, phase: p.phase ?? null });
      }),
    micStatus: () => invoke('mic_permission_status'),
    micRequest: () => invoke('mic_request_permission'),
    hotkeyStatus: () => invoke('hotkey_permission_status'),
    hotkeyRequest: async () => {
      await invoke('hotkey_request_permission');
    },
    useChordFallback: () => setSummon({ mode: 'chord' }),
    // A chord the user recorded in place of the stored one.
    useChord: (/** @type {string} */ chord) => setSummon({ mode: 'chord', chord }),
    useHoldY: () => setSummon({ mode: 'longpress-y' }),
    // The shortcut recorder listens: the back end lets the chords go meanwhile (on), then takes them again.
    summonCapture: async (/** @type {boolean} */ on) => {
      await invoke(on ? 'summon_capture_start' : 'summon_capture_end');
    },
    // The stored chord, which the skip puts into effect.
    summonChord: async () => {
      const summon = await storedSummon();
      return summon && typeof summon.chord === 'string' ? summon.chord : null;
    },
    // The summon in effect, as the sleeping mascot names it: the chord that stands in for a Hold-Y
    // that could not start, or none.
    summonDescription: async () => {
      return summonName(await readSummonInEffect({ invoke }));
    },
    setAutostart: async (on) => {
      await (on ? host.autostart.enable() : host.autostart.disable());
    },
    appVersion: () => host.getVersion(),
  };
}
