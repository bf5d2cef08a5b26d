// @ts-check
// The summon that works now: Hold-Y as set, or the chord, when it is set or when the back end had to
// fall back to it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { chordWords } from '../views/settings/chord.js';

/**
 * @typedef {{ holdY: boolean, chord: string, fallback: string | null }} SummonInEffect
 * `chord`: the chord as its keys are called; `fallback`: the back end's notice while it uses the
 * chord in place of the Hold-Y that is set.
 */

/**
 * The back end holds a summon notice exactly while Hold-Y is set but could not be put into effect
 * (no XTEST, no keyboard access) and the chord stands in; every summon it puts into effect clears it.
 * @param {any} settings the stored settings
 * @param {any} notice the answer of get_notice
 * @returns {SummonInEffect}
 */
export function summonInEffect(settings, notice) {
  const summon = (settings && typeof settings === 'object' && settings.summon) || {};
  const pending = notice && typeof notice === 'object' && typeof notice.message === 'string' ? notice.message : null;
  const fallback = summon.mode === 'chord' ? null : pending;
  return { holdY: summon.mode !== 'chord' && fallback === null, chord: chordWords(summon.chord), fallback };
}

/**
 * Reads the settings and the pending notice at start, after every `settings:changed` and
 * `app:notice`, and on each `refresh`; tells `onChange` once both have answered. A failed read keeps what was known.
 * @param {Pick<import('./bridge.js').Bridge, 'invoke' | 'listen'>} bridge
 * @param {(summon: SummonInEffect) => void} onChange
 */
export function watchSummon(bridge, onChange) {
  let alive = true;
  let turn = 0;
  const read = (/** @type {any} */ settings) => {
    const mine = ++turn;
    const stored = settings ? Promise.resolve(settings) : bridge.invoke('get_settings');
    Promise.all([stored, bridge.invoke('get_notice')]).then(
      ([s, notice]) => alive && mine === turn && onChange(summonInEffect(s, notice)),
      () => {},
    );
  };
  read(null);
  // A notice set or withdrawn is the back end moving between Hold-Y and the chord while the app runs
  // (the permission watch): its text is read back with the settings.
  const offs = [
    bridge.listen('settings:changed', (e) => read(e.payload)),
    bridge.listen('app:notice', () => read(null)),
  ].map((listening) => listening.catch(() => () => {}));
  return {
    refresh: () => alive && read(null),
    stop: () => {
      alive = false;
      for (const off of offs) off.then((stop) => stop());
    },
  };
}

/**
 * The summon in effect, null until known; read again each time `again` turns true (the mascot going to
 * sleep, where its line names the summon; the events keep it current meanwhile).
 * @param {Parameters<typeof watchSummon>[0]} bridge
 * @param {unknown} again
 */
export function useSummonInEffect(bridge, again) {
  const [summon, setSummon] = useState(/** @type {SummonInEffect | null} */ (null));
  const watch = useRef(/** @type {ReturnType<typeof watchSummon> | null} */ (null));
  useEffect(() => {
    watch.current = watchSummon(bridge, setSummon);
    return () => watch.current && watch.current.stop();
  }, [bridge]);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) first.current = false;
    else if (again && watch.current) watch.current.refresh();
  }, [again]);
  return summon;
}
