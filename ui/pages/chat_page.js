// @ts-check
// The chat window's page: mirrors the session that the mascot page announces and sends every user
// action back to it; hosts the chat, settings, about and setup views and owns the keys Y and Esc.
import { h } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { normalizeSetupState, restartSetup, withStepStatus } from '../core/setup_record.js';
import { ChatView } from '../chat/chat_view.js';
import { Celebration } from '../chat/celebration.js';
import { createOfferVocabulary } from '../chat/transcript_view.js';
import { AttachmentIntake, DropOverlay } from '../attachments/attachment_area.js';
import { attachmentReader } from '../attachments/intake.js';
import { chatKeyAction, isEditableTarget, watchSuperKey } from './keys.js';
import { useScreenFocus } from '../common/focus.js';
import { errorText } from '../common/error_text.js';
import { useAnimationsSetting, useReducedMotion } from './motion.js';
import { SettingsView, AboutPage, SetupWizard, SETUP_HEADING, realSetupApi, simulatedSetupApi } from './mounts.js';

const ignore = () => {};
// The session does not enter setup while a take records or is processed.
export const TAKE_RUNS = 'Finish or stop the take first';
const EMPTY_TRANSCRIPT = Object.freeze({ segments: [], partial: '' });

// Where the focus goes when the card shows another screen: its heading (for the views, the header
// that holds it, so that Tab goes on to the Back button in it).
const SCREEN_HEADINGS = {
  chat: '.chat-title',
  setup: SETUP_HEADING,
  settings: '.zuvo-settings .zuvo-view-header',
  about: '.zuvo-about .zuvo-view-header',
};

/**
 * The celebration for a newly mirrored result. The first result a page hears is its catch-up after
 * SYNC (a reload in `result`): it is marked as seen without a celebration.
 * @param {any} result the mirrored result, or undefined before any was heard
 * @param {{ current: number | null | undefined }} lastSeen the id of the last result seen; undefined at start
 * @param {(c: any) => void} setCelebration
 */
export function chooseCelebration(result, lastSeen, setCelebration) {
  if (result === undefined) return;
  const first = lastSeen.current === undefined;
  if (result === null) {
    lastSeen.current = lastSeen.current ?? null;
    setCelebration(null);
  } else if (result.id !== lastSeen.current) {
    lastSeen.current = result.id;
    setCelebration(result.tokensSaved > 0 && !first ? result : null);
  }
}

const GEAR = h(
  'svg',
  { width: 16, height: 16, viewBox: '0 0 24 24', 'aria-hidden': 'true', fill: 'none', stroke: 'currentColor', 'stroke-width': 2 },
  h('circle', { cx: 12, cy: 12, r: 3 }),
  h('path', {
    d: 'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
  }),
);

