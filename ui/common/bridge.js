import { createHttp } from './http_facility.js';

// The page side of the bridge: commands, events, window dragging, file drops and the page facilities.
// Calls cross as JSON text and answers come back as {"ok":true,"value":…} / {"ok":false,"error":…}.

const DROP_EVENTS = {
  'zuvo://drag-enter': 'enter',
  'zuvo://drag-over': 'over',
  'zuvo://drag-drop': 'drop',
  'zuvo://drag-leave': 'leave',
};

// A lone surrogate would make the whole message unreadable on the other side.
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

function wellFormedReplacer(key, value) {
  if (typeof value === 'string') return toWellFormed(value);
  if (value && typeof value === 'object' && !Array.isArray(value)) {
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
export function encodeJson(value) {
  const text = JSON.stringify(value === undefined ? null : value, wellFormedReplacer);
  return text === undefined ? 'null' : text;
}

function isRaw(body) {
  return (
    body instanceof ArrayBuffer ||
    ArrayBuffer.isView(body) ||
    (typeof Blob !== 'undefined' && body instanceof Blob)
  );
}

// WebKitGTK crashes on Blob request bodies: the route only ever sees an ArrayBuffer.
export async function toArrayBuffer(body) {
  if (body instanceof ArrayBuffer) return body;
  if (ArrayBuffer.isView(body)) {
    return body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength);
  }
  return await body.arrayBuffer();
}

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

export function createBridge(win) {
  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextId = 1;

  const channel = () => {
    const handler = win.webkit && win.webkit.messageHandlers && win.webkit.messageHandlers.zuvo;
    if (!handler) throw new Error('the application bridge is not available');
    return handler;
  };

  // invoke(cmd, args) with a JSON object; invoke(cmd, bytes, {headers}) for the raw-byte route.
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

  function listenNow(event, handler) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
    };
  }

  // Listeners hear events of every target that reaches this window.
  async function listen(event, handler) {
    return listenNow(event, handler);
  }

  async function once(event, handler) {
    const unlisten = listenNow(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  }

  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });

  async function onDragDropEvent(handler) {
    const offs = Object.entries(DROP_EVENTS).map(([event, type]) =>
      listenNow(event, (e) => handler({ type, ...(e.payload || {}) })),
    );
    return () => offs.forEach((off) => off());
  }

  const label = () => (win.__ZUVO_WINDOW__ && win.__ZUVO_WINDOW__.label) || '';
  const startDragging = () => invoke('plugin:window|start_dragging');

  // Elements marked data-zuvo-drag-region move their window when pressed.
  function installDragRegions(doc) {
    if (!doc || !doc.addEventListener) return;
    doc.addEventListener('mousedown', (e) => {
      if (e.button !== 0 || !e.target || !e.target.closest) return;
      const region = e.target.closest('[data-zuvo-drag-region]');
      if (!region || e.target.closest('button, input, textarea, select, a, [data-zuvo-no-drag]')) return;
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

export const invoke = (...a) => bridge.invoke(...a);
export const listen = (...a) => bridge.listen(...a);
export const once = (...a) => bridge.once(...a);
export const emit = (...a) => bridge.emit(...a);
export const emitTo = (...a) => bridge.emitTo(...a);
export const startDragging = () => bridge.startDragging();
export const onDragDropEvent = (h) => bridge.onDragDropEvent(h);
export const currentLabel = () => bridge.label();
export const getVersion = () => bridge.getVersion();

// --- HTTP facility (page-side call of the back end's scoped requests) ---
export const http = { fetch: (url, init) => bridge.http.fetch(url, init) };
