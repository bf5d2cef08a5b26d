// @ts-check
// The six setup steps: how each finds out it is already done, and how it does its work.
import { SpeedMeter, chordText, downloadReporter, pullStatusLabel } from './setup_helpers.js';
import { chordTakenText, isChordTaken } from '../views/settings/chord.js';

/** @typedef {import('./setup_helpers.js').StepContext} StepContext */

export const STEP_LABELS = Object.freeze({
  welcome: 'Welcome',
  ollama: 'Language engine',
  llm: 'Language model',
  stt: 'Speech models',
  microphone: 'Microphone',
  summon: 'Summon key',
});

export const NETWORK_STEPS = Object.freeze(['ollama', 'llm', 'stt']);

export const OLLAMA_NOT_STARTED = 'Ollama did not start. Please try again.';
export const MIC_NO_ANSWER = 'No answer to the microphone question yet. Press Try again.';

const XTEST_MISSING = (chord) =>
  `Zuvo cannot watch the keyboard here, so holding Y does not work: it needs an X11 session with the XTEST extension. Log in to an X11 session and press Try again, or skip this and use ${chord} instead.`;

/**
 * What the step says about Hold-Y on Linux, by the problem the back end's start check found
 * (`hold_y_problem`, in its own words): before the button (`needs`) and when it failed (`missing`).
 * @param {string | null | undefined} problem
 * @param {string} chord
 */
function linuxHoldYTexts(problem, chord) {
  const text = typeof problem === 'string' ? problem : '';
  if (text.includes('another program holds the Y key')) {
    return {
      needs: 'Another program holds the Y key now, so Zuvo cannot watch it.',
      missing: `Another program holds the Y key, so Zuvo cannot notice when you hold it. Close that program and press Try again, or skip this and use ${chord} instead.`,
    };
  }
  if (text.includes('X11 session') || text.includes('X display')) {
    return {
      needs: 'This needs an X11 session.',
      missing: `Zuvo cannot watch the keyboard here, so holding Y does not work: it needs an X11 session. Log in to an X11 session and press Try again, or skip this and use ${chord} instead.`,
    };
  }
  if (text === '' || text.includes('XTEST')) {
    return { needs: 'This needs an X11 session with the XTEST extension.', missing: XTEST_MISSING(chord) };
  }
  return {
    needs: 'Holding Y does not work on this X server now.',
    missing: `Zuvo cannot watch the keyboard here, so holding Y does not work: ${text}. Press Try again once that is mended, or skip this and use ${chord} instead.`,
  };
}

/**
 * What the wizard says about the summon and the two permissions, by the platform the back end
 * reports: macOS asks the user for Accessibility and the microphone; Linux has no such gate, and
 * holding Y works only in an X11 session whose server has the XTEST extension and lets Zuvo have the Y key.
 * @param {string | undefined} os
 * @param {string | null} [stored] the stored chord, named in place of the default one
 * @param {string | null} [problem] what the back end found in the way of Hold-Y, when it looked
 */
export function platformTexts(os, stored, problem) {
  const chord = chordText(os, stored);
  if (os === 'macos') {
    return {
      holdYNeeds: 'macOS needs your permission for this (Accessibility).',
      micTurnedOff:
        "Microphone access is turned off for Zuvo. Turn it on in your system's privacy settings (macOS: System Settings > Privacy & Security > Microphone; Windows: Settings > Privacy > Microphone), then press Try again.",
      keyboardMissing: `Zuvo still needs Accessibility permission to notice when you hold Y. Turn Zuvo on in System Settings > Privacy & Security > Accessibility, then press Try again. If Zuvo already looks switched on there, select it, remove it with the − button, and press Try again. Or skip this and use ${chord} instead.`,
    };
  }
  const holdY = linuxHoldYTexts(problem, chord);
  return {
    holdYNeeds: holdY.needs,
    micTurnedOff: "Microphone access is turned off for Zuvo. Turn the microphone on in your system's sound settings, then press Try again.",
    keyboardMissing: holdY.missing,
  };
}

/**
 * What the step says when the back end refused a chord: why, where it is known, and the ways on.
 * @param {string} chord the chord as its keys are called
 * @param {unknown} err the refusal
 */
export function chordRefusedText(chord, err) {
  return isChordTaken(err)
    ? `${chordTakenText(chord)} Choose another shortcut, or go on without one.`
    : `${chord} could not be turned on. Press Try again, choose another shortcut, or go on without one.`;
}

const fail = (message) => {
  throw new Error(message);
};

// Runs `work` while `stop` listens; stops listening however the work ends.
async function listening(stop, work) {
  try {
    return await work();
  } finally {
    stop();
  }
}

const isInstalled = (models, id) => Array.isArray(models) && models.some((m) => m && m.id === id && m.installed === true);

