// The focus at a change of screen: on the heading at once or once it appears, never into a hidden
// screen, never taken back from where the user put it meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { focusScreen } from './focus.js';

const tick = () => new Promise((r) => setTimeout(r, 0));

function screen(html) {
  const win = new Window();
  const doc = win.document;
  doc.body.innerHTML = html;
  return { doc, root: doc.querySelector('#root'), active: () => doc.activeElement };
}

test('the heading of the screen shown gets the focus, by script only; a hidden screen gets none', () => {
  const { root, active } = screen('<div id="root"><div hidden><h3>Old</h3></div><section><h3>New</h3><button>Go</button></section></div>');
  focusScreen(root, 'h3');
  assert.equal(active().textContent, 'New', 'the heading in the hidden part is passed over');
  assert.equal(active().getAttribute('tabindex'), '-1');

  const hidden = screen('<div hidden><div id="root"><h3>Behind</h3></div></div><button id="b">Here</button>');
  hidden.doc.querySelector('#b').focus();
  focusScreen(hidden.root, 'h3');
  assert.equal(hidden.active().textContent, 'Here');
});

test('a screen still loading gets the focus when its heading appears, unless the focus went elsewhere', async () => {
  const loading = screen('<div id="root"><p>Loading…</p></div>');
  focusScreen(loading.root, 'h2');
  assert.equal(loading.active(), loading.doc.body);
  loading.root.innerHTML = '<h2>Settings</h2>';
  await tick();
  assert.equal(loading.active().textContent, 'Settings');

  const moved = screen('<div id="root"><p>Loading…</p></div><button id="b">Elsewhere</button>');
  focusScreen(moved.root, 'h2');
  moved.doc.querySelector('#b').focus();
  moved.root.innerHTML = '<h2>Settings</h2>';
  await tick();
  assert.equal(moved.active().textContent, 'Elsewhere');

  const stopped = screen('<div id="root"><p>Loading…</p></div>');
  focusScreen(stopped.root, 'h2')();
  stopped.root.innerHTML = '<h2>Settings</h2>';
  await tick();
  assert.equal(stopped.active(), stopped.doc.body, 'a screen that left stops waiting');
});
