// @ts-check
import { createHttp } from './http_facility.js';

// The page side of the bridge: commands, events, window dragging, file drops and the page facilities.
// Calls cross as JSON text and answers come back as {"ok":true,"value":…} / {"ok":false,"error":…}.

/**
 * The application's settings as the pages read them; the back end checks every member it is given.
 * @typedef {{ summon: { mode: string, threshold_ms: number, chord: string } } & Record<string, unknown>} Settings
 * @typedef {{ name: string, type_label: string, size_bytes: number, text: string, truncated: boolean }} Attachment
 * @typedef {{ result: 'tier' | 'unsupported', llm_tag?: string, reason?: string } & Record<string, unknown>} TierChoice
 * @typedef {{ state: 'running' | 'installed' | 'missing', path?: string, version?: string }} OllamaStatus
 * @typedef {{ rid: number, url: string, method: string, headers: [string, string][], body: string | null }} HttpRequest
 * @typedef {ArrayBuffer | ArrayBufferView | Blob} RawBody
 * @typedef {{ state: 'idle' | 'downloading' | 'ready', update: Record<string, unknown> | null, received: number,
 *   total: number | null, error?: string }} UpdateStateAnswer
 */

/**
 * Every command a page may invoke: where the back end runs it (on its main thread or as a task; the
 * framework's own facilities have none), its arguments and the value it answers with. Values the
 * pages check member by member before use are `unknown`. bridge_commands.test.js holds this to the
 * command table and the facility grants that the back end prints.
 * @typedef {{
 *   'plugin:app|version': { args: {}, value: string },
 *   'plugin:event|emit': { args: { event: string, payload: unknown }, value: null },
 *   'plugin:event|emit_to': { args: { target: string, event: string, payload: unknown }, value: null },
 *   'plugin:window|start_dragging': { args: {}, value: null },
 *   'plugin:autostart|enable': { args: {}, value: null },
 *   'plugin:autostart|disable': { args: {}, value: null },
 *   'plugin:autostart|is_enabled': { args: {}, value: boolean },
 *   'plugin:dialog|open': { args: { options: object }, value: string | string[] | null },
 *   'plugin:dialog|save': { args: { options: object }, value: string | null },
 *   'plugin:http|fetch': { args: HttpRequest, value: unknown },
 *   'plugin:http|fetch_cancel': { args: { rid: number }, value: null },
 *   quit_app: { runs: 'main', args: {}, value: null },
 *   show_chat: { runs: 'main', args: {}, value: null },
 *   hide_chat: { runs: 'main', args: {}, value: null },
 *   focus_chat: { runs: 'main', args: {}, value: null },
 *   show_context_menu: { runs: 'main', args: {}, value: null },
 *   get_settings: { runs: 'main', args: {}, value: Settings },
 *   set_settings: { runs: 'main', args: { settings: object }, value: Settings },
 *   reset_everything: { runs: 'main', args: {}, value: Settings },
 *   get_vocabulary: { runs: 'main', args: {}, value: string[] },
 *   set_vocabulary: { runs: 'main', args: { words: string[] }, value: unknown },
 *   add_vocabulary: { runs: 'main', args: { word: string }, value: unknown },
 *   vocabulary_import: { runs: 'task', args: { path: string }, value: unknown },
 *   vocabulary_export: { runs: 'task', args: { path: string }, value: unknown },
 *   get_savings: { runs: 'main', args: {}, value: unknown },
 *   savings_record: { runs: 'main', args: { tokensIn: number, tokensOut: number }, value: unknown },
 *   audio_start: { runs: 'main', args: {}, value: unknown },
 *   audio_stop: { runs: 'main', args: {}, value: unknown },
 *   audio_clear: { runs: 'main', args: {}, value: unknown },
 *   audio_list_devices: { runs: 'main', args: {}, value: unknown },
 *   stt_start: { runs: 'task', args: {}, value: unknown },
 *   stt_stop: { runs: 'task', args: {}, value: unknown },
 *   final_pass_run: { runs: 'task', args: {}, value: { text: string | null, notice: string | null } },
 *   ollama_status: { runs: 'task', args: {}, value: OllamaStatus },
 *   ollama_start: { runs: 'task', args: {}, value: 'started' | 'already-running' },
 *   ollama_install: { runs: 'task', args: { consent: boolean }, value: unknown },
 *   ollama_pull: { runs: 'task', args: { tag: string }, value: unknown },
 *   ollama_cancel_pull: { runs: 'main', args: { tag: string }, value: unknown },
 *   ollama_list: { runs: 'task', args: {}, value: unknown },
 *   ollama_has: { runs: 'task', args: { tag: string }, value: boolean },
 *   list_models: { runs: 'main', args: {}, value: unknown },
 *   download_model: { runs: 'task', args: { id: string, force: boolean }, value: unknown },
 *   cancel_download: { runs: 'main', args: { id: string }, value: unknown },
 *   llm_options_list: { runs: 'task', args: {}, value: unknown },
 *   select_model_tier: { runs: 'task', args: {}, value: TierChoice },
 *   get_hardware_profile: { runs: 'main', args: {}, value: unknown },
 *   get_setup_state: { runs: 'main', args: {}, value: unknown },
 *   save_setup_state: { runs: 'main', args: { state: import('../core/setup_record.js').SetupState }, value: unknown },
 *   setup_mock_enabled: { runs: 'main', args: {}, value: boolean },
 *   mic_permission_status: { runs: 'main', args: {}, value: unknown },
 *   mic_request_permission: { runs: 'task', args: {}, value: unknown },
 *   hotkey_permission_status: { runs: 'main', args: {}, value: unknown },
 *   hotkey_request_permission: { runs: 'task', args: {}, value: unknown },
 *   open_permission_settings: { runs: 'main', args: {}, value: unknown },
 *   get_notice: { runs: 'main', args: {}, value: unknown },
 *   summon_set_paused: { runs: 'main', args: { paused: boolean }, value: unknown },
 *   take_launch_summon: { runs: 'main', args: {}, value: boolean },
 *   summon_capture_start: { runs: 'main', args: {}, value: unknown },
 *   summon_capture_end: { runs: 'main', args: {}, value: unknown },
 *   summon_listener_ensure: { runs: 'task', args: {}, value: unknown },
 *   attachment_from_path: { runs: 'task', args: { path: string }, value: Attachment },
 *   attachment_from_bytes: { runs: 'task', args: RawBody, value: Attachment },
 *   check_for_update: { runs: 'task', args: {}, value: unknown },
 *   download_update: { runs: 'task', args: {}, value: unknown },
 *   cancel_update_download: { runs: 'main', args: {}, value: unknown },
 *   install_update: { runs: 'task', args: {}, value: unknown },
 *   open_release_page: { runs: 'main', args: { url: string }, value: unknown },
 *   get_update_state: { runs: 'main', args: {}, value: UpdateStateAnswer },
 * }} Commands
 * @typedef {keyof Commands} CommandName
 * @typedef {{ [K in CommandName]: {} extends Commands[K]['args'] ? K : never }[CommandName]} PlainCommand
 */

