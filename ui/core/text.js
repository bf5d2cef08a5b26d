// @ts-check
// Page text helpers: lengths and cuts in UTF-16 code units; white space is what `\s` matches
// (Unicode white space plus U+FEFF), which is also what String.prototype.trim removes.

/**
 * First `max` UTF-16 code units of `text`, never ending between the two halves of a surrogate
 * pair: a cut that would fall inside a pair ends before it, so the result stays within `max`.
 * @param {string} text
 * @param {number} max
 */
export function cutUtf16(text, max) {
  if (text.length <= max) return text;
  let end = Math.max(0, max);
  if (end > 0 && isHighSurrogate(text.charCodeAt(end - 1)) && isLowSurrogate(text.charCodeAt(end))) end -= 1;
  return text.slice(0, end);
}

/** @param {number} c */
const isHighSurrogate = (c) => c >= 0xd800 && c <= 0xdbff;
/** @param {number} c */
const isLowSurrogate = (c) => c >= 0xdc00 && c <= 0xdfff;

/**
 * Every run of white space becomes one space; trimmed.
 * @param {string} text
 */
export function collapseSpaces(text) {
  return text.replace(/\s+/g, ' ').trim();
}

/** @param {string} text */
export function isBlank(text) {
  return text.trim() === '';
}
