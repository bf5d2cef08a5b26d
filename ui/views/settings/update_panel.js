// @ts-check
// The "Updates" group: checks for a release when asked, downloads and verifies it, starts the installer.
import { Fragment, h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../common/error_text.js';
import { ProgressBar, formatBytes, percentOf } from '../../common/progress.js';

/**
 * @typedef {{kind: 'idle'} | {kind: 'checking'} | {kind: 'result', outcome: any, message?: string} | {kind: 'downloading', outcome: any}
 *   | {kind: 'ready', outcome: any} | {kind: 'error', message: string}} PanelState
 */

/** @param {any} p a progress payload or state answer */
const progressOf = (p) => ({ received: Number(p.received) || 0, total: typeof p.total === 'number' ? p.total : null });

/** @param {{ version: string | null, host: Pick<import('../../common/bridge.js').Bridge, 'invoke' | 'listen'> }} props */
export function UpdatePanel({ version, host }) {
  const [state, setState] = useState(/** @type {PanelState} */ ({ kind: 'idle' }));
  const [progress, setProgress] = useState(/** @type {{received: number, total: number | null} | null} */ (null));
  const [opening, setOpening] = useState(false);
  // A hand-over that failed: the installer is still ready, so "Install now" stays, with the text under it.
  const [installError, setInstallError] = useState(/** @type {string | null} */ (null));
  const shown = useRef(true);
  // The state as the listeners see it, whatever render they came from.
  const now = useRef(/** @type {PanelState} */ ({ kind: 'idle' }));
  useEffect(() => () => void (shown.current = false), []);
  // Changes state only while the panel is shown.
  const set = (/** @type {PanelState} */ next) => {
    if (!shown.current) return;
    now.current = next;
    setState(next);
  };
  const fail = (err) => set({ kind: 'error', message: errorText(err) });

  // The back end's download outlives the panel: the one that runs is followed (its progress, its
  // Cancel, its end), and an installer that is ready is offered, whenever the panel opens.
  /** @param {any} s a get_update_state answer or an update:state payload */
  const follow = (s) => {
    if (!s || typeof s !== 'object') return;
    const outcome = s.update && typeof s.update === 'object' ? s.update : null;
    if (s.state === 'downloading') {
      setProgress(progressOf(s));
      set({ kind: 'downloading', outcome });
    } else if (s.state === 'ready' && outcome) {
      setInstallError(null);
      set({ kind: 'ready', outcome });
    } else if (s.state === 'idle' && typeof s.error === 'string') {
      // With a release: its installer went from the folder, so its download is offered again.
      set(outcome ? { kind: 'result', outcome, message: s.error } : { kind: 'error', message: s.error });
    }
  };
  useEffect(() => {
    let alive = true;
    const offs = [];
    const downloading = () => alive && now.current.kind === 'downloading';
    Promise.all([
      host.listen('update:progress', (e) => {
        const p = e.payload;
        if (downloading() && p && typeof p === 'object') setProgress(progressOf(p));
      }),
      // The end of a download, told to every page: the one that follows it takes it from here.
      host.listen('update:state', (e) => downloading() && follow(e.payload)),
    ])
      .then((registered) => {
        offs.push(...registered);
        if (!alive) return undefined;
        return host.invoke('get_update_state').then((s) => alive && now.current.kind === 'idle' && follow(s));
      })
      .catch(() => {})
      .finally(() => !alive && offs.forEach((off) => off()));
    return () => {
      alive = false;
      offs.forEach((off) => off());
      offs.length = 0;
    };
  }, [host]);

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
    setInstallError(null);
    const mine = { kind: 'downloading', outcome };
    set(/** @type {PanelState} */ (mine));
    try {
      await host.invoke('download_update');
      // The end may have come first as update:state; then the panel already shows it.
      if (now.current === mine) set({ kind: 'ready', outcome });
    } catch (err) {
      if (now.current === mine) fail(err);
    }
  };

  const cancel = () => {
    Promise.resolve(host.invoke('cancel_update_download')).catch(() => {});
  };

  const install = async () => {
    setOpening(true);
    setInstallError(null);
    const ready = now.current;
    try {
      await host.invoke('install_update');
    } catch (err) {
      if (!shown.current) return;
      setOpening(false);
      // An installer that went is no longer offered by the back end: its download is offered again.
      const s = await Promise.resolve(host.invoke('get_update_state')).catch(() => null);
      if (!shown.current || now.current !== ready) return;
      if (ready.kind === 'ready' && s && s.state === 'idle') set({ kind: 'result', outcome: ready.outcome, message: errorText(err) });
      else setInstallError(errorText(err));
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
    body(state, { progress, opening, installError, download, cancel, install, openPage }),
  );
}

function body(state, { progress, opening, installError, download, cancel, install, openPage }) {
  switch (state.kind) {
    case 'result':
      return [
        h(Fragment, { key: 'outcome' }, outcomeView(state.outcome, download, openPage)),
        state.message ? h('p', { key: 'message', class: 'zuvo-error', role: 'alert' }, state.message) : null,
      ];
    case 'downloading': {
      const pct = progress ? percentOf(progress.received, progress.total) : null;
      // A download followed from its first moments may not know its release yet.
      const latest = state.outcome && state.outcome.latest;
      return h(
        'div',
        { class: 'zuvo-update-download' },
        h(ProgressBar, { percent: pct, label: 'Update download' }),
        h('p', null, pct === null || !latest ? 'Downloading the update…' : `Downloading Zuvo ${latest} · ${pct}%`),
        h('button', { type: 'button', onClick: cancel }, 'Cancel'),
      );
    }
    case 'ready':
      return [
        h(
          'div',
          { key: 'ready', role: 'status', class: 'zuvo-update-ready' },
          h('p', null, `Zuvo ${state.outcome.latest} is downloaded and checked. Installing closes Zuvo while the installer runs.`),
          h('button', { type: 'button', class: 'zuvo-primary', disabled: opening, onClick: install }, opening ? 'Opening the installer…' : 'Install now'),
        ),
        installError ? h('p', { key: 'failed', class: 'zuvo-error', role: 'alert' }, installError) : null,
      ];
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
