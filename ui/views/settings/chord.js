// @ts-check
// Chords as the settings store them ("CommandOrControl+Shift+Y"): key presses turned into chords,
// and chords shown as key symbols.
import keys from './chord_keys.json' with { type: 'json' };

const MODIFIER_CODES = new Set(keys.modifier_codes);
const SUPER_CODES = new Set(keys.super_codes);
/** @type {Record<string, string>} */
const MAIN_KEYS = keys.main_keys;

export const SHIFT_ALONE = 'Hold ⌘, ⌃ or ⌥ too (Shift alone is not enough).';
export const REFUSED_KEY = 'That key cannot be used for a shortcut. Try a letter or a number.';

export const isSuperCode = (code) => SUPER_CODES.has(code);
export const isModifierCode = (code) => MODIFIER_CODES.has(code);

/**
 * The modifier words of a key event, in chord order. WebKitGTK sets no flag for a held Super key,
 * so whether Super is down comes from the caller's own record of its key-downs.
 * @param {{ctrlKey?: boolean, altKey?: boolean, shiftKey?: boolean}} e
 * @param {boolean} [superDown]
 */
export function chordModifiers(e, superDown = false) {
  const words = [];
  if (e.ctrlKey) words.push('CommandOrControl');
  if (superDown) words.push('Super');
  if (e.altKey) words.push('Alt');
  if (e.shiftKey) words.push('Shift');
  return words;
}

/**
 * @typedef {{kind: 'modifiers', held: string[]} | {kind: 'shortcut', chord: string} | {kind: 'invalid', message: string}} ChordPress
 * @param {{code: string, ctrlKey?: boolean, altKey?: boolean, shiftKey?: boolean}} e
 * @param {boolean} [superDown]
 * @returns {ChordPress}
 */
export function classifyChordPress(e, superDown = false) {
  const held = chordModifiers(e, superDown);
  if (MODIFIER_CODES.has(e.code)) return { kind: 'modifiers', held };
  const name = Object.hasOwn(MAIN_KEYS, e.code) ? MAIN_KEYS[e.code] : null;
  if (name === null) return { kind: 'invalid', message: REFUSED_KEY };
  if (!held.some((w) => w !== 'Shift')) return { kind: 'invalid', message: SHIFT_ALONE };
  return { kind: 'shortcut', chord: [...held, name].join('+') };
}

const PART_SYMBOLS = {
  commandorcontrol: '⌃',
  cmdorctrl: '⌃',
  commandorctrl: '⌃',
  cmdorcontrol: '⌃',
  control: '⌃',
  ctrl: '⌃',
  command: '⌘',
  cmd: '⌘',
  super: '⌘',
  meta: '⌘',
  alt: '⌥',
  option: '⌥',
  shift: '⇧',
  arrowup: '↑',
  arrowdown: '↓',
  arrowleft: '←',
  arrowright: '→',
  space: 'Space',
  minus: '-',
  equal: '=',
  bracketleft: '[',
  bracketright: ']',
  backslash: '\\',
  semicolon: ';',
  quote: "'",
  comma: ',',
  period: '.',
  slash: '/',
  backquote: '`',
};

function partLabel(part) {
  const lower = part.toLowerCase();
  if (Object.hasOwn(PART_SYMBOLS, lower)) return PART_SYMBOLS[lower];
  const m = /^(?:key([a-z])|digit([0-9]))$/i.exec(part);
  if (m) return (m[1] || m[2]).toUpperCase();
  return part.length === 1 ? part.toUpperCase() : part;
}

/** @param {string} chord */
export function chordLabel(chord) {
  return String(chord || '')
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .map(partLabel)
    .join('');
}

/** @param {string[]} words */
export function heldLabel(words) {
  return words.length === 0 ? '…' : `${chordLabel(words.join('+'))}…`;
}