/**
 * Every event that reaches a page, with its payload: from the back end (audio, speech, keys, tray,
 * downloads, settings, file drops) and from the pages themselves (the controller's mirrors).
 * @typedef {{
 *   'app:state': unknown, 'app:view': unknown, 'app:transcript': unknown, 'app:notice': unknown,
 *   'app:progress': unknown, 'app:result': unknown, 'app:error': unknown, 'app:event': unknown,
 *   'app:attachments-clear': null, 'app:settings-open': boolean,
 *   'audio:level': unknown, 'audio:error': unknown,
 *   'stt:partial': unknown, 'stt:final': unknown, 'stt:final-progress': unknown,
 *   'hotkey:summon': unknown, 'tray:toggle': unknown, 'tray:about': unknown,
 *   'settings:changed': unknown, 'update:progress': { received: number, total: number | null },
 *   'update:state': UpdateStateAnswer,
 *   'download:progress': { id: string, received: number, total: number | null, phase?: string },
 *   'ollama:pull': { status: string, completed: number | null, total: number | null },
 *   'zuvo://drag-enter': DropPayload, 'zuvo://drag-over': DropPayload, 'zuvo://drag-drop': DropPayload,
 *   'zuvo://drag-leave': DropPayload,
 * }} Events
 * @typedef {keyof Events} EventName
 * @typedef {Record<string, unknown> | null} DropPayload
 * @typedef {'zuvo://drag-enter' | 'zuvo://drag-over' | 'zuvo://drag-drop' | 'zuvo://drag-leave'} DropEventName
 */

/**
 * @template {EventName} E
 * @typedef {{ event: E, id: number, payload: Events[E] }} BridgeEvent
 */

/** @typedef {ReturnType<typeof createBridge>} Bridge */

