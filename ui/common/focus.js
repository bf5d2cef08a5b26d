// @ts-check
// The focus at a change of screen: it goes to the new screen's heading, never stays on (or behind) a
// control of the screen that left, so a key meant for that screen cannot act on this one.
import { useLayoutEffect } from 'preact/hooks';

const hiddenPart = (/** @type {Element} */ el) => el.closest('[hidden]') !== null;

/**
 * Focuses the first element matching `selector` in `root` outside hidden parts. A heading becomes
 * focusable by script only (tabindex -1), so Tab still goes on to the screen's first control.
 * Nothing happens while `root` is hidden. A screen that is still loading gets the focus once its
 * heading appears, unless the focus went somewhere else meanwhile.
 * @param {Element | null} root
 * @param {string} selector
 * @returns {() => void} stops waiting for the heading
 */
export function focusScreen(root, selector) {
  const none = () => {};
  if (!root || hiddenPart(root)) return none;
  const doc = root.ownerDocument;
  const place = () => {
    const target = [...root.querySelectorAll(selector)].find((el) => !hiddenPart(el));
    if (!target) return false;
    if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    /** @type {HTMLElement} */ (target).focus();
    return true;
  };
  if (place()) return none;
  const win = doc.defaultView;
  if (!win || typeof win.MutationObserver !== 'function') return none;
  // The control that had the focus may still be there, hidden with the screen that left.
  const focusElsewhere = () => {
    const active = doc.activeElement;
    return active !== null && active !== doc.body && active !== doc.documentElement && !hiddenPart(active);
  };
  const observer = new win.MutationObserver(() => {
    if (focusElsewhere() || place()) observer.disconnect();
  });
  observer.observe(root, { childList: true, subtree: true });
  return () => observer.disconnect();
}

/**
 * Moves the focus to the heading (`selector`) of the screen in `ref` whenever `screen` changes.
 * @param {{ current: Element | null }} ref
 * @param {string | null} selector none: the focus is left alone
 * @param {unknown} screen
 */
export function useScreenFocus(ref, selector, screen) {
  useLayoutEffect(() => (selector ? focusScreen(ref.current, selector) : undefined), [screen]);
}
