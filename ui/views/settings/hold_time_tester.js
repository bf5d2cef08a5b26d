// @ts-check
// Lets the user try a hold time on the Y key before saving it.
import { h } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { isSuperCode } from './chord.js';

const isY = (e) => e.key === 'y' || e.key === 'Y';

/** @param {{ thresholdMs: number }} props */
export function HoldTimeTester({ thresholdMs }) {
  const [testing, setTesting] = useState(false);
  const [verdict, setVerdict] = useState(/** @type {string | null} */ (null));
  const rootRef = useRef(/** @type {HTMLElement | null} */ (null));

  // Listens from the render that shows the prompt on (see the shortcut recorder).
  useLayoutEffect(() => {
    if (!testing) return undefined;
    const win = /** @type {Window} */ (rootRef.current?.ownerDocument.defaultView);
    let pressedAt = /** @type {number | null} */ (null);
    const superDown = new Set();
    const withCommand = (e) => e.ctrlKey || e.metaKey || superDown.size > 0;
    const onKeyDown = (e) => {
      if (isSuperCode(e.code)) superDown.add(e.code);
      if (!isY(e) || withCommand(e)) return;
      e.preventDefault();
      if (!e.repeat) pressedAt = performance.now();
    };
    const onKeyUp = (e) => {
      if (isSuperCode(e.code)) superDown.delete(e.code);
      if (!isY(e) || withCommand(e) || pressedAt === null) return;
      e.preventDefault();
      const held = Math.round(performance.now() - pressedAt);
      pressedAt = null;
      setVerdict(
        held >= thresholdMs
          ? `Held for ${held} ms: that summons Zuvo.`
          : `Held for ${held} ms: too short, Zuvo would just type the letter.`,
      );
    };
    win.addEventListener('keydown', onKeyDown);
    win.addEventListener('keyup', onKeyUp);
    return () => {
      win.removeEventListener('keydown', onKeyDown);
      win.removeEventListener('keyup', onKeyUp);
    };
  }, [testing, thresholdMs]);

  const toggle = () => {
    setTesting(!testing);
    setVerdict(null);
  };

  return h(
    'div',
    { class: 'zuvo-row', ref: rootRef },
    h('button', { type: 'button', onClick: toggle }, testing ? 'Stop testing' : 'Test the hold time'),
    testing
      ? h('span', { role: 'status' }, verdict || `Press and hold Y for ${thresholdMs} ms or longer, then let go.`)
      : null,
  );
}
