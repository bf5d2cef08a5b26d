import { test } from 'node:test';
import assert from 'node:assert/strict';
import keys from './chord_keys.json' with { type: 'json' };
import labels from '../../../tests/support/chord_labels.json' with { type: 'json' };
import { REFUSED_KEY, SHIFT_ALONE, chordLabel, chordModifiers, classifyChordPress, heldLabel } from './chord.js';

// The one way chords are named on Linux, for the shortcut field as for the sentences: the back end's
// notices name them by the same table (chord_test.cpp).
test('chordLabel names the keys by their Linux names, as the back end does', () => {
  assert.ok(labels.rows.length >= 10);
  for (const [chord, words] of labels.rows) assert.equal(chordLabel(chord), words, chord);
  for (const shown of labels.rows.map((row) => row[1])) assert.doesNotMatch(shown, /[⌘⌃⌥⇧]/);
});

test('heldLabel names the modifiers held so far and ends with an ellipsis', () => {
  assert.equal(heldLabel([]), '…');
  assert.equal(heldLabel(['CommandOrControl', 'Shift']), 'Ctrl+Shift+…');
  assert.equal(heldLabel(['Shift', 'Alt', 'Super', 'CommandOrControl']), 'Ctrl+Super+Alt+Shift+…');
  assert.equal(heldLabel(['Super']), 'Super+…');
});

test('chordModifiers come in chord order, Super from the caller', () => {
  const all = { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true };
  assert.deepEqual(chordModifiers(all, true), ['CommandOrControl', 'Super', 'Alt', 'Shift']);
  assert.deepEqual(chordModifiers(all), ['CommandOrControl', 'Alt', 'Shift'], 'metaKey is never read');
  assert.deepEqual(chordModifiers({ shiftKey: true }), ['Shift']);
  assert.deepEqual(chordModifiers({}), []);
});

test('every main key ends a chord with its name, and needs more than Shift', () => {
  assert.equal(SHIFT_ALONE, 'Hold Ctrl, Alt or Super too (Shift alone is not enough).');
  for (const [code, name] of Object.entries(keys.main_keys)) {
    assert.deepEqual(classifyChordPress({ code, ctrlKey: true, shiftKey: true }), {
      kind: 'shortcut',
      chord: `CommandOrControl+Shift+${name}`,
    });
    assert.deepEqual(classifyChordPress({ code, altKey: true }, true), { kind: 'shortcut', chord: `Super+Alt+${name}` });
    // Named as the back end names it (chord_test.cpp, over the same key table).
    assert.equal(chordLabel(`CommandOrControl+Shift+${name}`), `Ctrl+Shift+${name}`);
    assert.equal(chordLabel(`Super+Alt+${name}`), `Super+Alt+${name}`);
    assert.deepEqual(classifyChordPress({ code, shiftKey: true }), { kind: 'invalid', message: SHIFT_ALONE });
    assert.deepEqual(classifyChordPress({ code }), { kind: 'invalid', message: SHIFT_ALONE });
  }
  assert.equal(Object.keys(keys.main_keys).length, 26 + 10 + 24 + 16 + 25);
});

test('the recorder cases of a Linux keyboard', () => {
  const cases = [
    [{ code: 'KeyK', ctrlKey: true, shiftKey: true }, false, 'CommandOrControl+Shift+K', 'Ctrl+Shift+K'],
    [{ code: 'Space', ctrlKey: true, altKey: true }, false, 'CommandOrControl+Alt+Space', 'Ctrl+Alt+Space'],
    [{ code: 'Space', altKey: true }, true, 'Super+Alt+Space', 'Super+Alt+Space'],
    [{ code: 'Digit5', ctrlKey: true }, false, 'CommandOrControl+5', 'Ctrl+5'],
    [{ code: 'F5', altKey: true }, true, 'Super+Alt+F5', 'Super+Alt+F5'],
    [{ code: 'ArrowUp', ctrlKey: true }, false, 'CommandOrControl+ArrowUp', 'Ctrl+ArrowUp'],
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