/** @param {StepContext} ctx */
async function runOllama(ctx) {
  const { api } = ctx;
  let status = await api.ollamaStatus();
  if (status && status.state === 'missing') {
    await listening(api.onDownloadProgress('ollama-installer', downloadReporter(ctx, 'Downloading Ollama')), () =>
      api.ollamaInstall(),
    );
    status = await api.ollamaStatus();
  }
  if (status && status.state === 'installed') {
    ctx.report({ label: 'Starting Ollama', received: 0, total: null, bytesPerSecond: null });
    await api.ollamaStart();
    status = await api.ollamaStatus();
  }
  if (!status || status.state !== 'running') fail(OLLAMA_NOT_STARTED);
}

/** @param {StepContext} ctx */
async function runLlm(ctx) {
  const { api, tier } = ctx;
  const status = await api.ollamaStatus();
  if (!status || status.state !== 'running') await runOllama(ctx);
  const meter = new SpeedMeter();
  const onLine = (line) => {
    const completed = Number(line && line.completed) || 0;
    const total = line && typeof line.total === 'number' && line.total > 0 ? line.total : null;
    ctx.report({
      label: pullStatusLabel(line && line.status),
      received: completed,
      total,
      bytesPerSecond: total !== null ? meter.add(ctx.now(), completed) : null,
      finishing: total === null,
    });
  };
  await listening(api.onPullProgress(onLine), () => api.ollamaPull(tier.llm_tag));
}

/** @param {StepContext} ctx */
async function runStt(ctx) {
  const { api, tier, repair } = ctx;
  const models = await api.listModels();
  const wanted = [
    [tier.stt_stream_model_id, 'Live speech model'],
    [tier.stt_final_model_id, 'Accuracy model'],
  ];
  for (const [id, label] of wanted) {
    if (!repair && isInstalled(models, id)) continue;
    await listening(api.onDownloadProgress(id, downloadReporter(ctx, label)), () => api.downloadModel(id, repair));
  }
}

/** @param {StepContext} ctx */
async function runMicrophone(ctx) {
  const answer = await ctx.api.micRequest();
  if (answer === 'denied' || answer === 'restricted') fail(platformTexts(ctx.hardware && ctx.hardware.os).micTurnedOff);
  if (answer === 'not-determined') fail(MIC_NO_ANSWER);
}

/**
 * Whether Hold-Y can work: the keyboard access, and on Linux what the Hold-Y start needs besides (the
 * XTEST and XKB extensions, the Y key free to grab), which the back end finds by the start's own check.
 * @param {any} status the answer of hotkeyStatus
 */
const holdYReady = (status) => !!status && status.accessibility === true && !status.hold_y_problem;

/**
 * The keyboard status, also told to the wizard, whose texts follow what it found.
 * @param {StepContext} ctx
 */
async function keyboardStatus(ctx) {
  const status = await ctx.api.hotkeyStatus();
  if (ctx.onKeyboard) ctx.onKeyboard(status);
  return status;
}

/** What the back end found in the way of Hold-Y, from a keyboard status; null when nothing. */
export const holdYProblem = (status) => (status && typeof status.hold_y_problem === 'string' ? status.hold_y_problem : null);

/** @param {StepContext} ctx */
async function runSummon(ctx) {
  const { api } = ctx;
  let status = await keyboardStatus(ctx);
  if (!holdYReady(status)) {
    if (!status || status.accessibility !== true) await api.hotkeyRequest();
    status = await keyboardStatus(ctx);
    if (!holdYReady(status)) fail(platformTexts(ctx.hardware && ctx.hardware.os, ctx.chord, holdYProblem(status)).keyboardMissing);
  }
  await api.useHoldY();
}

/** @type {Record<string, { detect: (ctx: StepContext) => Promise<boolean>, run: (ctx: StepContext) => Promise<void> }>} */
export const STEPS = {
  welcome: { detect: async () => false, run: async () => {} },
  ollama: {
    detect: async ({ api }) => ((await api.ollamaStatus()) || {}).state === 'running',
    run: runOllama,
  },
  llm: {
    detect: async ({ api, tier, repair }) =>
      !repair && ((await api.ollamaStatus()) || {}).state === 'running' && (await api.ollamaHas(tier.llm_tag)) === true,
    run: runLlm,
  },
  stt: {
    detect: async ({ api, tier, repair }) => {
      if (repair) return false;
      const models = await api.listModels();
      return isInstalled(models, tier.stt_stream_model_id) && isInstalled(models, tier.stt_final_model_id);
    },
    run: runStt,
  },
  microphone: { detect: async ({ api }) => (await api.micStatus()) === 'authorized', run: runMicrophone },
  summon: { detect: async (ctx) => holdYReady(await keyboardStatus(ctx)), run: runSummon },
};