/** @type {[DropEventName, string][]} */
const DROP_EVENTS = [
  ['zuvo://drag-enter', 'enter'],
  ['zuvo://drag-over', 'over'],
  ['zuvo://drag-drop', 'drop'],
  ['zuvo://drag-leave', 'leave'],
];

// A lone surrogate would make the whole message unreadable on the other side.
/** @param {string} text */
export function toWellFormed(text) {
  if (typeof text.toWellFormed === 'function') return text.toWellFormed();
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        out += text[i] + text[i + 1];
        i++;
        continue;
      }
      out += '\ufffd';
    } else if (c >= 0xdc00 && c <= 0xdfff) {
      out += '\ufffd';
    } else {
      out += text[i];
    }
  }
  return out;
}

/** @param {string} key @param {unknown} value */
function wellFormedReplacer(key, value) {
  if (typeof value === 'string') return toWellFormed(value);
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    /** @type {Record<string, unknown> | null} */
    let clean = null;
    for (const k of Object.keys(value)) {
      if (toWellFormed(k) !== k) {
        clean = {};
        break;
      }
    }
    if (clean) {
      for (const [k, v] of Object.entries(value)) clean[toWellFormed(k)] = v;
      return clean;
    }
  }
  return value;
}

// The JSON text of a value with every string (and member name) well-formed.
/** @param {unknown} value */
export function encodeJson(value) {
  const text = JSON.stringify(value === undefined ? null : value, wellFormedReplacer);
  return text === undefined ? 'null' : text;
}

/** @param {unknown} body @returns {body is RawBody} */
function isRaw(body) {
  return (
    body instanceof ArrayBuffer ||
    ArrayBuffer.isView(body) ||
    (typeof Blob !== 'undefined' && body instanceof Blob)
  );
}

// WebKitGTK crashes on Blob request bodies: the route only ever sees an ArrayBuffer.
/** @param {RawBody} body @returns {Promise<ArrayBuffer>} */
export async function toArrayBuffer(body) {
  if (body instanceof ArrayBuffer) return body;
  if (ArrayBuffer.isView(body)) {
    // A copy, so that a view of a shared buffer also gives a plain ArrayBuffer.
    return new Uint8Array(body.buffer, body.byteOffset, body.byteLength).slice().buffer;
  }
  return await body.arrayBuffer();
}

/** @param {string} replyText */
function settle(replyText) {
  let envelope;
  try {
    envelope = JSON.parse(replyText);
  } catch {
    throw new Error('malformed answer from the application');
  }
  if (envelope && envelope.ok === true) return envelope.value;
  throw envelope ? envelope.error : 'malformed answer from the application';
}

/**
 * The window as the bridge uses it: WebKit's message handler, fetch for raw bodies, and what the
 * application's bootstrap script put there.
 * @typedef {{
 *   webkit?: { messageHandlers?: { zuvo?: { postMessage(text: string): Promise<string> } } },
 *   fetch(url: string, init: { method: string, body: ArrayBuffer, headers: Record<string, string> }): Promise<{ text(): Promise<string> }>,
 *   __ZUVO_WINDOW__?: { label: string },
 *   __ZUVO_IPC__?: { queue?: [string, string][], event?: (event: string, payloadText: string) => void },
 * }} BridgeWindow
 */

