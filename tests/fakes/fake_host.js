// The one fake host for the pages: stands in for the back end behind the bridge of ui/common/bridge.js
// (message handler with reply envelopes, window label, event queue, the raw-byte route) and relays
// every event a page emits to all pages, so two real pages run together with only the back end faked.
//
//   const host = new FakeHost({ answers: { get_notice: { message: 'Hi', action: null } } });
//   host.answer('audio_start', fail({ kind: 'no-device', message: 'No microphone.' }));
//   host.answerOnce('stt_start', late(200, null));      // used before the standing answer
//   host.answer('final_pass_run', held());               // replied by host.release('final_pass_run', …)
//   host.answer('attachment_from_bytes', (args, call) => …);   // args = { bytes, headers } for raw calls
//
// In-process form (node, with or without happy-dom): `host.bridge('chat')` or
// `host.bridge('chat', happyDomWindow)` gives a real bridge (createBridge) over the fake.
// Browser form: `await host.openPage(context, { label: 'chat', url })` (see pages_browser.js).
//
// Answers: a plain value is the command's value; `fail(error)` rejects with it; `late(ms, spec)`
// answers after ms; `held()` waits for `release`; a function (args, call) gives the value (a throw or
// rejection is the error). Commands without an answer get DEFAULT_ANSWERS, else "Command X not found"
// (and a problem is noted); an answer for a name that ui/common/bridge.js does not declare throws.
// Every call is recorded in `host.calls()`; every event in `host.events`.
// `host.problems` lists what the real back end would refuse or break on (unknown commands, a raw body
// that is not an ArrayBuffer, text that is not well-formed, page errors, CSP violations).

import fs from 'node:fs';
import { createBridge } from '../../ui/common/bridge.js';

/**
 * The command names that ui/common/bridge.js declares in its `Commands` type (read from its source; the
 * page tests hold that type to the back end's command table): the fake answers these and no others.
 */
export const BRIDGE_COMMANDS = Object.freeze(readDeclaredCommands());

