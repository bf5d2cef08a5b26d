// @ts-check
// Motion on the pages: the user's animations setting (followed live) and the system's reduced motion.
import { useEffect, useState } from 'preact/hooks';

/**
 * Reads `animations` of the appearance section at start and from every `settings:changed`; a
 * failed read leaves the flag as it was. Gives the stop function.
 * @param {Pick<import('../common/bridge.js').Bridge, 'invoke' | 'listen'>} bridge
 * @param {(animated: boolean) => void} onChange
 */
export function watchAnimationsSetting(bridge, onChange) {
  let alive = true;
  const take = (/** @type {any} */ settings) => {
    if (!alive || !settings || typeof settings !== 'object') return;
    const appearance = settings.appearance;
    onChange(!(appearance && typeof appearance === 'object' && appearance.animations === false));
  };
  bridge.invoke('get_settings').then(take, () => {});
  const off = bridge.listen('settings:changed', (e) => take(e.payload)).catch(() => () => {});
  return () => {
    alive = false;
    off.then((stop) => stop());
  };
}

/**
 * The animations flag of the page; also marks the document root (`data-animations` "on" / "off") so
 * every style sheet stops its motion at once.
 * @param {Parameters<typeof watchAnimationsSetting>[0]} bridge
 */
export function useAnimationsSetting(bridge) {
  const [animated, setAnimated] = useState(true);
  useEffect(() => watchAnimationsSetting(bridge, setAnimated), [bridge]);
  useEffect(() => {
    if (typeof document !== 'undefined') document.documentElement.dataset.animations = animated ? 'on' : 'off';
  }, [animated]);
  return animated;
}

const QUERY = '(prefers-reduced-motion: reduce)';

/** True while the system asks for reduced motion, followed live. */
export function useReducedMotion() {
  const media = typeof matchMedia === 'function' ? matchMedia(QUERY) : null;
  const [reduced, setReduced] = useState(Boolean(media && media.matches));
  useEffect(() => {
    if (!media) return undefined;
    const changed = () => setReduced(media.matches);
    media.addEventListener('change', changed);
    changed();
    return () => media.removeEventListener('change', changed);
  }, []);
  return reduced;
}