/** @param {BridgeWindow} win */
export function createBridge(win) {
  /** @type {Map<string, Map<number, (e: BridgeEvent<any>) => void>>} */
  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextId = 1;

  const channel = () => {
    const handler = win.webkit && win.webkit.messageHandlers && win.webkit.messageHandlers.zuvo;
    if (!handler) throw new Error('the application bridge is not available');
    return handler;
  };

  /**
   * invoke(cmd, args) with a JSON object; invoke(cmd, bytes, {headers}) for the raw-byte route.
   * @template {CommandName} K
   * @param {K} cmd
   * @param {Commands[K]['args']} [args]
   * @param {{ headers?: Record<string, string> }} [options]
   * @returns {Promise<Commands[K]['value']>}
   */
  async function invoke(cmd, args = {}, options = {}) {
    if (isRaw(args)) {
      const body = await toArrayBuffer(args);
      const response = await win.fetch('zuvo://localhost/ipc/' + encodeURIComponent(cmd), {
        method: 'POST',
        body,
        headers: options.headers || {},
      });
      return settle(await response.text());
    }
    const reply = await channel().postMessage(encodeJson([cmd, args]));
    return settle(reply);
  }

  /** @param {string} event @param {string} payloadText */
  function dispatch(event, payloadText) {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      payload = null;
    }
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload });
      } catch (e) {
        console.error('event handler for', event, 'failed:', e);
      }
    }
  }

  /**
   * @template {EventName} E
   * @param {E} event
   * @param {(e: BridgeEvent<E>) => void} handler
   */
  function listenNow(event, handler) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
    };
  }

  /**
   * Listeners hear events of every target that reaches this window.
   * @template {EventName} E
   * @param {E} event
   * @param {(e: BridgeEvent<E>) => void} handler
   */
  async function listen(event, handler) {
    return listenNow(event, handler);
  }

  /**
   * @template {EventName} E
   * @param {E} event
   * @param {(e: BridgeEvent<E>) => void} handler
   */
  async function once(event, handler) {
    const unlisten = listenNow(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  }

  /** @param {string} event @param {unknown} [payload] */
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  /** @param {string} target @param {string} event @param {unknown} [payload] */
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });

  /** @param {(drop: { type: string } & Record<string, unknown>) => void} handler */
  async function onDragDropEvent(handler) {
    const offs = DROP_EVENTS.map(([event, type]) =>
      listenNow(event, (e) => handler({ type, ...(e.payload || {}) })),
    );
    return () => offs.forEach((off) => off());
  }

  const label = () => (win.__ZUVO_WINDOW__ && win.__ZUVO_WINDOW__.label) || '';
  const startDragging = () => invoke('plugin:window|start_dragging');

  /**
   * Elements marked data-zuvo-drag-region move their window when pressed.
   * @param {{ addEventListener?(type: 'mousedown', listener: (e: MouseEvent) => void): void } | null} doc
   */
  function installDragRegions(doc) {
    if (!doc || !doc.addEventListener) return;
    doc.addEventListener('mousedown', (e) => {
      const target = /** @type {{ closest?: Element['closest'] } | null} */ (e.target);
      if (e.button !== 0 || !target || !target.closest) return;
      const region = target.closest('[data-zuvo-drag-region]');
      if (!region || target.closest('button, input, textarea, select, a, [data-zuvo-no-drag]')) return;
      e.preventDefault();
      startDragging().catch(() => {});
    });
  }

  // Take over from the bootstrap queue, keeping the order of events that came before us.
  const ipc = win.__ZUVO_IPC__ || { queue: [] };
  const early = ipc.queue || [];
  win.__ZUVO_IPC__ = { queue: [], event: dispatch };
  for (const [event, payload] of early) dispatch(event, payload);

  return {
    invoke,
    listen,
    once,
    emit,
    emitTo,
    label,
    currentWindow: () => ({ label: label() }),
    startDragging,
    onDragDropEvent,
    installDragRegions,
    getVersion: () => invoke('plugin:app|version'),
    autostart: {
      enable: () => invoke('plugin:autostart|enable'),
      disable: () => invoke('plugin:autostart|disable'),
      isEnabled: () => invoke('plugin:autostart|is_enabled'),
    },
    dialog: {
      open: (options = {}) => invoke('plugin:dialog|open', { options }),
      save: (options = {}) => invoke('plugin:dialog|save', { options }),
    },
    // --- HTTP facility: requests to the local model server, made by the back end (http_facility.js) ---
    http: createHttp(invoke),
  };
}

const root = typeof window !== 'undefined' ? window : null;
export const bridge = root ? createBridge(root) : null;
if (root) {
  root.__ZUVO__ = bridge;
  if (typeof document !== 'undefined') bridge.installDragRegions(document);
}

// The page's bridge; outside the application (a test without a window) there is none.
const live = () => {
  if (!bridge) throw new Error('the application bridge is not available');
  return bridge;
};

/** @type {Bridge['invoke']} */
export const invoke = (cmd, args, options) => live().invoke(cmd, args, options);
/** @type {Bridge['listen']} */
export const listen = (event, handler) => live().listen(event, handler);
/** @type {Bridge['once']} */
export const once = (event, handler) => live().once(event, handler);
/** @type {Bridge['emit']} */
export const emit = (event, payload) => live().emit(event, payload);
/** @type {Bridge['emitTo']} */
export const emitTo = (target, event, payload) => live().emitTo(target, event, payload);
export const startDragging = () => live().startDragging();
/** @type {Bridge['onDragDropEvent']} */
export const onDragDropEvent = (handler) => live().onDragDropEvent(handler);
export const currentLabel = () => live().label();
export const getVersion = () => live().getVersion();

// --- HTTP facility (page-side call of the back end's scoped requests) ---
/** @type {Bridge['http']} */
export const http = { fetch: (url, init) => live().http.fetch(url, init) };
