// Renders a preact view into a happy-dom window for node tests, over the real page bridge.
import { Window } from 'happy-dom';
import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import { createBridge } from '../../ui/common/bridge.js';

// A host answering commands from a table: each entry is a value or a function (args) => value;
// a function that throws (or returns a rejected promise) makes the command fail with that value.
// Unknown commands fail, so a view calling something unexpected shows up in the test.
export function tableHost(win, table) {
  const calls = [];
  win.webkit = {
    messageHandlers: {
      zuvo: {
        postMessage: async (text) => {
          const [cmd, args] = JSON.parse(text);
          calls.push([cmd, args]);
          if (!Object.hasOwn(table, cmd)) return JSON.stringify({ ok: false, error: `no answer for ${cmd}` });
          try {
            const entry = table[cmd];
            const value = typeof entry === 'function' ? await entry(args) : entry;
            return JSON.stringify({ ok: true, value: value === undefined ? null : value });
          } catch (error) {
            return JSON.stringify({ ok: false, error });
          }
        },
      },
    },
  };
  win.__ZUVO_WINDOW__ = { label: 'chat' };
  const bridge = createBridge(win);
  return {
    bridge,
    calls,
    table,
    called: (cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a),
    push: (event, payload) => act(() => win.__ZUVO_IPC__.event(event, JSON.stringify(payload))),
  };
}

// Lets pending answers, effects and renders run.
export async function settle() {
  for (let i = 0; i < 4; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
}

export async function mount(component, props, table = {}) {
  const win = new Window({ width: 420, height: 560, url: 'zuvo://localhost/' });
  const doc = win.document;
  const root = doc.createElement('div');
  doc.body.appendChild(root);
  const host = tableHost(win, table);
  const show = (p) => act(() => render(h(component, { host: host.bridge, ...p }), root));
  await show(props);
  await settle();
  const byText = (text, selector = 'button') =>
    [...root.querySelectorAll(selector)].find((el) => el.textContent.trim() === text) || null;
  return {
    win,
    doc,
    root,
    host,
    rerender: show,
    unmount: () => act(() => render(null, root)),
    text: () => root.textContent,
    byText,
    byLabel: (label) => root.querySelector(`[aria-label="${label}"]`),
    async click(text) {
      const el = typeof text === 'string' ? byText(text) : text;
      if (!el) throw new Error(`no button "${text}"`);
      await act(() => el.click());
      await settle();
    },
    async key(type, init, target = win) {
      const e = new win.KeyboardEvent(type, { bubbles: true, cancelable: true, ...init });
      await act(() => target.dispatchEvent(e));
      return e;
    },
    async fire(target, type) {
      await act(() => target.dispatchEvent(new win.Event(type, { bubbles: type !== 'blur' && type !== 'focus' })));
      await settle();
    },
    async type(el, value) {
      el.value = value;
      await act(() => el.dispatchEvent(new win.Event('input', { bubbles: true })));
    },
    async change(el, value) {
      el.value = value;
      await act(() => el.dispatchEvent(new win.Event('change', { bubbles: true })));
      await settle();
    },
  };
}
