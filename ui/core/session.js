// @ts-check
// The session state machine: a pure reducer over a transition table kept as data.

/**
 * @typedef {'minimized' | 'setup' | 'idle' | 'recording' | 'processing' | 'result'} SessionState
 * @typedef {{ state: SessionState, editing: boolean, hasTranscript: boolean }} SessionModel
 * @typedef {{ type: string, hasTranscript?: boolean, message?: string | null }} SessionAction
 * @typedef {{ type: 'showChat' | 'hideChat' | 'focusChat' | 'startRecording' | 'stopRecording'
 *   | 'startProcessing' | 'cancelProcessing' | 'clearSession' } | { type: 'notify', message: string }} SessionEffect
 * @typedef {{ model: SessionModel, effects: SessionEffect[] }} SessionTransition
 */

/**
 * A condition names the fields of the model that must match: `state` (one state or a list of
 * states), `editing`, `hasTranscript`; `sameTranscript` compares the action's `hasTranscript`
 * with the model's. An empty condition always holds.
 * @typedef {{ state?: SessionState | SessionState[], editing?: boolean, hasTranscript?: boolean,
 *   sameTranscript?: boolean }} RowCondition
 *
 * `set` holds the new field values; the value 'fromAction' takes the action's field of that name.
 * An effect is an effect type, or `{ notify: text }`, or `{ notify: { from: 'message', fallback } }`
 * for a notice whose text comes from the action.
 * @typedef {string | { notify: string | { from: 'message', fallback: string } }} RowEffect
 * @typedef {{ action: string, when: RowCondition, set: Partial<Record<keyof SessionModel, any>>,
 *   effects: RowEffect[] }} TransitionRow
 */

/** @type {Readonly<SessionModel>} */
export const INITIAL_SESSION = Object.freeze({ state: 'minimized', editing: false, hasTranscript: false });

export const ACTION_TYPES = Object.freeze([
  'SUMMON', 'KEY_Y', 'KEY_ESC', 'EDIT_START', 'EDIT_END', 'SETUP_START', 'SETUP_DONE',
  'TRANSCRIPT_CHANGED', 'PROCESS_DONE', 'PROCESS_FAILED', 'PROCESS_RETRY', 'RECORD_FAILED', 'NEW_SESSION',
]);

const RECORD_FAILED_NOTICE = { notify: { from: /** @type {const} */ ('message'), fallback: 'Recording failed' } };
const PROCESS_FAILED_NOTICE = { notify: { from: /** @type {const} */ ('message'), fallback: 'Processing failed' } };

/**
 * The transition table; the rows of one action are tried top to bottom.
 * @type {ReadonlyArray<Readonly<TransitionRow>>}
 */
