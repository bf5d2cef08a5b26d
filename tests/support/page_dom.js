// Renders a preact view into a happy-dom window for node tests, over the real page bridge and the fake host.
import { Window } from 'happy-dom';
import { h, render } from 'preact';
import { act } from 'preact/test-utils';
import { FakeHost } from '../fakes/fake_host.js';

// The shared fake host in its in-process form, answering from `answers` (values, specs of fake_host.js,
// or functions of the arguments that throw to fail), with the real page bridge over it.
export function tableHost(win, answers) {
  const fake = new FakeHost({ answers });
  const bridge = fake.bridge('chat', win);
  return {
    fake,
    bridge,
    called: (cmd) => fake.calls(cmd).map((c) => c.args),
    async push(event, payload) {
      fake.push(event, payload);
      await settle();
    },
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
    // A click as the user gives it: the page renders (microtasks), but no frame or timer runs.
    async clickBeforeNextFrame(text) {
      byText(text).click();
      for (let i = 0; i < 10; i++) await Promise.resolve();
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
