// @ts-check
// The six setup steps: how each finds out it is already done, and how it does its work.
import { SpeedMeter, chordText, downloadReporter, pullStatusLabel } from './setup_helpers.js';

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

/**
 * What the wizard says about the summon and the two permissions, by the platform the back end
 * reports: macOS asks the user for Accessibility and the microphone; Linux has no such gate, and
 * holding Y works only in an X11 session whose server has the XTEST extension.
 * @param {string | undefined} os
 * @param {string | null} [stored] the stored chord, named in place of the default one
 */
export function platformTexts(os, stored) {
  const chord = chordText(os, stored);
  if (os === 'macos') {
    return {
      holdYNeeds: 'macOS needs your permission for this (Accessibility).',
      micTurnedOff:
        "Microphone access is turned off for Zuvo. Turn it on in your system's privacy settings (macOS: System Settings > Privacy & Security > Microphone; Windows: Settings > Privacy > Microphone), then press Try again.",
      keyboardMissing: `Zuvo still needs Accessibility permission to notice when you hold Y. Turn Zuvo on in System Settings > Privacy & Security > Accessibility, then press Try again. If Zuvo already looks switched on there, select it, remove it with the − button, and press Try again. Or skip this and use ${chord} instead.`,
    };
  }
  return {
    holdYNeeds: 'This needs an X11 session with the XTEST extension.',
    micTurnedOff: "Microphone access is turned off for Zuvo. Turn the microphone on in your system's sound settings, then press Try again.",
    keyboardMissing: `Zuvo cannot watch the keyboard here, so holding Y does not work: it needs an X11 session with the XTEST extension. Log in to an X11 session and press Try again, or skip this and use ${chord} instead.`,
  };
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

/** @param {StepContext} ctx */
async function runSummon(ctx) {
  const { api } = ctx;
  let status = await api.hotkeyStatus();
  if (!holdYReady(status)) {
    if (!status || status.accessibility !== true) await api.hotkeyRequest();
    status = await api.hotkeyStatus();
    if (!holdYReady(status)) fail(platformTexts(ctx.hardware && ctx.hardware.os, ctx.chord).keyboardMissing);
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
  summon: { detect: async ({ api }) => holdYReady(await api.hotkeyStatus()), run: runSummon },
};
