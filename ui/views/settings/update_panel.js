// @ts-check
// The "Updates" group: checks for a release when asked, downloads and verifies it, starts the installer.
import { h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../common/error_text.js';
import { ProgressBar, formatBytes, percentOf } from '../../common/progress.js';

/**
 * @typedef {{kind: 'idle'} | {kind: 'checking'} | {kind: 'result', outcome: any} | {kind: 'downloading', outcome: any}
 *   | {kind: 'ready', outcome: any} | {kind: 'error', message: string}} PanelState
 */

/** @param {{ version: string | null, host: Pick<import('../../common/bridge.js').Bridge, 'invoke' | 'listen'> }} props */
export function UpdatePanel({ version, host }) {
  const [state, setState] = useState(/** @type {PanelState} */ ({ kind: 'idle' }));
  const [progress, setProgress] = useState(/** @type {{received: number, total: number | null} | null} */ (null));
  const [opening, setOpening] = useState(false);
  const shown = useRef(true);
  useEffect(() => () => void (shown.current = false), []);
  // Changes state only while the panel is shown.
  const set = (next) => shown.current && setState(next);
  const fail = (err) => set({ kind: 'error', message: errorText(err) });

  const check = async () => {
    set({ kind: 'checking' });
    try {
      set({ kind: 'result', outcome: await host.invoke('check_for_update') });
    } catch (err) {
      fail(err);
    }
  };

  const download = async (outcome) => {
    setProgress(null);
    set({ kind: 'downloading', outcome });
    let running = true;
    let unlisten = () => {};
    try {
      unlisten = await host.listen('update:progress', (e) => {
        const p = e.payload;
        if (!running || !shown.current || !p || typeof p !== 'object') return;
        setProgress({ received: Number(p.received) || 0, total: typeof p.total === 'number' ? p.total : null });
      });
      await host.invoke('download_update');
      set({ kind: 'ready', outcome });
    } catch (err) {
      fail(err);
    } finally {
      running = false;
      unlisten();
    }
  };

  const cancel = () => {
    Promise.resolve(host.invoke('cancel_update_download')).catch(() => {});
  };

  const install = async () => {
    setOpening(true);
    try {
      await host.invoke('install_update');
    } catch (err) {
      if (shown.current) setOpening(false);
      fail(err);
    }
  };

  const openPage = async (url) => {
    try {
      await host.invoke('open_release_page', { url });
    } catch (err) {
      fail(err);
    }
  };

  const busy = state.kind === 'checking' || state.kind === 'downloading';
  return h(
    'fieldset',
    { class: 'zuvo-group' },
    h('legend', null, 'Updates'),
    h(
      'div',
      { class: 'zuvo-row' },
      version ? h('span', { class: 'zuvo-grow' }, `You have Zuvo ${version}.`) : null,
      h('button', { type: 'button', disabled: busy, onClick: check }, state.kind === 'checking' ? 'Checking…' : 'Check for updates'),
    ),
    h('p', { class: 'zuvo-help' }, "Only checks when you ask. It looks at Zuvo's public releases on GitHub; nothing about you is sent."),
    body(state, { progress, opening, download, cancel, install, openPage }),
  );
}

function body(state, { progress, opening, download, cancel, install, openPage }) {
  switch (state.kind) {
    case 'result':
      return outcomeView(state.outcome, download, openPage);
    case 'downloading': {
      const pct = progress ? percentOf(progress.received, progress.total) : null;
      return h(
        'div',
        { class: 'zuvo-update-download' },
        h(ProgressBar, { percent: pct, label: 'Update download' }),
        h('p', null, pct === null ? 'Downloading the update…' : `Downloading Zuvo ${state.outcome.latest} · ${pct}%`),
        h('button', { type: 'button', onClick: cancel }, 'Cancel'),
      );
    }
    case 'ready':
      return h(
        'div',
        { role: 'status', class: 'zuvo-update-ready' },
        h('p', null, `Zuvo ${state.outcome.latest} is downloaded and checked. Installing closes Zuvo while the installer runs.`),
        h('button', { type: 'button', class: 'zuvo-primary', disabled: opening, onClick: install }, opening ? 'Opening the installer…' : 'Install now'),
      );
    case 'error':
      return h('p', { class: 'zuvo-error', role: 'alert' }, state.message);
    default:
      return null;
  }
}

function outcomeView(outcome, download, openPage) {
  const status = outcome && outcome.status;
  if (status === 'no-release') {
    return h('p', { role: 'status' }, 'No update has been published yet, so you have the newest Zuvo.');
  }
  if (status === 'up-to-date') {
    return h('p', { role: 'status' }, `You have the newest version (${outcome.current}).`);
  }
  if (status !== 'available') return null;
  const size = typeof outcome.size_bytes === 'number' && outcome.size_bytes !== 0 ? `; download ${formatBytes(outcome.size_bytes)}` : '';
  return h(
    'div',
    { role: 'status', class: 'zuvo-update-result' },
    h('p', null, h('strong', null, `Zuvo ${outcome.latest} is available`), ` (you have ${outcome.current}${size}).`),
    outcome.notes ? h('pre', { class: 'zuvo-notes' }, String(outcome.notes)) : null,
    outcome.installable
      ? h('button', { type: 'button', class: 'zuvo-primary', onClick: () => download(outcome) }, 'Download and install')
      : [
          outcome.reason ? h('p', { class: 'zuvo-help' }, String(outcome.reason)) : null,
          h('button', { type: 'button', onClick: () => openPage(outcome.page_url) }, 'Open the release page'),
        ],
  );
}
