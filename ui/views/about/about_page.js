// @ts-check
// Loads the licence catalogue (its own script, fetched at first open and kept) and the version,
// then shows the about view.
import { h } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { bridge } from '../../common/bridge.js';
import { AboutView } from './about_view.js';

/** @typedef {import('./about_view.js').LicenceCatalogue} LicenceCatalogue */

let cached = /** @type {Promise<LicenceCatalogue> | null} */ (null);

// The catalogue asset, imported once for the life of the page; a failed load is tried again next time.
export function loadCatalogue() {
  if (!cached) {
    cached = import('zuvo:licenses').then((m) => m.default);
    cached.catch(() => {
      cached = null;
    });
  }
  return cached;
}

/**
 * @param {{ onBack?: () => void, host?: Pick<import('../../common/bridge.js').Bridge, 'getVersion'>, load?: () => Promise<LicenceCatalogue> }} props
 */
export function AboutPage({ onBack, host = bridge, load = loadCatalogue }) {
  const [catalogue, setCatalogue] = useState(/** @type {LicenceCatalogue | null} */ (null));
  const [version, setVersion] = useState(/** @type {string | null} */ (null));

  useEffect(() => {
    let open = true;
    load().then(
      (c) => open && setCatalogue(c),
      () => {},
    );
    Promise.resolve()
      .then(() => host.getVersion())
      .then(
        (v) => open && setVersion(typeof v === 'string' ? v : 'unknown'),
        () => open && setVersion('unknown'),
      );
    return () => {
      open = false;
    };
  }, []);

  // Both answers first: a cached catalogue would otherwise show "Version unknown" until the version comes.
  if (!catalogue || version === null) {
    return h('section', { class: 'zuvo-about', 'aria-label': 'About Zuvo' }, h('p', null, 'Loading…'));
  }
  return h(AboutView, { catalogue, version, onBack });
}
