import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { h, render } from 'preact';
import { ProgressBar, formatBytes, percentOf } from './progress.js';

test('formatBytes uses decimal units at their edges', () => {
  const cases = [
    [0, '0 KB'],
    [499, '0 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1 MB'],
    [123_456_789, '123 MB'],
    [999_999_999, '1000 MB'],
    [1e9, '1.0 GB'],
    [2_497_293_316, '2.5 GB'],
    [-5_000, '0 KB'],
    [undefined, '0 KB'],
  ];
  for (const [n, shown] of cases) assert.equal(formatBytes(n), shown, `${n}`);
});

test('percentOf is whole, bounded and unknown without a positive total', () => {
  const cases = [
    [50, 200, 25],
    [1, 3, 33],
    [2, 3, 67],
    [0, 10, 0],
    [300, 200, 100],
    [-5, 200, 0],
    [5, 0, null],
    [5, -1, null],
    [5, null, null],
    [5, undefined, null],
  ];
  for (const [received, total, pct] of cases) assert.equal(percentOf(received, total), pct, `${received}/${total}`);
});

test('the bar shows a known percent as its value and is busy without one', () => {
  const { document } = new Window();
  const root = document.createElement('div');
  render(h(ProgressBar, { percent: 42, label: 'Update download' }), root);
  let bar = root.querySelector('[role=progressbar]');
  assert.equal(bar.getAttribute('aria-label'), 'Update download');
  assert.equal(bar.getAttribute('aria-valuenow'), '42');
  assert.equal(bar.getAttribute('aria-valuemin'), '0');
  assert.equal(bar.getAttribute('aria-valuemax'), '100');
  assert.equal(bar.hasAttribute('aria-busy'), false);
  assert.equal(bar.firstChild.style.width, '42%');

  render(h(ProgressBar, { percent: null, label: 'Update download' }), root);
  bar = root.querySelector('[role=progressbar]');
  assert.equal(bar.hasAttribute('aria-valuenow'), false);
  assert.equal(bar.getAttribute('aria-busy'), 'true');
  assert.ok(bar.classList.contains('zuvo-progress-busy'));
  assert.equal(bar.firstChild.style.width, '', 'the sliding fill takes its width from the style sheet');
});