export const TRANSITIONS = Object.freeze(
  /** @satisfies {TransitionRow[]} */ ([
  { action: 'SUMMON', when: { state: 'minimized' }, set: { state: 'idle' }, effects: ['showChat', 'focusChat'] },
  { action: 'SUMMON', when: {}, set: {}, effects: ['focusChat'] },

  { action: 'KEY_Y', when: { editing: true }, set: {}, effects: [] },
  { action: 'KEY_Y', when: { state: 'idle' }, set: { state: 'recording' }, effects: ['startRecording'] },
  { action: 'KEY_Y', when: { state: 'recording', hasTranscript: true }, set: { state: 'processing' }, effects: ['stopRecording', 'startProcessing'] },
  { action: 'KEY_Y', when: { state: 'recording', hasTranscript: false }, set: { state: 'idle' }, effects: ['stopRecording', { notify: 'Nothing heard' }] },
  { action: 'KEY_Y', when: { state: 'result' }, set: { state: 'recording', hasTranscript: false }, effects: ['clearSession', 'startRecording'] },
  { action: 'KEY_Y', when: { state: ['minimized', 'setup', 'processing'] }, set: {}, effects: [] },

  { action: 'KEY_ESC', when: { editing: true }, set: { editing: false }, effects: [] },
  { action: 'KEY_ESC', when: { state: 'recording' }, set: { state: 'idle' }, effects: ['stopRecording'] },
  { action: 'KEY_ESC', when: { state: 'processing' }, set: { state: 'idle' }, effects: ['cancelProcessing'] },
  { action: 'KEY_ESC', when: { state: ['idle', 'result', 'setup'] }, set: { state: 'minimized' }, effects: ['hideChat'] },
  { action: 'KEY_ESC', when: { state: 'minimized' }, set: {}, effects: [] },

  { action: 'EDIT_START', when: { state: ['idle', 'result'], editing: false }, set: { editing: true }, effects: [] },
  { action: 'EDIT_START', when: {}, set: {}, effects: [] },

  { action: 'EDIT_END', when: { editing: true }, set: { editing: false }, effects: [] },
  { action: 'EDIT_END', when: {}, set: {}, effects: [] },

  { action: 'SETUP_START', when: { state: 'minimized' }, set: { state: 'setup', editing: false }, effects: ['showChat', 'focusChat'] },
  { action: 'SETUP_START', when: { state: ['idle', 'result'] }, set: { state: 'setup', editing: false }, effects: [] },
  { action: 'SETUP_START', when: { state: ['setup', 'recording', 'processing'] }, set: {}, effects: [] },

  { action: 'SETUP_DONE', when: { state: 'setup' }, set: { state: 'idle' }, effects: [] },
  { action: 'SETUP_DONE', when: {}, set: {}, effects: [] },

  { action: 'TRANSCRIPT_CHANGED', when: { sameTranscript: true }, set: {}, effects: [] },
  { action: 'TRANSCRIPT_CHANGED', when: {}, set: { hasTranscript: 'fromAction' }, effects: [] },

  { action: 'PROCESS_DONE', when: { state: 'processing' }, set: { state: 'result' }, effects: [] },
  { action: 'PROCESS_DONE', when: {}, set: {}, effects: [] },

  { action: 'PROCESS_FAILED', when: { state: 'processing' }, set: { state: 'idle' }, effects: [PROCESS_FAILED_NOTICE] },
  { action: 'PROCESS_FAILED', when: {}, set: {}, effects: [] },

  { action: 'PROCESS_RETRY', when: { state: ['idle', 'result'], hasTranscript: true, editing: false }, set: { state: 'processing' }, effects: ['startProcessing'] },
  { action: 'PROCESS_RETRY', when: {}, set: {}, effects: [] },

  { action: 'RECORD_FAILED', when: { state: ['minimized', 'setup'] }, set: {}, effects: [RECORD_FAILED_NOTICE] },
  { action: 'RECORD_FAILED', when: { state: 'recording' }, set: { state: 'idle', editing: false }, effects: ['stopRecording', RECORD_FAILED_NOTICE] },
  { action: 'RECORD_FAILED', when: { state: 'processing' }, set: { state: 'idle', editing: false }, effects: ['cancelProcessing', RECORD_FAILED_NOTICE] },
  { action: 'RECORD_FAILED', when: { state: ['idle', 'result'] }, set: { state: 'idle', editing: false }, effects: [RECORD_FAILED_NOTICE] },

  { action: 'NEW_SESSION', when: { state: ['idle', 'result'] }, set: { state: 'idle', editing: false, hasTranscript: false }, effects: ['clearSession'] },
  { action: 'NEW_SESSION', when: {}, set: {}, effects: [] },
  ]).map((row) => Object.freeze(row)),
);

/**
 * @param {RowCondition} when
 * @param {SessionModel} model
 * @param {any} action
 */
function holds(when, model, action) {
  if (when.state !== undefined) {
    const states = Array.isArray(when.state) ? when.state : [when.state];
    if (!states.includes(model.state)) return false;
  }
  if (when.editing !== undefined && model.editing !== when.editing) return false;
  if (when.hasTranscript !== undefined && model.hasTranscript !== when.hasTranscript) return false;
  if (when.sameTranscript !== undefined && ((action.hasTranscript === true) === model.hasTranscript) !== when.sameTranscript) return false;
  return true;
}

/**
 * The row that applies to this model and action, or null (an unknown action type).
 * @param {SessionModel} model
 * @param {any} action
 */
export function matchRow(model, action) {
  const type = action && typeof action === 'object' ? action.type : undefined;
  return TRANSITIONS.find((row) => row.action === type && holds(row.when, model, action)) ?? null;
}

/**
 * @param {RowEffect} effect
 * @param {any} action
 * @returns {SessionEffect}
 */
function makeEffect(effect, action) {
  if (typeof effect === 'string') return /** @type {SessionEffect} */ ({ type: effect });
  const notice = effect.notify;
  if (typeof notice === 'string') return { type: 'notify', message: notice };
  const value = action[notice.from];
  return { type: 'notify', message: typeof value === 'string' ? value : notice.fallback };
}

/**
 * @param {SessionModel} model
 * @param {SessionAction} action
 * @returns {SessionTransition}
 */
export function reduceSession(model, action) {
  const row = matchRow(model, action);
  const next = { state: model.state, editing: model.editing, hasTranscript: model.hasTranscript };
  if (!row) return { model: next, effects: [] };
  for (const [field, value] of Object.entries(row.set)) {
    /** @type {any} */ (next)[field] = value === 'fromAction' ? /** @type {any} */ (action)[field] === true : value;
  }
  return { model: next, effects: row.effects.map((e) => makeEffect(e, action)) };
}
