// @ts-check
// The about view: name, version, the privacy promise and the searchable licence catalogue.
import { Component, h } from 'preact';
import { useMemo, useState } from 'preact/hooks';

const GROUPS = [
  ['app', 'Application'],
  ['runtime', 'Runtimes'],
  ['model', 'Models'],
  ['library', 'Libraries'],
];

/**
 * @typedef {{id: string, name: string, kind: string, version: string, license_spdx: string, license_url?: string,
 *   attribution?: string, source_url: string, text_ids: string[], ecosystem?: string, several_licenses?: boolean}} LicenceEntry
 * @typedef {{entries: LicenceEntry[], texts: Record<string, string>}} LicenceCatalogue
 */

// SPDX's word for a licence that its source does not state in a form a program can read, or states
// only file by file under several licences (`several_licenses`).
const UNSTATED = 'NOASSERTION';

/**
 * The licence as the list shows it.
 * @param {LicenceEntry} entry
 */
export function licenceLabel(entry) {
  if (entry.license_spdx !== UNSTATED) return entry.license_spdx;
  return entry.several_licenses ? 'several licences, in its copyright text' : 'licence in its copyright text';
}

/**
 * Whether an entry matches a query that is already trimmed and in lower case.
 * @param {LicenceEntry} entry
 * @param {string} query
 */
export function licenceMatches(entry, query) {
  if (query === '') return true;
  return [entry.name, licenceLabel(entry), entry.version, entry.ecosystem || ''].join(' ').toLowerCase().includes(query);
}

/**
 * @param {{ catalogue: LicenceCatalogue, version: string,
 *   onBack?: (() => void) | null }} props
 */
export function AboutView({ catalogue, version, onBack }) {
  const [search, setSearch] = useState('');
  const query = search.trim().toLowerCase();
  const byKind = useMemo(
    () => GROUPS.map(([kind, heading]) => ({ kind, heading, entries: catalogue.entries.filter((e) => e.kind === kind) })),
    [catalogue],
  );
  // Every entry stays in the page and a search only hides what does not match, so a keystroke
  // changes attributes instead of building hundreds of elements again.
  const groups = byKind.map((g) => {
    const shown = g.entries.map((e) => licenceMatches(e, query));
    return { ...g, shown, count: shown.filter(Boolean).length };
  });
  const none = groups.every((g) => g.count === 0);

  return h(
    'section',
    { class: 'zuvo-about', 'aria-label': 'About Zuvo' },
    h(
      'header',
      { class: 'zuvo-view-header' },
      onBack ? h('button', { type: 'button', class: 'zuvo-back', 'aria-label': 'Back to chat', onClick: onBack }, '←') : null,
      h('div', null, h('h2', null, 'Zuvo'), h('p', { class: 'zuvo-about-version' }, `Version ${version}`)),
    ),
    h('p', { class: 'zuvo-about-promise' }, 'Your voice and prompts never leave this device.'),
    h('input', {
      type: 'search',
      class: 'zuvo-about-search',
      placeholder: 'Search licences',
      'aria-label': 'Search licences',
      value: search,
      onInput: (e) => setSearch(e.currentTarget.value),
    }),
    h(
      'div',
      { class: 'zuvo-about-list' },
      none ? h('p', null, `No licences match "${search}".`) : null,
      groups.map((g) =>
        h(
          'div',
          { key: g.kind, class: 'zuvo-about-group', hidden: g.count === 0 },
          h('h3', null, `${g.heading} (${g.count})`),
          g.entries.map((entry, i) => h(LicenceEntryView, { key: entry.id, entry, texts: catalogue.texts, hidden: !g.shown[i] })),
        ),
      ),
    ),
  );
}

/**
 * One closed disclosure per entry; its details exist only while it is open. It renders again only
 * when it opens, closes or is hidden or shown, which keeps a search keystroke cheap.
 * @extends {Component<{ entry: LicenceEntry, texts: Record<string, string>, hidden?: boolean }, { open: boolean }>}
 */
export class LicenceEntryView extends Component {
  state = { open: false };

  shouldComponentUpdate(next, nextState) {
    return next.hidden !== this.props.hidden || next.entry !== this.props.entry || nextState.open !== this.state.open;
  }

  render({ entry, texts, hidden }, { open }) {
    return h(
      'details',
      { class: 'zuvo-licence', open, hidden, onToggle: (e) => this.setState({ open: e.currentTarget.open }) },
      h(
        'summary',
        null,
        entry.name,
        ' ',
        h('span', { class: 'zuvo-licence-meta' }, [entry.version, licenceLabel(entry)].filter((t) => t).join(' ')),
      ),
      open ? h(LicenceDetails, { entry, texts }) : null,
    );
  }
}

// What the details say of the licence besides its texts, or null.
function licenceNote(entry) {
  const texts = entry.text_ids.length > 0;
  if (entry.license_spdx === UNSTATED && entry.several_licenses)
    return 'Several licences apply to its sources, file by file, and its copyright file names none for the library as a whole; the file follows.';
  if (entry.license_spdx === UNSTATED)
    return texts
      ? 'Its copyright file names no licence for the library as a whole in machine-readable form; the file follows.'
      : 'Its licence is not stated in machine-readable form.';
  return texts ? null : 'Full licence text not bundled; see the licence identifier above.';
}

function LicenceDetails({ entry, texts }) {
  const note = licenceNote(entry);
  return h(
    'div',
    { class: 'zuvo-licence-details' },
    entry.attribution ? h('p', null, entry.attribution) : null,
    entry.license_url ? h('p', { class: 'zuvo-licence-address' }, 'Licence: ', entry.license_url) : null,
    entry.source_url ? h('p', { class: 'zuvo-licence-address' }, 'Source: ', entry.source_url) : null,
    note ? h('p', null, note) : null,
    entry.text_ids.map((id) => h('pre', { key: id, class: 'zuvo-licence-text' }, texts[id] ?? '')),
  );
}
