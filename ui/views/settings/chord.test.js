import { test } from 'node:test';
import assert from 'node:assert/strict';
import keys from './chord_keys.json' with { type: 'json' };
import labels from '../../../tests/support/chord_labels.json' with { type: 'json' };
import { REFUSED_KEY, SHIFT_ALONE, chordLabel, chordModifiers, chordWords, classifyChordPress, heldLabel } from './chord.js';

test('chordLabel shows each part as its key symbol', () => {
  const cases = [
    ['CommandOrControl+Shift+Y', '⌃⇧Y'],
    ['CmdOrCtrl+cmdorcontrol+CommandOrCtrl+control+Ctrl', '⌃⌃⌃⌃⌃'],
    ['Command+Cmd+Super+Meta', '⌘⌘⌘⌘'],
    ['Alt+Option+Shift', '⌥⌥⇧'],
    ['Super+Alt+Space', '⌘⌥Space'],
    ['ctrl+ArrowUp+ArrowDown+ArrowLeft+ArrowRight', '⌃↑↓←→'],
    ['Ctrl+Minus+Equal+BracketLeft+BracketRight+Backslash', '⌃-=[]\\'],
    ['Ctrl+Semicolon+Quote+Comma+Period+Slash+Backquote', "⌃;',./`"],
    ['Ctrl+KeyK+keyq+Digit5+digit0', '⌃KQ50'],
    ['Ctrl+k+5+;', '⌃K5;'],
    ['Ctrl+F5+NumpadAdd+Enter+Numpad7', '⌃F5NumpadAddEnterNumpad7'],
    ['Ctrl+KeyKK+Digit55', '⌃KeyKKDigit55'],
    [' Ctrl + + Shift ++ Y ', '⌃⇧Y'],
    ['', ''],
    ['+', ''],
  ];
  for (const [chord, shown] of cases) assert.equal(chordLabel(chord), shown, chord);
});

// The back end's notices name chords by the same table (chord_test.cpp).
test('chordWords names the keys as the back end does', () => {
  assert.ok(labels.rows.length >= 10);
  for (const [chord, words] of labels.rows) assert.equal(chordWords(chord), words, chord);
});

test('heldLabel ends with an ellipsis', () => {
  assert.equal(heldLabel([]), '…');
  assert.equal(heldLabel(['CommandOrControl', 'Shift']), '⌃⇧…');
  assert.equal(heldLabel(['Super']), '⌘…');
});

test('chordModifiers come in chord order, Super from the caller', () => {
  const all = { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true };
  assert.deepEqual(chordModifiers(all, true), ['CommandOrControl', 'Super', 'Alt', 'Shift']);
  assert.deepEqual(chordModifiers(all), ['CommandOrControl', 'Alt', 'Shift'], 'metaKey is never read');
  assert.deepEqual(chordModifiers({ shiftKey: true }), ['Shift']);
  assert.deepEqual(chordModifiers({}), []);
});

test('every main key ends a chord with its name, and needs more than Shift', () => {
  for (const [code, name] of Object.entries(keys.main_keys)) {
    assert.deepEqual(classifyChordPress({ code, ctrlKey: true, shiftKey: true }), {
      kind: 'shortcut',
      chord: `CommandOrControl+Shift+${name}`,
    });
    assert.deepEqual(classifyChordPress({ code, altKey: true }, true), { kind: 'shortcut', chord: `Super+Alt+${name}` });
    assert.deepEqual(classifyChordPress({ code, shiftKey: true }), { kind: 'invalid', message: SHIFT_ALONE });
    assert.deepEqual(classifyChordPress({ code }), { kind: 'invalid', message: SHIFT_ALONE });
  }
  assert.equal(Object.keys(keys.main_keys).length, 26 + 10 + 24 + 16 + 25);
});

test('the recorder cases of a Linux keyboard', () => {
  const cases = [
    [{ code: 'KeyK', ctrlKey: true, shiftKey: true }, false, 'CommandOrControl+Shift+K', '⌃⇧K'],
    [{ code: 'Space', ctrlKey: true, altKey: true }, false, 'CommandOrControl+Alt+Space', '⌃⌥Space'],
    [{ code: 'Space', altKey: true }, true, 'Super+Alt+Space', '⌘⌥Space'],
    [{ code: 'Digit5', ctrlKey: true }, false, 'CommandOrControl+5', '⌃5'],
    [{ code: 'F5', ctrlKey: true }, false, 'CommandOrControl+F5', '⌃F5'],
  ];
  for (const [event, superDown, chord, shown] of cases) {
    const press = classifyChordPress(event, superDown);
    assert.deepEqual(press, { kind: 'shortcut', chord });
    assert.equal(chordLabel(press.chord), shown);
  }
});

test('refused codes and modifier keys', () => {
  for (const code of ['IntlBackslash', 'Escape', 'PrintScreen', 'NumpadEqual', 'AudioVolumeUp', '', 'toString']) {
    assert.deepEqual(classifyChordPress({ code, ctrlKey: true }), { kind: 'invalid', message: REFUSED_KEY }, code);
  }
  for (const code of keys.modifier_codes) {
    assert.equal(classifyChordPress({ code }).kind, 'modifiers', code);
  }
  assert.deepEqual(classifyChordPress({ code: 'ShiftLeft', ctrlKey: true, shiftKey: true }), {
    kind: 'modifiers',
    held: ['CommandOrControl', 'Shift'],
  });
  assert.deepEqual(classifyChordPress({ code: 'OSLeft' }, true), { kind: 'modifiers', held: ['Super'] });
});
