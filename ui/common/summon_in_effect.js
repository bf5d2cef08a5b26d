// @ts-check
// The summon that works now: the one set, the chord when the back end had to fall back to it, or none.
import { useEffect, useRef, useState } from 'preact/hooks';
import { chordLabel } from '../views/settings/chord.js';

/**
 * @typedef {{ mode: 'longpress-y' | 'chord', holdY: boolean, chord: string | null, notice: string | null }} SummonInEffect
 * `mode`: the summon set; `holdY`: Hold-Y works; `chord`: the chord that works, as its keys are called
 * (null when none does); `notice`: the back end's word while the summon set does not work.
 */

/**
 * The back end holds a summon notice exactly while the summon set could not be put into effect; its
 * `in_effect` names the chord that stands in, null when nothing summons. Every summon it puts into
 * effect clears it.
 * @param {any} settings the stored settings
 * @param {any} notice the answer of get_notice
 * @returns {SummonInEffect}
 */
export function summonInEffect(settings, notice) {
  const summon = (settings && typeof settings === 'object' && settings.summon) || {};
  const mode = summon.mode === 'chord' ? 'chord' : 'longpress-y';
  if (!notice || typeof notice !== 'object' || typeof notice.message !== 'string') {
    return { mode, holdY: mode === 'longpress-y', chord: mode === 'chord' ? chordLabel(summon.chord) : null, notice: null };
  }
  const standIn = typeof notice.in_effect === 'string' ? chordLabel(notice.in_effect) : null;
  return { mode, holdY: false, chord: standIn, notice: notice.message };
}

/** The name of no summon at all, after "Summon Zuvo with: ". */
export const NO_SUMMON = 'nothing for now (choose a shortcut in Settings)';

/**
 * How the summon in effect is named after "Summon Zuvo with: " (the setup's done screen).
 * @param {SummonInEffect} summon
 */
export function summonName(summon) {
  if (summon.holdY) return 'Hold the Y key';
  return summon.chord ?? NO_SUMMON;
}

/**
 * The summon in effect as the back end holds it now: the stored settings (or those given, as
 * `settings:changed` carries them) with the pending notice.
 * @param {Pick<import('./bridge.js').Bridge, 'invoke'>} bridge
 * @param {any} [settings]
 * @returns {Promise<SummonInEffect>}
 */
export async function readSummonInEffect(bridge, settings = null) {
  const [stored, notice] = await Promise.all([settings || bridge.invoke('get_settings'), bridge.invoke('get_notice')]);
  return summonInEffect(stored, notice);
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
    readSummonInEffect(bridge, settings).then(
      (summon) => alive && mine === turn && onChange(summon),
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
