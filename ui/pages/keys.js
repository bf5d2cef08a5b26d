// @ts-check
// Keys of the chat window: what counts as editable, which modifiers are held (WebKitGTK sets no flag
// while Super is down, so the page follows the Super key itself), and the chat page's Y and Esc.
import { isSuperCode } from '../views/settings/chord.js';

/** @type {Set<string>} */
const superDown = new Set();
const watched = new WeakSet();

/**
 * Follows the Super keys on `win` (key-downs and key-ups, forgotten when the window loses focus).
 * @param {Window} win
 */
export function watchSuperKey(win) {
  if (watched.has(win)) return;
  watched.add(win);
  win.addEventListener('keydown', (e) => isSuperCode(e.code) && superDown.add(e.code), true);
  win.addEventListener('keyup', (e) => isSuperCode(e.code) && superDown.delete(e.code), true);
  win.addEventListener('blur', () => superDown.clear());
}

/** @param {KeyboardEvent} e */
export const commandHeld = (e) => e.metaKey || superDown.size > 0;

/** Control, Option, Command or Shift held. @param {KeyboardEvent} e */
export const modifiersHeld = (e) => e.ctrlKey || e.altKey || e.shiftKey || commandHeld(e);

// Input types that take typed text; the others (slider, check box, radio button, button, file...)
// leave Esc and the letter keys to the page.
const TEXT_INPUT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);

/**
 * A text field: an input that takes typed text, a text area, or inside an element marked editable.
 * @param {EventTarget | null} target
 */
export function isEditableTarget(target) {
  const el = /** @type {any} */ (target);
  if (!el || typeof el.closest !== 'function') return false;
  const tag = String(el.tagName || '').toUpperCase();
  if (tag === 'TEXTAREA') return true;
  // An unknown or missing type is a text field, as the browser treats it.
  if (tag === 'INPUT') return TEXT_INPUT_TYPES.has(String(el.type || 'text').toLowerCase());
  const marked = el.closest('[contenteditable]');
  return Boolean(marked) && marked.getAttribute('contenteditable') !== 'false';
}

/**
 * A plain press of `letter` (either case), not repeated, without modifiers.
 * @param {KeyboardEvent} e
 * @param {string} letter
 */
export const plainLetter = (e, letter) => !e.repeat && e.key.toLowerCase() === letter && !modifiersHeld(e);

/**
 * The session action a key-down in the chat window asks for, or null.
 * @param {KeyboardEvent} e
 * @param {boolean} settingsOpen
 * @returns {{ type: string } | null}
 */
export function chatKeyAction(e, settingsOpen) {
  if (e.repeat) return null;
  const editable = isEditableTarget(e.target);
  if (e.key === 'Escape') return { type: editable ? 'EDIT_END' : 'KEY_ESC' };
  if (editable) return null;
  if (plainLetter(e, 'y') && !settingsOpen) return { type: 'KEY_Y' };
  return null;
}