function readDeclaredCommands() {
  const source = fs.readFileSync(new URL('../../ui/common/bridge.js', import.meta.url), 'utf8');
  const block = /@typedef \{\{\n([\s\S]*?)\n \* \}\} Commands\n/.exec(source);
  if (!block) throw new Error('fake host: no Commands type in ui/common/bridge.js');
  return [...block[1].matchAll(/^ \*   '?([\w:|]+)'?: \{ /gm)].map((m) => m[1]);
}

/** @param {string} cmd */
function declared(cmd) {
  if (!BRIDGE_COMMANDS.includes(cmd)) throw new Error(`fake host: ${cmd} is no command of the bridge (ui/common/bridge.js)`);
  return cmd;
}

const SPEC = Symbol('answer spec');
// How long a wait for a condition may take at most: only a failing test waits it out, and a loaded
// machine can be slow.
const WAIT_MS = 10000;

/** Rejects the call with `error` (a text or a {kind, message} record), after `ms`. */
export const fail = (error, ms = 0) => ({ [SPEC]: 'fail', error, ms });
/** Answers `spec` (a value or another spec) after `ms`. */
export const late = (ms, spec = null) => ({ [SPEC]: 'late', ms, spec });
/** Holds the reply until `host.release(cmd, spec)`. */
export const held = () => ({ [SPEC]: 'held' });

export const DEFAULT_SETTINGS = Object.freeze({
  summon: { mode: 'longpress-y', threshold_ms: 400, chord: 'CommandOrControl+Shift+Y' },
  finalPass: { enabled: true, timeout_seconds: 20 },
  microphone: { device: null },
  llm: { model_id: null },
  appearance: { animations: true },
});

export const COMPLETE_SETUP = Object.freeze({
  version: 1,
  consent: true,
  steps: { welcome: 'done', ollama: 'done', llm: 'done', stt: 'done', microphone: 'done', summon: 'done' },
  repair: false,
});

export const TIER = Object.freeze({
  result: 'tier', id: 'tier-small', llm_model_id: 'llm-qwen3-4b', llm_tag: 'qwen3:4b',
  stt_final_model_id: 'stt-final-whisper-base-en', stt_stream_model_id: 'stt-stream-zipformer-en-20m',
  installed_bytes: 1, disk_needed_bytes: 1, memory_needed_bytes: 1,
});

// What a machine with a finished setup and nothing going on answers.
export const DEFAULT_ANSWERS = Object.freeze({
  get_settings: DEFAULT_SETTINGS,
  get_setup_state: COMPLETE_SETUP,
  save_setup_state: null,
  setup_mock_enabled: false,
  get_notice: null,
  take_launch_summon: false,
  summon_set_paused: null,
  summon_listener_ensure: null,
  summon_capture_start: null,
  summon_capture_end: null,
  show_chat: null,
  hide_chat: null,
  focus_chat: null,
  show_context_menu: null,
  open_permission_settings: null,
  audio_start: null,
  audio_stop: null,
  audio_clear: null,
  stt_start: null,
  stt_stop: null,
  final_pass_run: { text: null, notice: null },
  get_vocabulary: [],
  audio_list_devices: [],
  llm_options_list: [],
  ollama_has: false,
  // The stored list after the add, and the savings after the record, as a fresh data folder answers.
  add_vocabulary: ['Zuvo'],
  savings_record: { prompts: 1, total_in: 120, total_out: 40, total_saved: 80, entries: [{ at: 1766620800000, tokens_in: 120, tokens_out: 40 }] },
  get_savings: { prompts: 0, total_in: 0, total_out: 0, total_saved: 0, entries: [] },
  select_model_tier: TIER,
  ollama_status: { state: 'running', version: '0.12.0' },
  ollama_start: 'already-running',
  get_update_state: { state: 'idle', update: null, received: 0, total: null },
  'plugin:window|start_dragging': null,
  'plugin:app|version': '0.1.1',
  'plugin:autostart|is_enabled': false,
  'plugin:autostart|enable': null,
  'plugin:autostart|disable': null,
  'plugin:http|fetch_cancel': null,
});

const isSpec = (v) => v !== null && typeof v === 'object' && SPEC in v;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The back end's bound on one answer (HttpFetchLimits::max_body).
const HTTP_MAX_BODY = 16 * 1024 * 1024;
const hasLoneSurrogate = (text) => /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(text);

export class FakeHost {
  /** @param {{ answers?: Record<string, any> }} [options] */
  constructor(options = {}) {
    this.standing = new Map(Object.entries(options.answers || {}).map(([cmd, spec]) => [declared(cmd), spec]));
    this.queued = new Map(); // cmd -> specs used once, in order
    this.log = []; // every call
    this.events = []; // every event sent: { from, event, payload, target }
    this.problems = [];
    this.pages = new Map(); // label -> [{ deliver(event, payloadText) }]
    this.holds = [];
    this.httpAborts = new Map();
    this.seq = 0;
  }

  // --- The answer table ---------------------------------------------------------------------------

  answer(cmd, spec) {
    this.standing.set(declared(cmd), spec);
    return this;
  }

  answerOnce(cmd, ...specs) {
    this.queued.set(declared(cmd), [...(this.queued.get(cmd) || []), ...specs]);
    return this;
  }

  /** Replies to the oldest held call of `cmd` (any command when omitted) with `spec`. */
  release(cmd, spec = null) {
    const i = this.holds.findIndex((h) => cmd === undefined || h.call.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [h] = this.holds.splice(i, 1);
    h.resolve(spec);
    return h.call.done;
  }

  heldCalls(cmd) {
    return this.holds.filter((h) => cmd === undefined || h.call.cmd === cmd).map((h) => h.call);
  }

  // --- What was asked -----------------------------------------------------------------------------

  /** Recorded calls: { seq, window, cmd, args, raw?, state: 'pending' | 'ok' | 'failed', reply, done }. */
  calls(cmd) {
    return this.log.filter((c) => cmd === undefined || c.cmd === cmd);
  }

  /** Application commands in call order, without the facility calls (events, HTTP, window). */
  commandNames({ window } = {}) {
    return this.log.filter((c) => !c.cmd.startsWith('plugin:') && (!window || c.window === window)).map((c) => c.cmd);
  }

  /** Waits until `cmd` was called `count` times; gives the last of those calls. */
  async waitForCall(cmd, { count = 1, ms = WAIT_MS } = {}) {
    await this.until(() => this.calls(cmd).length >= count, ms, `${count} call(s) of ${cmd}`);
    return this.calls(cmd)[count - 1];
  }

  /** Events with this name that a page emitted or the host pushed. */
  eventsNamed(event) {
    return this.events.filter((e) => e.event === event);
  }

  async waitForEvent(event, { count = 1, ms = WAIT_MS, where = () => true } = {}) {
    const matching = () => this.eventsNamed(event).filter((e) => where(e.payload));
    await this.until(() => matching().length >= count, ms, `${count} event(s) ${event}`);
    return matching()[count - 1];
  }

  async until(condition, ms = WAIT_MS, what = 'condition') {
    const end = Date.now() + ms;
    while (!condition()) {
      if (Date.now() > end) throw new Error(`fake host: timed out waiting for ${what}`);
      await sleep(5);
    }
  }

  /** Throws when the pages did something the real back end would refuse or break on. */
  assertClean() {
    if (this.problems.length) throw new Error('fake host problems:\n' + this.problems.join('\n'));
  }

  // --- Events -------------------------------------------------------------------------------------

  /** An event from the back end: to every page, or to the page labelled `to`. */
  push(event, payload = null, { to } = {}) {
    this.send('host', event, payload, to);
  }

  /** The four drop phases of a file drag onto the page `to`, as the web host reports them. */
  dragFiles(to, paths, { phases = ['enter', 'over', 'drop'], position = { x: 100, y: 100 } } = {}) {
    for (const phase of phases) {
      const payload = phase === 'leave' ? {} : { ...(phase === 'over' ? {} : { paths }), position };
      this.push(`zuvo://drag-${phase}`, payload, { to });
    }
  }

  send(from, event, payload, target) {
    this.events.push({ from, event, payload, target: target ?? null });
    const text = JSON.stringify(payload === undefined ? null : payload);
    for (const [label, pages] of this.pages) {
      if (target && target !== label) continue;
      for (const page of pages) page.deliver(event, text);
    }
  }

  // --- Calls --------------------------------------------------------------------------------------

  /** One message from a page: the JSON text [cmd, args]; gives the reply envelope's text. */
  async handleMessage(window, text) {
    if (typeof text !== 'string') return this.refuse(window, `message is not JSON text (${typeof text})`);
    if (hasLoneSurrogate(text)) this.problems.push(`${window}: message with a lone surrogate: ${text.slice(0, 120)}`);
    let cmd;
    let args;
    try {
      [cmd, args] = JSON.parse(text);
    } catch {
      return this.refuse(window, `message is not JSON: ${text.slice(0, 120)}`);
    }
    if (typeof cmd !== 'string') return this.refuse(window, `message without a command: ${text.slice(0, 120)}`);
    return this.call(window, cmd, args ?? {});
  }

  /** One raw-byte request (POST zuvo://localhost/ipc/<cmd>). */
  async handleRaw(window, cmd, headers, bytes, bodyKind) {
    if (bodyKind !== 'ArrayBuffer') {
      this.problems.push(`${window}: ${cmd} sent a ${bodyKind} body (WebKitGTK crashes on anything but an ArrayBuffer)`);
    }
    for (const [name, value] of Object.entries(headers)) {
      if (!/^[\x20-\x7e]*$/.test(value)) this.problems.push(`${window}: header ${name} is not plain visible ASCII`);
    }
    return this.call(window, cmd, { bytes, headers }, { raw: true });
  }

  refuse(window, why) {
    this.problems.push(`${window}: ${why}`);
    return JSON.stringify({ ok: false, error: why });
  }

  async call(window, cmd, args, { raw = false } = {}) {
    const call = { seq: ++this.seq, window, cmd, args, raw, state: 'pending', reply: undefined };
    let settle;
    call.done = new Promise((r) => (settle = r));
    this.log.push(call);
    let envelope;
    try {
      const value = await this.resolve(call, this.specFor(call));
      envelope = { ok: true, value: value === undefined ? null : value };
      call.state = 'ok';
    } catch (error) {
      envelope = { ok: false, error: error instanceof Error ? error.message : error };
      call.state = 'failed';
    }
    call.reply = envelope;
    settle(envelope);
    return JSON.stringify(envelope);
  }

  specFor(call) {
    const { cmd } = call;
    const queue = this.queued.get(cmd);
    if (queue && queue.length) return queue.shift();
    if (this.standing.has(cmd)) return this.standing.get(cmd);
    if (cmd === 'plugin:event|emit' || cmd === 'plugin:event|emit_to') return () => this.relay(call);
    if (cmd === 'plugin:http|fetch') return (args) => this.fetchFor(args);
    if (cmd === 'plugin:http|fetch_cancel' && this.httpBase) return (args) => this.httpAborts.get(args.rid)?.abort();
    if (Object.hasOwn(DEFAULT_ANSWERS, cmd)) return DEFAULT_ANSWERS[cmd];
    this.problems.push(`${call.window}: unknown command ${cmd}`);
    return fail(`Command ${cmd} not found`);
  }

  async resolve(call, spec) {
    if (typeof spec === 'function') return await spec(call.args, call);
    if (!isSpec(spec)) return structuredClone(spec);
    switch (spec[SPEC]) {
      case 'fail':
        if (spec.ms) await sleep(spec.ms);
        throw spec.error;
      case 'late':
        await sleep(spec.ms);
        return this.resolve(call, spec.spec);
      case 'held': {
        const next = await new Promise((resolve) => this.holds.push({ call, resolve }));
        return this.resolve(call, next);
      }
    }
    throw new Error('unknown answer spec');
  }

  relay(call) {
    const { event, payload, target } = call.args || {};
    if (typeof event !== 'string') throw `${call.cmd} needs the text event`;
    if (call.cmd === 'plugin:event|emit_to' && typeof target !== 'string') throw `${call.cmd} needs the text target`;
    this.send(call.window, event, payload, call.cmd === 'plugin:event|emit_to' ? target : undefined);
    return null;
  }

  // --- The pages' HTTP facility ---------------------------------------------------------------------

  /**
   * Carries the pages' HTTP requests out for real, as the back end does, with the model server's
   * fixed address 127.0.0.1:11434 mapped to `base` (a stand-in on a free port). Outside that scope the
   * request fails as it does in the application; without a route, as when no server listens.
   */
  routeHttpTo(base) {
    this.httpBase = base.replace(/\/+$/, '');
    return this;
  }

  async fetchFor(args) {
    const scope = 'http://127.0.0.1:11434/';
    if (typeof args.url !== 'string' || !args.url.startsWith(scope)) throw `url not allowed on the configured scope: ${args.url}`;
    // The application's texts: curl's explanation after "error sending request: ".
    if (!this.httpBase) throw "error sending request: Failed to connect to 127.0.0.1 port 11434 after 0 ms: Couldn't connect to server";
    const controller = new AbortController();
    this.httpAborts.set(args.rid, controller);
    try {
      const res = await fetch(this.httpBase + args.url.slice(scope.length - 1), {
        method: args.method,
        headers: args.headers,
        body: args.body ?? undefined,
        signal: controller.signal,
      });
      const body = await this.boundedBody(res, controller);
      if (body === null) {
        throw { kind: 'too-long', message: `error reading the answer from url (${args.url}): it is longer than 16 MiB` };
      }
      return { status: res.status, statusText: res.statusText, url: args.url, headers: [...res.headers.entries()], body };
    } catch (e) {
      if (e && e.kind === 'too-long') throw e;
      throw controller.signal.aborted ? 'Request cancelled' : `error sending request: ${e.cause?.message || e.message}`;
    } finally {
      this.httpAborts.delete(args.rid);
    }
  }

  /** The answer's text, or null when it goes past the bound (the rest is not read). */
  async boundedBody(res, controller) {
    const chunks = [];
    let size = 0;
    const reader = res.body ? res.body.getReader() : null;
    for (let step = reader && (await reader.read()); step && !step.done; step = await reader.read()) {
      size += step.value.length;
      if (size > HTTP_MAX_BODY) {
        controller.abort();
        return null;
      }
      chunks.push(step.value);
    }
    const bytes = new Uint8Array(size);
    chunks.reduce((at, chunk) => (bytes.set(chunk, at), at + chunk.length), 0);
    return new TextDecoder().decode(bytes);
  }

  // --- Attaching pages ----------------------------------------------------------------------------

  addPage(label, page) {
    if (!this.pages.has(label)) this.pages.set(label, []);
    this.pages.get(label).push(page);
    return () => {
      const list = this.pages.get(label) || [];
      const i = list.indexOf(page);
      if (i >= 0) list.splice(i, 1);
    };
  }

  /**
   * In-process form: installs the fake's message handler, window label, event queue and raw-byte
   * route on `win` (a happy-dom Window, or a plain object) and gives the real bridge over it.
   * Events reach the page in order, each in a task of its own, as evaluate_javascript delivers them.
   */
  bridge(label, win = {}) {
    installHostGlobals(win, label, {
      post: (text) => this.handleMessage(label, text),
      raw: (cmd, headers, bytes, kind) => this.handleRaw(label, cmd, headers, bytes, kind),
    });
    let chain = Promise.resolve();
    const detach = this.addPage(label, {
      deliver: (event, text) => {
        chain = chain.then(() => new Promise((r) => setTimeout(r, 0))).then(() => win.__ZUVO_IPC__.event(event, text));
      },
    });
    const bridge = createBridge(win);
    bridge.detach = detach;
    return bridge;
  }
}

/**
 * The globals the web host gives every page, as the page sees them. Runs in node for the in-process
 * form and, as source text, inside the browser (see pages_browser.js): keep it self-contained.
 */
export function installHostGlobals(win, label, host) {
  win.__ZUVO_WINDOW__ = Object.freeze({ label });
  if (!win.__ZUVO_IPC__) {
    const q = [];
    win.__ZUVO_IPC__ = { queue: q, event: (n, p) => q.push([n, p]) };
  }
  win.webkit = { messageHandlers: { zuvo: { postMessage: (text) => host.post(text) } } };
  const prefix = 'zuvo://localhost/ipc/';
  const realFetch = typeof win.fetch === 'function' ? win.fetch.bind(win) : null;
  win.fetch = async (input, init = {}) => {
    const url = typeof input === 'string' ? input : String(input && input.url);
    if (!url.startsWith(prefix)) {
      if (!realFetch) throw new TypeError('Failed to fetch');
      return realFetch(input, init);
    }
    const body = init.body;
    const kind = body instanceof ArrayBuffer ? 'ArrayBuffer' : body == null ? 'empty' : (body.constructor && body.constructor.name) || typeof body;
    const bytes = body instanceof ArrayBuffer ? new Uint8Array(body) : new Uint8Array(0);
    const headers = {};
    const given = init.headers || {};
    const pairs = typeof given.entries === 'function' ? [...given.entries()] : Object.entries(given);
    for (const [k, v] of pairs) headers[String(k).toLowerCase()] = String(v);
    const text = await host.raw(decodeURIComponent(url.slice(prefix.length)), headers, bytes, kind);
    return { ok: true, status: 200, text: async () => text };
  };
}
