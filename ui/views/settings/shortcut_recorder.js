// @ts-check
// Shows the summon chord as key symbols and records a new one from a key press.
import { h } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { chordLabel, chordModifiers, classifyChordPress, heldLabel, isSuperCode } from './chord.js';

const HELP = 'Press the keys you want to use, together. Esc cancels.';

/**
 * @param {{ chord: string, onChange: (chord: string) => void, host: Pick<import('../../common/bridge.js').Bridge, 'invoke'> }} props
 */
export function ShortcutRecorder({ chord, onChange, host }) {
  const [recording, setRecording] = useState(false);
  const [held, setHeld] = useState(/** @type {string[]} */ ([]));
  const [message, setMessage] = useState(/** @type {string | null} */ (null));
  const rootRef = useRef(/** @type {HTMLElement | null} */ (null));
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  // Listens from the render that shows the help on, not from a later frame: a key pressed as soon
  // as "Press the keys…" shows would otherwise go to the page.
  useLayoutEffect(() => {
    if (!recording) return undefined;
    const win = /** @type {Window} */ (rootRef.current?.ownerDocument.defaultView);
    // Super sets no flag on key events here, so its downs and ups are tracked by code.
    const superDown = new Set();
    const stop = (e) => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    const onKeyDown = (e) => {
      stop(e);
      if (isSuperCode(e.code)) superDown.add(e.code);
      if (e.repeat) return;
      const sup = superDown.size > 0;
      if (e.code === 'Escape' && chordModifiers(e, sup).length === 0) {
        setRecording(false);
        return;
      }
      const press = classifyChordPress(e, sup);
      if (press.kind === 'modifiers') {
        setHeld(press.held);
        setMessage(null);
      } else if (press.kind === 'invalid') {
        setMessage(press.message);
      } else {
        onChangeRef.current(press.chord);
        setRecording(false);
      }
    };
    const onKeyUp = (e) => {
      stop(e);
      if (isSuperCode(e.code)) superDown.delete(e.code);
      setHeld(chordModifiers(e, superDown.size > 0));
    };
    const onBlur = () => setRecording(false);
    win.addEventListener('keydown', onKeyDown, true);
    win.addEventListener('keyup', onKeyUp, true);
    win.addEventListener('blur', onBlur);
    return () => {
      win.removeEventListener('keydown', onKeyDown, true);
      win.removeEventListener('keyup', onKeyUp, true);
      win.removeEventListener('blur', onBlur);
      setHeld([]);
      setMessage(null);
      Promise.resolve(host.invoke('summon_capture_end')).catch(() => {});
    };
  }, [recording]);

  const toggle = () => {
    if (recording) {
      setRecording(false);
      return;
    }
    Promise.resolve(host.invoke('summon_capture_start')).catch(() => {});
    setRecording(true);
  };

  return h(
    'div',
    { class: 'zuvo-recorder', ref: rootRef },
    h(
      'div',
      { class: 'zuvo-row' },
      h('span', null, 'Shortcut'),
      h(
        'kbd',
        { class: recording ? 'zuvo-keys zuvo-keys-recording' : 'zuvo-keys', 'aria-label': 'Shortcut', 'aria-live': 'polite' },
        recording ? heldLabel(held) : chordLabel(chord),
      ),
      h('button', { type: 'button', onClick: toggle }, recording ? 'Cancel' : 'Change'),
    ),
    recording ? h('p', { class: 'zuvo-help', role: 'status' }, message || HELP) : null,
  );
}
