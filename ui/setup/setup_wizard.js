// @ts-check
// The first-run setup wizard: loads the computer's facts, walks the six steps through one SetupApi
// and keeps the setup record, saved after every change.
import { h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../common/error_text.js';
import { useScreenFocus } from '../common/focus.js';
import { SETUP_STEPS, firstOpenStep, normalizeSetupState, setupAsBefore, stepNumber, withConsent, withStepStatus } from '../core/setup_record.js';
import { chordLabel } from '../views/settings/chord.js';
import { anonymizePaths, chordText, setupDetailsText } from './setup_helpers.js';
import { StepScreen } from './setup_screens.js';
import { NETWORK_STEPS, STEPS, STEP_LABELS, chordRefusedText } from './setup_steps.js';

const BANNER = 'Simulated setup (development): nothing is downloaded or installed.';

const ICONS = {
  done: ['✓', 'done'],
  running: ['…', 'in progress'],
  attention: ['!', 'needs attention'],
  open: ['○', 'not started'],
};

/** Runs `fn`, turning a synchronous throw into a rejection. */
const attempt = (fn) => {
  try {
    return Promise.resolve(fn());
  } catch (e) {
    return Promise.reject(e);
  }
};

// The current step's heading, where the focus goes when the screen changes.
export const SETUP_HEADING = '.zuvo-setup-screen h3';

/**
 * @param {{ api: any, onFinished?: () => void, onOpenAbout?: () => void, now?: () => number }} props
 */
export function SetupWizard({ api, onFinished, onOpenAbout, now = () => Date.now() }) {
  const [facts, setFacts] = useState(/** @type {any} */ (null));
  const [loadError, setLoadError] = useState(/** @type {string | null} */ (null));
  const [record, setRecord] = useState(/** @type {any} */ (null));
  const [report, setReport] = useState(/** @type {any} */ (null));
  // The failure, and the choice that failed: "Try again" repeats that one. `detail`: the back end's
  // own text, for the details, where the step says it in its own words; `chord`: the chord the
  // summon step tried (none: the stored one).
  const [failure, setFailureState] = useState(
    /** @type {{ step: string, message: string, detail?: string, skip?: boolean, chord?: string | null } | null} */ (null),
  );
  const [running, setRunning] = useState(/** @type {string | null} */ (null));
  const [consentBox, setConsentBox] = useState(false);
  const [copied, setCopied] = useState(false);
  const [summonText, setSummonText] = useState(/** @type {string | null} */ (null));
  const [autostart, setAutostart] = useState(true);
  const [finishing, setFinishing] = useState(false);
  const [skipping, setSkipping] = useState(false);
  // The keyboard status the summon step read last: its texts follow what it found.
  const [keyboard, setKeyboard] = useState(/** @type {any} */ (null));
  // A chord was refused: the summon step offers another shortcut, or going on without one.
  const [chordRefused, setChordRefused] = useState(false);
  // Read by callbacks at once, whatever render they came from: two runs never overlap.
  const live = useRef({
    record: /** @type {any} */ (null),
    facts: /** @type {any} */ (null),
    running: /** @type {string | null} */ (null),
    // The summon skip is waiting for the back end: the hold-Y request waits for it, and it for that.
    skipping: false,
    failure: /** @type {any} */ (null),
    mounted: true,
  });
  const setFailure = (f) => {
    live.current.failure = f;
    setFailureState(f);
  };
  const checkedQuietly = useRef(new Set());
  const summonAsked = useRef(false);
  const rootRef = useRef(/** @type {HTMLDivElement | null} */ (null));

  const tier = facts && facts.selection && facts.selection.result === 'tier' ? facts.selection : null;
  // Without a tier setup cannot go on: it stays on the welcome screen with the reason.
  const current = record ? (tier ? firstOpenStep(record) : 'welcome') : null;
  // A step that follows by itself must not take a key meant for the one before (Enter on its Cancel);
  // nor does the focus fall to the page when the failure panel takes the place of the step's controls
  // (Cancel) or goes again (Try again).
  const failed = failure !== null && failure.step === current;
  useScreenFocus(rootRef, current ? SETUP_HEADING : null, `${current}${failed ? ' failed' : ''}`);

  const save = (next) => {
    live.current.record = next;
    setRecord(next);
    attempt(() => api.saveState(next)).catch(() => {});
  };

  useEffect(() => {
    const state = live.current;
    state.mounted = true;
    Promise.all([
      attempt(() => api.getState()),
      attempt(() => api.hardware()),
      attempt(() => api.selection()),
      attempt(() => api.listModels()),
      attempt(() => api.appVersion()),
      // Only the texts name it: when it cannot be read they name the default chord.
      attempt(() => api.summonChord()).catch(() => null),
    ]).then(
      ([stored, hardware, selection, models, version, chord]) => {
        if (!state.mounted) return;
        const loaded = normalizeSetupState(stored);
        state.facts = { hardware, selection, models, version, chord };
        state.record = loaded;
        setFacts(state.facts);
        setRecord(loaded);
        setConsentBox(loaded.consent);
      },
      (err) => {
        if (state.mounted) setLoadError(errorText(err, String(err)));
      },
    );
    return () => {
      state.mounted = false;
    };
  }, [api]);

  // `choice`: the user's own choice of the summon step ("Turn on hold-Y" failed, then Try again),
  // which is carried out even when the permission is found granted by now.
  async function runStep(id, detectOnly, choice = false) {
    const state = live.current;
    const selection = state.facts && state.facts.selection;
    if (!state.record || !selection || selection.result !== 'tier' || state.running || state.skipping) return;
    state.running = id;
    setRunning(id);
    setFailure(null);
    setReport(null);
    const context = {
      api,
      tier: selection,
      hardware: state.facts.hardware,
      chord: state.facts.chord,
      repair: state.record.repair,
      report: (r) => state.mounted && state.running === id && setReport(r),
      onKeyboard: (status) => state.mounted && setKeyboard(status),
      now,
    };
    try {
      if (detectOnly) {
        const found = await STEPS[id].detect(context).catch(() => false);
        if (found) save(withStepStatus(state.record, id, 'done'));
      } else {
        save(withStepStatus(state.record, id, 'running'));
        if (choice || !(await STEPS[id].detect(context))) await STEPS[id].run(context);
        save(withStepStatus(state.record, id, 'done'));
      }
    } catch (err) {
      save(withStepStatus(state.record, id, 'error'));
      if (state.mounted) setFailure({ step: id, message: errorText(err) });
    } finally {
      state.running = null;
      if (state.mounted) {
        setRunning(null);
        setReport(null);
      }
    }
  }

  // Automatic runs: the network steps by themselves, each permission step checked quietly once.
  // An effect may run after the render it came from is out of date, so it reads the live values.
  useEffect(() => {
    const state = live.current;
    if (!state.record || !tier || !state.record.consent || state.running || state.failure) return;
    const step = firstOpenStep(state.record);
    if (step === 'welcome' || step === 'done') return;
    if (NETWORK_STEPS.includes(step)) {
      runStep(step, false);
    } else if (!checkedQuietly.current.has(step)) {
      checkedQuietly.current.add(step);
      runStep(step, true);
    }
  }, [record, current, tier, running, failure]);

  useEffect(() => {
    if (current !== 'done' || summonAsked.current) return;
    summonAsked.current = true;
    attempt(() => api.summonDescription()).then(
      (text) => live.current.mounted && setSummonText(String(text)),
      () => {},
    );
  }, [current]);

  // Nothing summons Zuvo after this step; Done says how to call it then.
  const goOnWithout = () => {
    const state = live.current;
    if (state.running || state.skipping || !state.record) return;
    setFailure(null);
    save(withStepStatus(state.record, 'summon', 'done'));
  };

  const copyDetails = (e) => {
    if (!failure) return;
    const text = setupDetailsText({ step: failure.step, message: failure.detail ?? failure.message, version: facts && facts.version, hardware: facts && facts.hardware, tier });
    const view = e && e.currentTarget && e.currentTarget.ownerDocument && e.currentTarget.ownerDocument.defaultView;
    const clipboard = view && view.navigator && view.navigator.clipboard;
    attempt(() => clipboard.writeText(text)).then(
      () => {
        if (!live.current.mounted) return;
        setCopied(true);
        setTimeout(() => live.current.mounted && setCopied(false), 1500);
      },
      () => {},
    );
  };

  const cancel = () => {
    if (!tier) return;
    if (live.current.running === 'llm') attempt(() => api.ollamaCancelPull(tier.llm_tag)).catch(() => {});
    if (live.current.running === 'stt') {
      for (const id of [tier.stt_stream_model_id, tier.stt_final_model_id]) attempt(() => api.cancelDownload(id)).catch(() => {});
    }
  };

  // The chord is set only once the back end took it: a refused chord keeps the step open. While the
  // summon step runs (its permission request may wait a minute) the skip waits, so a late answer
  // can never switch hold-Y on over the chord the user chose, nor mark the step failed.
  // `chord`: a chord the user recorded; none: the stored one (the skip).
  const useChord = async (/** @type {string | null} */ chord = null) => {
    const state = live.current;
    if (state.running || state.skipping) return;
    state.skipping = true;
    setSkipping(true);
    setFailure(null);
    try {
      await (chord === null ? api.useChordFallback() : api.useChord(chord));
      save(withStepStatus(state.record, 'summon', 'done'));
    } catch (err) {
      save(withStepStatus(state.record, 'summon', 'error'));
      if (state.mounted) {
        const name = chord === null ? chordText(state.facts.hardware && state.facts.hardware.os, state.facts.chord) : chordLabel(chord);
        setChordRefused(true);
        setFailure({ step: 'summon', message: chordRefusedText(name, err), detail: errorText(err), skip: true, chord });
      }
    } finally {
      state.skipping = false;
      if (state.mounted) setSkipping(false);
    }
  };

  // A setup started again over a finished one that cannot finish goes back to that one.
  const back = () => {
    if (live.current.running || live.current.skipping) return;
    setFinishing(true);
    save(setupAsBefore(live.current.record));
    if (onFinished) onFinished();
  };

  const finish = async () => {
    setFinishing(true);
    await attempt(() => api.setAutostart(autostart)).catch(() => {});
    if (onFinished) onFinished();
  };

  const banner = api && api.mock ? h('div', { class: 'zuvo-setup-banner' }, BANNER) : null;
  const title = h('h2', null, 'Set up Zuvo');

  if (loadError !== null) {
    return h(
      'div',
      { class: 'zuvo-setup' },
      banner,
      h('header', { class: 'zuvo-setup-header' }, title),
      h('p', { role: 'alert', class: 'zuvo-setup-load-failure' }, "Zuvo could not read your computer's details: ", anonymizePaths(loadError)),
    );
  }
  if (!record || !facts) {
    return h('div', { class: 'zuvo-setup' }, banner, h('header', { class: 'zuvo-setup-header' }, title), h('p', null, 'Loading…'));
  }

  const iconOf = (step) => {
    if (record.steps[step] === 'done') return ICONS.done;
    if (running === step || record.steps[step] === 'running') return ICONS.running;
    if (record.steps[step] === 'error' || (failure && failure.step === step)) return ICONS.attention;
    return ICONS.open;
  };
  const w = {
    facts,
    tier,
    selection: facts.selection,
    consentBox,
    setConsentBox,
    failure,
    running,
    report,
    copied,
    summonText,
    autostart,
    setAutostart,
    finishing,
    skipping,
    keyboard,
    chordRefused,
    onOpenAbout,
    onContinue: () => save(withConsent(live.current.record, true)),
    onRetry: () =>
      failure && failure.step !== 'welcome' && (failure.skip ? useChord(failure.chord ?? null) : runStep(failure.step, false, failure.step === 'summon')),
    onRunCurrent: () => current && runStep(current, false),
    onCopy: copyDetails,
    onCancel: cancel,
    onSkip: () => useChord(null),
    onChord: (/** @type {string} */ chord) => useChord(chord),
    onGoOnWithout: goOnWithout,
    // The shortcut recorder's two commands, through the setup interface.
    recorderHost: { invoke: (/** @type {string} */ cmd) => api.summonCapture(cmd === 'summon_capture_start') },
    onFinish: finish,
    onBack: record.rerun || record.repair ? back : undefined,
  };
  return h(
    'div',
    { class: 'zuvo-setup', ref: rootRef },
    banner,
    h('header', { class: 'zuvo-setup-header' }, title, h('span', { class: 'zuvo-setup-count' }, `Step ${stepNumber(current)} of 6`)),
    h(
      'ol',
      { class: 'zuvo-setup-steps', 'aria-label': 'Steps' },
      SETUP_STEPS.map((step) => {
        const [icon, name] = iconOf(step);
        const here = step === current;
        return h(
          'li',
          { key: step, class: here ? 'zuvo-setup-current' : undefined, 'aria-current': here ? 'step' : undefined },
          h('span', { role: 'img', 'aria-label': name }, icon),
          ' ',
          STEP_LABELS[step],
        );
      }),
    ),
    // Each step's screen is its own: no control of one is kept for the next.
    h(StepScreen, { key: current, w, current, labels: STEP_LABELS }),
  );
}
