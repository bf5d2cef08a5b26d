// @ts-check
// Chords as the settings store them ("CommandOrControl+Shift+Y"): key presses turned into chords,
// and chords named by the keys' Linux names ("Ctrl+Shift+Y"), as the back end's notices name them.
import keys from './chord_keys.json' with { type: 'json' };

const MODIFIER_CODES = new Set(keys.modifier_codes);
const SUPER_CODES = new Set(keys.super_codes);
/** @type {Record<string, string>} */
const MAIN_KEYS = keys.main_keys;

export const SHIFT_ALONE = 'Hold Ctrl, Alt or Super too (Shift alone is not enough).';
export const REFUSED_KEY = 'That key cannot be used for a shortcut. Try a letter or a number.';

/**
 * Whether a refusal of set_settings is of a chord that another program holds ({kind: "chord-taken"}).
 * @param {unknown} err
 */
export const isChordTaken = (err) => !!err && typeof err === 'object' && /** @type {any} */ (err).kind === 'chord-taken';

/**
 * Why a chord that another program holds does not work, naming it by its keys (a label, not the stored form).
 * @param {string} label
 */
export const chordTakenText = (label) => `${label} does not work here: another program holds it.`;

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

// The modifier words of the chord grammar and how texts name them, in the order they are named.
/** @type {[string, string[]][]} */
const MODIFIER_WORDS = [
  ['Ctrl', ['commandorcontrol', 'commandorctrl', 'cmdorctrl', 'cmdorcontrol', 'control', 'ctrl']],
  ['Super', ['command', 'cmd', 'super']],
  ['Alt', ['alt', 'option']],
  ['Shift', ['shift']],
];
/** @param {string} part */
const modifierWord = (part) => {
  const lower = part.toLowerCase();
  const found = MODIFIER_WORDS.find(([, spellings]) => spellings.includes(lower));
  return found ? found[0] : null;
};

// The key words of the chord grammar that the recorder's table lacks, and the keys they stand for
// (the back end's canonical_key takes the same): punctuation as typed, short names, and keys the
// recorder never writes.
const KEY_WORDS = {
  '`': 'Backquote', '\\': 'Backslash', '[': 'BracketLeft', ']': 'BracketRight', ',': 'Comma', '-': 'Minus',
  '.': 'Period', "'": 'Quote', ';': 'Semicolon', '/': 'Slash', '=': 'Equal',
  capslock: 'CapsLock', printscreen: 'PrintScreen', scrolllock: 'ScrollLock', numlock: 'NumLock',
  pause: 'Pause', pausebreak: 'Pause', escape: 'Escape', esc: 'Escape',
  up: 'ArrowUp', down: 'ArrowDown', left: 'ArrowLeft', right: 'ArrowRight',
  numadd: 'NumpadAdd', numpadplus: 'NumpadAdd', numplus: 'NumpadAdd', numdecimal: 'NumpadDecimal',
  numdivide: 'NumpadDivide', numenter: 'NumpadEnter', numpadequal: 'NumpadEqual', numequal: 'NumpadEqual',
  nummultiply: 'NumpadMultiply', numsubtract: 'NumpadSubtract',
  audiovolumedown: 'AudioVolumeDown', volumedown: 'AudioVolumeDown', audiovolumeup: 'AudioVolumeUp',
  volumeup: 'AudioVolumeUp', audiovolumemute: 'AudioVolumeMute', volumemute: 'AudioVolumeMute',
  mediaplay: 'MediaPlay', mediapause: 'MediaPause', mediaplaypause: 'MediaPlayPause', mediastop: 'MediaStop',
  mediatracknext: 'MediaTrackNext', mediatrackprev: 'MediaTrackPrevious', mediatrackprevious: 'MediaTrackPrevious',
};

/** @param {string} key */
function keyName(key) {
  const lower = key.toLowerCase();
  const known = Object.entries(MAIN_KEYS).find(([code, name]) => code.toLowerCase() === lower || name.toLowerCase() === lower);
  if (known) return known[1];
  if (Object.hasOwn(KEY_WORDS, lower)) return KEY_WORDS[lower];
  const numpad = /^num([0-9])$/.exec(lower);
  return numpad ? `Numpad${numpad[1]}` : key;
}

/**
 * The chord as this system names its keys, everywhere the pages show one: "CommandOrControl+Shift+Y"
 * is "Ctrl+Shift+Y" (the back end's chord_label names it by the same rule, tests/support/chord_labels.json).
 * Modifiers as Ctrl, Super, Alt, Shift in that order, then the key: a letter or digit as itself, any
 * other key by its name in the recorder's table ("f5" is F5) or the grammar's ("esc" is Escape). A text
 * that is no chord is given as it is.
 * @param {string} chord
 */
export function chordLabel(chord) {
  const text = String(chord ?? '');
  const parts = text.split('+').map((p) => p.trim());
  const key = parts[parts.length - 1];
  const modifiers = parts.slice(0, -1).map(modifierWord);
  if (parts.some((p) => p === '') || modifiers.includes(null) || (parts.length > 1 && modifierWord(key) !== null)) return text;
  return [...modifierNames(modifiers), keyName(key)].join('+');
}

/** @param {(string | null)[]} words the names of the modifiers held, in any order */
const modifierNames = (words) => MODIFIER_WORDS.map(([word]) => word).filter((word) => words.includes(word));

/**
 * The modifiers held while recording, named as chordLabel names them and followed by "…": "Ctrl+Shift+…".
 * @param {string[]} words
 */
export function heldLabel(words) {
  const names = modifierNames(words.map(modifierWord));
  return names.length === 0 ? '…' : `${names.join('+')}+…`;
}
