// @ts-check
// The first-run setup record: its shape, its normalisation and the wizard's moves on it.

/**
 * @typedef {'welcome' | 'ollama' | 'llm' | 'stt' | 'microphone' | 'summon'} SetupStep
 * @typedef {'pending' | 'running' | 'error' | 'done'} StepStatus
 * `rerun`: setup was started again over a finished one (to repair or re-run), so it may go back to it.
 * @typedef {{ version: 1, consent: boolean, steps: Record<SetupStep, StepStatus>, repair: boolean, rerun: boolean }} SetupState
 */

/** @type {ReadonlyArray<SetupStep>} */
export const SETUP_STEPS = Object.freeze(['welcome', 'ollama', 'llm', 'stt', 'microphone', 'summon']);
/** @type {ReadonlyArray<StepStatus>} */
export const STEP_STATUSES = Object.freeze(['pending', 'running', 'error', 'done']);

/** @param {(step: SetupStep) => StepStatus} status */
function stepsOf(status) {
  /** @type {any} */
  const steps = {};
  for (const step of SETUP_STEPS) steps[step] = status(step);
  return /** @type {Record<SetupStep, StepStatus>} */ (steps);
}

/** @returns {SetupState} */
export function defaultSetupState() {
  return { version: 1, consent: false, steps: stepsOf(() => 'pending'), repair: false, rerun: false };
}

/** @param {unknown} v */
const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * Any stored value (missing, old or damaged) as a valid record.
 * @param {unknown} value
 * @returns {SetupState}
 */
export function normalizeSetupState(value) {
  if (!isObject(value)) return defaultSetupState();
  const v = /** @type {Record<string, any>} */ (value);
  const consent = v.consent === true;
  const stored = isObject(v.steps) ? v.steps : {};
  const steps = stepsOf((step) => {
    if (!consent || !Object.prototype.hasOwnProperty.call(stored, step)) return 'pending';
    const s = stored[step];
    if (typeof s !== 'string' || !STEP_STATUSES.includes(/** @type {any} */ (s))) return 'pending';
    // a step that was under way when the application stopped starts over
    return s === 'running' ? 'pending' : /** @type {StepStatus} */ (s);
  });
  return { version: 1, consent, steps, repair: v.repair === true, rerun: v.rerun === true };
}

/**
 * @param {SetupState} record
 * @returns {SetupStep | 'done'}
 */
export function firstOpenStep(record) {
  return SETUP_STEPS.find((step) => record.steps[step] !== 'done') ?? 'done';
}

/** @param {SetupState} record */
export function isSetupComplete(record) {
  return firstOpenStep(record) === 'done';
}

/**
 * @param {SetupState} record
 * @param {SetupStep} step
 * @param {StepStatus} status
 * @returns {SetupState}
 */
export function withStepStatus(record, step, status) {
  return { ...record, steps: { ...record.steps, [step]: status } };
}

/**
 * @param {SetupState} record
 * @param {boolean} agreed
 * @returns {SetupState}
 */
export function withConsent(record, agreed) {
  if (!agreed) return defaultSetupState();
  return { ...record, consent: true, steps: { ...record.steps, welcome: 'done' } };
}

/**
 * @param {SetupState} record
 * @param {boolean} repair
 * @returns {SetupState}
 */
export function restartSetup(record, repair) {
  return { ...defaultSetupState(), consent: record.consent, repair, rerun: true };
}

/**
 * A setup started again that goes back to the finished one it was started over: every step done.
 * @param {SetupState} record
 * @returns {SetupState}
 */
export function setupAsBefore(record) {
  return { ...record, steps: stepsOf(() => 'done'), repair: false, rerun: false };
}

/** @param {SetupStep | 'done'} step */
export function stepNumber(step) {
  if (step === 'done') return SETUP_STEPS.length;
  return SETUP_STEPS.indexOf(step) + 1;
}