/** @param {{ bridge: import('../common/bridge.js').Bridge }} props */
export function ChatPage({ bridge }) {
  const [model, setModel] = useState({ state: 'minimized', editing: false });
  const [view, setView] = useState('chat');
  const [notice, setNotice] = useState(/** @type {{ message: string, action: string | null } | null} */ (null));
  const [setupApi, setSetupApi] = useState(/** @type {any} */ (null));
  const [progress, setProgress] = useState(null);
  const [result, setResult] = useState(/** @type {any} */ (undefined));
  const [error, setError] = useState(/** @type {any} */ (null));
  const [transcript, setTranscript] = useState(EMPTY_TRANSCRIPT);
  const [celebration, setCelebration] = useState(/** @type {any} */ (null));
  const lastSeenResult = useRef(/** @type {number | null | undefined} */ (undefined));
  const cardRef = useRef(/** @type {HTMLDivElement | null} */ (null));
  const animated = useAnimationsSetting(bridge);
  const reducedMotion = useReducedMotion();

  const send = useCallback((/** @type {any} */ action) => {
    bridge.emit('app:event', action).catch(ignore);
  }, [bridge]);
  const offerVocabulary = useMemo(() => createOfferVocabulary(bridge), [bridge]);
  const reader = useMemo(() => attachmentReader(bridge), [bridge]);
  const enabled = ['idle', 'recording', 'result'].includes(model.state);
  const intake = AttachmentIntake(enabled, send, reader, bridge);

  const settingsOpen = view === 'settings' && model.state !== 'minimized';
  const settingsOpenNow = useRef(settingsOpen);
  settingsOpenNow.current = settingsOpen;

  useEffect(() => {
    bridge.invoke('summon_set_paused', { paused: settingsOpen }).catch(ignore);
    bridge.emit('app:settings-open', settingsOpen).catch(ignore);
  }, [settingsOpen]);

  useEffect(() => {
    let alive = true;
    watchSuperKey(window);
    const onKey = (/** @type {KeyboardEvent} */ e) => {
      const action = chatKeyAction(e, settingsOpenNow.current);
      if (!action) return;
      if (!isEditableTarget(e.target)) e.preventDefault();
      send(action);
    };
    document.addEventListener('keydown', onKey);

    bridge.invoke('setup_mock_enabled').then(
      (/** @type {unknown} */ mock) => alive && setSetupApi(mock === true ? simulatedSetupApi() : realSetupApi(bridge)),
      () => alive && setSetupApi(realSetupApi(bridge)),
    );
    bridge.invoke('get_notice').then((/** @type {any} */ n) => alive && setNotice(n || null), ignore);

    // A notice that repeats the failure goes with it (a Retry that works leaves no old failure above
    // the result); the error comes before its notice, so the notice is hidden while both are there.
    let shownError = /** @type {any} */ (null);
    const takeError = (/** @type {any} */ p) => {
      const gone = shownError && typeof shownError.message === 'string' ? shownError.message : null;
      shownError = p || null;
      setError(shownError);
      if (gone !== null && (!shownError || shownError.message !== gone)) {
        setNotice((n) => (n && n.message === gone ? null : n));
      }
    };
    /** @type {Array<[import('../common/bridge.js').EventName, (payload: any) => void]>} */
    const mirrors = [
      ['app:state', (p) => p && typeof p.state === 'string' && setModel({ state: p.state, editing: p.editing === true })],
      ['app:view', (p) => p && typeof p.view === 'string' && setView(p.view)],
      ['app:transcript', (p) => setTranscript(p && Array.isArray(p.segments) ? p : EMPTY_TRANSCRIPT)],
      ['app:notice', (p) => setNotice(p && typeof p.message === 'string' ? p : null)],
      ['app:progress', (p) => setProgress(p || null)],
      ['app:result', (p) => setResult(p || null)],
      ['app:error', takeError],
    ];
    const registered = Promise.all(mirrors.map(([event, take]) => bridge.listen(event, (e) => alive && take(e.payload))));
    registered.then(() => {
      if (!alive) return;
      // A reloaded page holds no attachments: the controller must not keep steering by old ones.
      send({ type: 'ATTACHMENTS_SET', items: [] });
      send({ type: 'SYNC' });
    }, ignore);
    return () => {
      alive = false;
      document.removeEventListener('keydown', onKey);
      registered.then((offs) => offs.forEach((off) => off()), ignore);
    };
  }, [bridge]);

  useEffect(() => {
    chooseCelebration(result, lastSeenResult, setCelebration);
  }, [result]);

  // Setup again with the record `next` makes of the stored one. Refused while a take runs (the setup
  // would not start), before the record is touched.
  const startSetup = async (/** @type {(record: any) => any} */ next) => {
    if (model.state === 'recording' || model.state === 'processing') throw new Error(TAKE_RUNS);
    if (!setupApi) return;
    const record = normalizeSetupState(await setupApi.getState().catch(() => null));
    await setupApi.saveState(next(record)).catch(ignore);
    setView('chat');
    send({ type: 'SETUP_START' });
  };
  const rerunSetup = (/** @type {boolean} */ repair) => startSetup((record) => restartSetup(record, repair));
  // A refusal keeps the way back at hand, for when the take has ended.
  const refusedAsNotice = (/** @type {string | null} */ action) => (/** @type {unknown} */ e) => setNotice({ message: errorText(e), action });
  const repair = () => rerunSetup(true).catch(refusedAsNotice('repair-models'));
  // Setup's model-server step again; the other steps stay as they are.
  const setupServer = () => startSetup((record) => ({ ...withStepStatus(record, 'ollama', 'pending'), rerun: true })).catch(refusedAsNotice(null));
  const onSetupFinished = () => {
    send({ type: 'SETUP_DONE' });
    bridge.invoke('summon_listener_ensure').catch(ignore);
  };

  const inSetup = model.state === 'setup';
  // The wizard stays in place while the window is hidden in the middle of setup (Esc, the tray): a
  // step that runs (a download) is still running, with its progress, when setup is summoned again.
  const wizardKept = useRef(false);
  if (inSetup) wizardKept.current = true;
  else if (model.state !== 'minimized') wizardKept.current = false;
  const screen = view === 'chat' && inSetup ? 'setup' : view;
  useScreenFocus(cardRef, Object.hasOwn(SCREEN_HEADINGS, screen) ? SCREEN_HEADINGS[screen] : null, screen);
  let content = null;
  if (view === 'about') content = h(AboutPage, { host: bridge, onBack: () => setView('chat') });
  else if (view === 'settings') {
    content = h(SettingsView, { host: bridge, onBack: () => setView('chat'), onRerunSetup: rerunSetup, onOpenAbout: () => setView('about') });
  } else if (!inSetup) {
    const showNotice = notice && notice.message !== (error && error.message);
    content = [
      h(
        'header',
        { key: 'header', class: 'chat-header', 'data-zuvo-drag-region': '' },
        h('span', { class: 'chat-title', 'data-zuvo-drag-region': '' }, 'Zuvo'),
        h('span', { class: 'state-chip', 'data-zuvo-drag-region': '' }, model.state),
        h('button', { class: 'round-button', 'aria-label': 'Settings', title: 'Settings', onClick: () => setView('settings') }, GEAR),
        h('button', { class: 'round-button', 'aria-label': 'About Zuvo', title: 'About', onClick: () => setView('about') }, 'i'),
      ),
      showNotice
        ? h(
            'div',
            { key: 'notice', class: 'notice-bar' },
            h('span', null, notice.message),
            notice.action === 'fix-permissions'
              ? h('button', { class: 'btn', onClick: () => bridge.invoke('open_permission_settings').catch(ignore) }, 'Fix')
              : null,
            notice.action === 'repair-models' ? h('button', { class: 'btn', onClick: () => repair() }, 'Repair models') : null,
            h('button', { class: 'icon-button', 'aria-label': 'Dismiss', onClick: () => setNotice(null) }, '×'),
          )
        : null,
      h(ChatView, { key: 'view', model, progress, error, result, transcript, send, intake, onRepair: repair, onSetupServer: setupServer, offerVocabulary }),
    ];
  }

  return h(
    'main',
    { class: 'zuvo-chat', 'data-animated': animated ? 'on' : 'off' },
    h(
      'div',
      { class: 'chat-card', ref: cardRef },
      h('div', { class: 'grip', 'data-zuvo-drag-region': '' }, h('span', { class: 'grip-pill' })),
      wizardKept.current
        ? h(
            'div',
            { class: 'setup-area', hidden: !inSetup || view !== 'chat' },
            setupApi ? h(SetupWizard, { api: setupApi, onFinished: onSetupFinished, onOpenAbout: () => setView('about') }) : h('p', { class: 'loading' }, 'Loading…'),
          )
        : null,
      content,
      h(DropOverlay, { dragging: intake.dragging }),
      celebration && model.state === 'result' && view === 'chat'
        ? h(Celebration, {
            key: celebration.id,
            saved: celebration.tokensSaved,
            tokensIn: celebration.tokensIn,
            tokensOut: celebration.tokensOut,
            animated,
            reducedMotion,
            onDone: () => setCelebration(null),
          })
        : null,
    ),
  );
}
