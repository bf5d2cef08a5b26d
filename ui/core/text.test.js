// UTF-16 cuts keep surrogate pairs whole; white space is Unicode white space plus U+FEFF.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cutUtf16, collapseSpaces } from './text.js';

test('cutUtf16', () => {
  const cases = [
    ['abc', 5, 'abc'],
    ['abcdef', 3, 'abc'],
    ['ab😀', 3, 'ab', 'a cut inside the pair ends before it'],
    ['ab😀', 4, 'ab😀'],
    ['ab😀c', 4, 'ab😀'],
    ['😀😀', 1, ''],
    ['a\uD800b', 2, 'a\uD800', 'a lone high surrogate is not a pair'],
    ['abc', 0, ''],
  ];
  for (const [text, max, want, why] of cases) {
    const got = cutUtf16(text, max);
    assert.equal(got, want, why || `${text}/${max}`);
    assert.ok(got.length <= max);
  }
});

test('collapseSpaces uses the page white-space set', () => {
  assert.equal(collapseSpaces('\uFEFF a \u00A0\u2003 b\n\t c \u3000'), 'a b c');
  assert.equal(collapseSpaces('a\u200Bb'), 'a\u200Bb', 'a zero-width space is not white space');
});
