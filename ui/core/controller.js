// @ts-check
// The session controller of the mascot page: owns the session model, the transcript, the last
// result and error, and runs the reducer's effects through a table of ports. No DOM; the clock and
// the timers are injected.

import { reduceSession, INITIAL_SESSION, ACTION_TYPES } from './session.js';
import { TranscriptModel } from './transcript.js';
import { cutUtf16 } from './text.js';

/**
 * @typedef {import('./session.js').SessionModel} SessionModel
 * @typedef {import('./session.js').SessionAction} SessionAction
 * @typedef {import('./session.js').SessionEffect} SessionEffect
 * @typedef {import('./transcript.js').TranscriptSnapshot} TranscriptSnapshot
 * @typedef {{ name: string, type: string, preview?: string }} AttachmentSummary
 * @typedef {{ prompt: string, at: number }} RecentPrompt
 * @typedef {{ id: number, prompt: string, degraded: boolean, tokensIn: number, tokensOut: number,
 *   tokensSaved: number, recent: RecentPrompt[] }} PromptResult
 * @typedef {'timeout' | 'empty' | 'model-missing' | 'unreachable' | 'failed' | 'server-removed' | 'port-held'} ProcessingErrorKind
 * @typedef {{ kind: string, message: string }} SessionError
 * @typedef {{ stage: 'transcribing' | 'cleaning' | 'analysing' | 'writing', done: number, total: number,
 *   clean?: string }} Progress
 * @typedef {{ transcript: string, attachments: AttachmentSummary[], signal: AbortSignal,
 *   onStage: (stage: string, data: any) => void }} PipelineRun
 *
 * @typedef {object} ControllerPorts
 * @property {() => void} showChat
 * @property {() => void} hideChat
 * @property {() => void} focusChat
 * @property {(model: { state: string, editing: boolean }) => void} broadcast
 * @property {() => Promise<unknown>} startAudio rejects with {kind, message}
 * @property {() => Promise<unknown>} stopAudio
 * @property {() => Promise<unknown>} clearAudio
 * @property {() => Promise<unknown>} startStt rejects with a text, or {kind 'speech-model', message} for the live model
 * @property {() => Promise<unknown>} stopStt
 * @property {(snapshot: TranscriptSnapshot) => void} broadcastTranscript
 * @property {() => Promise<{ text: string | null, notice: string | null, repair?: boolean }>} runFinalPass
 * @property {(message: string, action?: string | null) => void} showNotice
 * @property {() => void} withdrawNotice
 * @property {(progress: Progress | null) => void} broadcastProgress
 * @property {(view: string) => void} showView
 * @property {(input: PipelineRun) => Promise<{ prompt: string, degraded: boolean }>} runPipeline
 * @property {() => Promise<unknown>} startOllama
 * @property {() => Promise<any>} serverStatus the model server's status (ollama_status)
 * @property {() => Promise<unknown>} warmModel
 * @property {(result: PromptResult | null) => void} broadcastResult
 * @property {(error: SessionError | null) => void} broadcastError
 * @property {() => void | Promise<unknown>} clearAttachments
 * @property {(tokensIn: number, tokensOut: number) => Promise<unknown>} recordSavings
 * @property {(message: string) => void} log
 *
 * @typedef {{ now(): number, setTimeout(fn: () => void, ms: number): any, clearTimeout(id: any): void }} Clock
 */

export const PROCESS_TIMEOUT_MS = 120000;
const RECENT_LIMIT = 10;

export const PROCESSING_ERRORS = Object.freeze({
  timeout: 'Making the prompt took too long and was stopped.',
  empty: 'There is nothing to turn into a prompt yet.',
  'model-missing': 'The language model is not installed on this computer.',
  unreachable: 'Zuvo could not reach the language model (Ollama). Make sure Ollama is running.',
  failed: 'Making the prompt failed.',
  'server-removed': 'Ollama, the language engine that Zuvo installed, is no longer on this computer. Set it up again to make prompts.',
  'port-held': 'Another program answers on the port of the language engine (127.0.0.1:11434), so Zuvo cannot use Ollama. Close that program, then press Retry.',
});

// Failures whose cause may lie with the model server itself: its status says which.
const SERVER_KINDS = ['unreachable', 'failed', 'model-missing'];

const FINAL_PASS_FAILED = 'Polishing the transcript failed, so the live transcript was kept.';

/** @type {Clock} */
const SYSTEM_CLOCK = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
};

const isRecord = (/** @type {unknown} */ v) => typeof v === 'object' && v !== null && !Array.isArray(v);

/** @param {unknown} value */
export function errorMessageOf(value) {
  if (typeof value === 'string') return value;
  if (isRecord(value) && typeof (/** @type {any} */ (value).message) === 'string') return /** @type {any} */ (value).message;
  return 'Recording failed';
}

/**
 * @param {unknown} error
 * @param {boolean} timedOut
 * @returns {ProcessingErrorKind}
 */
export function classifyProcessingError(error, timedOut) {
  if (timedOut) return 'timeout';
  const e = /** @type {any} */ (error);
  if (e && e.name === 'EmptyTranscriptError') return 'empty';
  if (e && e.name === 'LlmError') {
    const message = typeof e.message === 'string' ? e.message.toLowerCase() : '';
    if (e.status === 404 || message.includes('not found')) return 'model-missing';
    if (e.status === undefined && ['cannot reach', 'connect', 'refused', 'failed to fetch'].some((w) => message.includes(w))) return 'unreachable';
  }
  return 'failed';
}

/**
 * The text shown for a failed run: its kind's, but a tier choice that found no tier says why itself
 * (a full disk, too little memory), since that is what the user can act on.
 * @param {ProcessingErrorKind} kind
 * @param {unknown} error
 */
export function processingErrorMessage(kind, error) {
  const e = /** @type {any} */ (error);
  if (kind === 'failed' && e && e.name === 'NoTierError' && typeof e.message === 'string' && e.message) return e.message;
  return PROCESSING_ERRORS[kind];
}

/** Length in UTF-16 code units over 4, rounded up. @param {string} text */
export const estimateTokens = (text) => Math.ceil(text.length / 4);

const SENSITIVE_KEYS = new Set([
  'text', 'transcript', 'prompt', 'partial', 'clean_text', 'stage0_text', 'preview', 'content', 'samples', 'audio',
  'words', 'word', 'vocabulary', 'items', 'attachments', 'segments', 'recent',
]);

/**
 * @param {unknown} value
 * @param {number} depth
 * @returns {unknown}
 */
export function redactForLog(value, depth = 0) {
  if (typeof value === 'string') return value.length > 80 ? `[text of ${value.length} characters]` : value;
  if (typeof value !== 'object' || value === null) return value;
  if (depth >= 5) return '[nested]';
  if (Array.isArray(value)) return value.slice(0, 20).map((v) => redactForLog(v, depth + 1));
  /** @type {Record<string, unknown>} */
  const out = {};
  for (const [key, v] of Object.entries(value)) out[key] = SENSITIVE_KEYS.has(key.toLowerCase()) ? '[redacted]' : redactForLog(v, depth + 1);
  return out;
}

/** @param {unknown} value */
export function formatForLog(value) {
  let text;
  try {
    text = JSON.stringify(redactForLog(value, 0));
  } catch {
    return '[unprintable]';
  }
  if (typeof text !== 'string') return '[unprintable]';
  return text.length > 300 ? `${cutUtf16(text, 300)}…` : text;
}

/**
 * @param {unknown} items
 * @returns {AttachmentSummary[]}
 */
export function sanitizeAttachmentSummaries(items) {
  if (!Array.isArray(items)) return [];
  /** @type {AttachmentSummary[]} */
  const out = [];
  for (const item of items.slice(0, 10)) {
    if (!isRecord(item) || typeof item.name !== 'string' || typeof item.type !== 'string') continue;
    /** @type {AttachmentSummary} */
    const summary = { name: cutUtf16(item.name, 200), type: cutUtf16(item.type, 40) };
    if (typeof item.preview === 'string') summary.preview = cutUtf16(item.preview, 1500);
    out.push(summary);
  }
  return out;
}

export class SessionController {
  /**
   * @param {ControllerPorts} ports
   * @param {SessionModel} [model]
   * @param {number} [timeoutMs]
   * @param {Clock} [clock]
   */
  constructor(ports, model = INITIAL_SESSION, timeoutMs = PROCESS_TIMEOUT_MS, clock = SYSTEM_CLOCK) {
    this.ports = ports;
    this.processTimeoutMs = timeoutMs;
    this.clock = clock;
    /** @type {SessionModel} */
    this.current = { ...model };
    /** @type {Set<(model: SessionModel) => void>} */
    this.listeners = new Set();
    this.transcript = new TranscriptModel();
    /** @type {Promise<void>} the recording stops, one after the other; never fails */
    this.settled = Promise.resolve();
    this.stopsPending = 0;
    /** @type {{ number: number, started: Promise<void>, stopAsked: boolean } | null} */
    this.recording = null;
    this.recordingCount = 0;
    this.setupComplete = true;
    this.processingRun = 0;
    /** @type {AbortController | null} */
    this.abort = null;
    /** @type {RecentPrompt[]} */
    this.recent = [];
    /** @type {PromptResult | null} */
    this.lastResult = null;
    this.resultCount = 0;
    /** @type {SessionError | null} */
    this.lastError = null;
    /** @type {AttachmentSummary[]} */
    this.attachments = [];
    /** @type {string | null} the notice the chat page was sent last, by anyone (null: none) */
    this.noticeShown = null;
    /** @type {string | null} the notice of the last microphone failure, until a take records */
    this.microphoneNotice = null;
    /** @type {string | null} the notice of the last live-model failure, until a live recognition starts */
    this.modelNotice = null;
    /** @type {string | null} the notice of the accuracy model missing or damaged, until a final pass works */
    this.accuracyNotice = null;
  }

  get model() {
    return this.current;
  }

  /** @param {(model: SessionModel) => void} listener */
  subscribe(listener) {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** @param {boolean} complete */
  setSetupComplete(complete) {
    this.setupComplete = complete;
    if (complete) this.guard(this.ports.warmModel());
  }

  /** @param {SessionAction} action */
  dispatch(action) {
    const state = this.current.state;
    if (action.type === 'SUMMON' && !this.setupComplete && state === 'minimized') action = { type: 'SETUP_START' };
    if (action.type === 'SETUP_DONE') {
      this.setupComplete = true;
      this.guard(this.ports.warmModel());
    }
    if (action.type === 'SETUP_START' && ['minimized', 'idle', 'result'].includes(state)) this.setupComplete = false;

    const { model, effects } = reduceSession(this.current, action);
    const before = this.current;
    const changed = model.state !== before.state || model.editing !== before.editing || model.hasTranscript !== before.hasTranscript;
    this.current = model;
    if (changed) {
      this.ports.broadcast({ state: model.state, editing: model.editing });
      for (const listener of [...this.listeners]) listener(model);
    }
    for (const effect of effects) this.run(effect);
  }

  /** @param {SessionEffect} effect */
  run(effect) {
    const p = this.ports;
    switch (effect.type) {
      case 'showChat':
      case 'hideChat':
      case 'focusChat':
        p[effect.type]();
        break;
      case 'startRecording':
        this.clearOutcome();
        this.startRecording();
        break;
      case 'stopRecording':
        this.stopRecording();
        break;
      case 'startProcessing':
        this.clearOutcome();
        this.startProcessing();
        break;
      case 'cancelProcessing':
        this.processingRun += 1;
        if (this.abort) this.abort.abort();
        p.broadcastProgress(null);
        break;
      case 'notify':
        this.notify(effect.message);
        break;
      case 'clearSession':
        this.clearOutcome();
        this.attachments = [];
        this.guard(p.clearAttachments());
        this.transcript.clear();
        p.broadcastTranscript(this.transcript.snapshot());
        this.guard(p.clearAudio());
        break;
    }
  }

  // --- Recording ----------------------------------------------------------------------------------

  // Each recording is numbered. It starts only after the stops asked before it have finished (else
  // the old stt_stop could take the new run out, and the old run's last final would land after
  // beginRecording); its stop waits for its own start, and a live recognition whose stop was
  // already asked for is not started at all.
  startRecording() {
    const recording = { number: ++this.recordingCount, started: Promise.resolve(), stopAsked: false };
    this.recording = recording;
    const begin = () => {
      if (recording.stopAsked) return undefined;
      this.transcript.beginRecording();
      return this.ports.startAudio().then(
        () => {
          this.microphoneRecords();
          if (recording.stopAsked) return undefined;
          return this.ports.startStt().then(() => {
            this.modelNotice = this.withdrawStanding(this.modelNotice);
          });
        },
        (error) => {
          throw { microphone: true, error };
        },
      );
    };
    const failed = (/** @type {any} */ failure) => {
      const fromMicrophone = isRecord(failure) && failure.microphone === true;
      const message = errorMessageOf(fromMicrophone ? failure.error : failure);
      if (fromMicrophone) this.microphoneNotice = message;
      else if (isRecord(failure) && failure.kind === 'speech-model') this.modelNotice = message;
      if (recording.stopAsked) this.notify(message);
      else this.dispatch({ type: 'RECORD_FAILED', message });
    };
    if (this.stopsPending === 0) {
      let first;
      try {
        first = begin();
      } catch (e) {
        first = Promise.reject(e);
      }
      recording.started = Promise.resolve(first).then(() => undefined, failed);
    } else {
      recording.started = this.settled.then(begin).then(() => undefined, failed);
    }
  }

  stopRecording() {
    const recording = this.recording;
    if (recording) recording.stopAsked = true;
    this.recording = null;
    this.stopsPending += 1;
    this.settled = this.settled.then(async () => {
      if (recording) await recording.started;
      await this.guard(this.ports.stopAudio());
      await this.guard(this.ports.stopStt());
      this.stopsPending -= 1;
    });
  }

  /**
   * Shows a notice; one of a speech-model fault carries the way back that mends it.
   * @param {string} message
   */
  notify(message) {
    this.noticeShown = message;
    const repair = message === this.modelNotice || message === this.accuracyNotice;
    this.ports.showNotice(message, repair ? 'repair-models' : null);
  }

  // The microphone records again: a notice of its earlier failure is over.
  microphoneRecords() {
    this.microphoneNotice = this.withdrawStanding(this.microphoneNotice);
  }

  /**
   * A fault that is over takes its notice with it, unless another notice has taken its place since.
   * Gives the standing notice that is left: none.
   * @param {string | null} standing
   */
  withdrawStanding(standing) {
    if (standing !== null && this.noticeShown === standing) {
      this.noticeShown = null;
      this.ports.withdrawNotice();
    }
    return null;
  }

  /**
   * Every notice sent to the chat page (the back end's too), as it was sent; null when withdrawn.
   * @param {unknown} payload
   */
  handleNotice(payload) {
    this.noticeShown = isRecord(payload) && typeof (/** @type {any} */ (payload).message) === 'string' ? /** @type {any} */ (payload).message : null;
  }

  /**
   * Awaits an operation whose failure is only logged.
   * @param {unknown} operation
   */
  async guard(operation) {
    try {
      await operation;
    } catch (e) {
      this.ports.log(`audio command failed: ${errorMessageOf(e)}`);
    }
  }

  clearOutcome() {
    if (this.lastResult === null && this.lastError === null) return;
    this.lastResult = null;
    this.lastError = null;
    this.ports.broadcastResult(null);
    this.ports.broadcastError(null);
  }

  // --- Processing ---------------------------------------------------------------------------------

  async startProcessing() {
    const run = ++this.processingRun;
    const p = this.ports;
    await this.settled;
    if (run !== this.processingRun) return;
    const count = this.transcript.segmentCount();
    p.broadcastProgress({ stage: 'transcribing', done: 0, total: 0 });
    /** @type {{ text: string | null, notice: string | null, repair?: boolean }} */
    let outcome;
    try {
      const answer = /** @type {any} */ (await p.runFinalPass());
      outcome = {
        text: typeof answer?.text === 'string' ? answer.text : null,
        notice: typeof answer?.notice === 'string' ? answer.notice : null,
        repair: answer?.repair === true,
      };
    } catch {
      outcome = { text: null, notice: FINAL_PASS_FAILED };
    }
    if (outcome.text !== null && run === this.processingRun) {
      this.transcript.replaceRecordedAudio(outcome.text);
      this.transcript.markAudioFreed();
    } else {
      this.transcript.markAudioFreed(count);
    }
    p.broadcastTranscript(this.transcript.snapshot());
    if (outcome.notice) {
      if (outcome.repair) this.accuracyNotice = outcome.notice;
      this.notify(outcome.notice);
    } else if (outcome.text !== null) {
      this.accuracyNotice = this.withdrawStanding(this.accuracyNotice);
    }
    if (run === this.processingRun) await this.makePrompt(run);
  }

  /** @param {number} run */
  async makePrompt(run) {
    const p = this.ports;
    const text = this.transcript.text();
    const abort = new AbortController();
    this.abort = abort;
    let timedOut = false;
    const timer = this.clock.setTimeout(() => {
      timedOut = true;
      abort.abort();
    }, this.processTimeoutMs);
    const current = () => run === this.processingRun;
    const report = (/** @type {Progress['stage']} */ stage, /** @type {string} */ clean) => {
      if (!current()) return;
      p.broadcastProgress(clean === undefined ? { stage, done: 0, total: 0 } : { stage, done: 0, total: 0, clean });
    };
    /** @type {PipelineRun} */
    const input = {
      transcript: text,
      attachments: this.attachments,
      signal: abort.signal,
      onStage: (stage, data) => {
        if (stage === 'normalize') report('analysing', data && typeof data.clean_text === 'string' ? data.clean_text : '');
        else if (stage === 'analyze') report('writing', undefined);
      },
    };
    try {
      report('cleaning', undefined);
      let result;
      try {
        result = await p.runPipeline(input);
      } catch (first) {
        if (classifyProcessingError(first, timedOut) !== 'unreachable' || !current()) throw first;
        p.log('language model unreachable; trying to start Ollama once');
        try {
          await p.startOllama();
        } catch {
          throw first;
        }
        report('cleaning', undefined);
        result = await p.runPipeline(input);
      }
      if (!current()) return;
      this.finishWithResult(result, text);
    } catch (error) {
      if (!current()) return;
      let kind = classifyProcessingError(error, timedOut);
      if (SERVER_KINDS.includes(kind)) {
        kind = await this.serverCause(kind);
        if (!current()) return;
      }
      p.log(`processing failed: ${kind}`);
      this.lastError = { kind, message: processingErrorMessage(kind, error) };
      p.broadcastError(this.lastError);
      p.broadcastProgress(null);
      this.dispatch({ type: 'PROCESS_FAILED', message: this.lastError.message });
    } finally {
      this.clock.clearTimeout(timer);
      if (this.abort === abort) this.abort = null;
    }
  }

  /**
   * What the model server's status tells of a failed run: the server Zuvo installed is gone, or
   * another program answers on its port; else the failure's own kind.
   * @param {ProcessingErrorKind} kind
   * @returns {Promise<ProcessingErrorKind>}
   */
  async serverCause(kind) {
    const status = await this.ports.serverStatus().catch(() => null);
    if (isRecord(status) && status.removed === true) return 'server-removed';
    if (isRecord(status) && status.port_held === true) return 'port-held';
    return kind;
  }

  /**
   * @param {{ prompt: string, degraded: boolean }} result
   * @param {string} transcriptText
   */
  finishWithResult(result, transcriptText) {
    const p = this.ports;
    this.recent = [{ prompt: result.prompt, at: this.clock.now() }, ...this.recent].slice(0, RECENT_LIMIT);
    const tokensIn = estimateTokens(transcriptText);
    const tokensOut = estimateTokens(result.prompt);
    this.resultCount += 1;
    this.lastResult = {
      id: this.resultCount,
      prompt: result.prompt,
      degraded: Boolean(result.degraded),
      tokensIn,
      tokensOut,
      tokensSaved: Math.max(0, tokensIn - tokensOut),
      recent: this.recent,
    };
    p.recordSavings(tokensIn, tokensOut).catch((e) => p.log(`savings history not saved: ${errorMessageOf(e)}`));
    p.broadcastResult(this.lastResult);
    p.broadcastProgress(null);
    this.dispatch({ type: 'PROCESS_DONE' });
  }

  // --- Events -------------------------------------------------------------------------------------

  /** @param {unknown} payload */
  handleAppEvent(payload) {
    if (!isRecord(payload) || typeof (/** @type {any} */ (payload).type) !== 'string') return;
    const event = /** @type {any} */ (payload);
    const p = this.ports;
    switch (event.type) {
      case 'SYNC':
        p.broadcast({ state: this.current.state, editing: this.current.editing });
        p.broadcastTranscript(this.transcript.snapshot());
        p.broadcastResult(this.lastResult);
        p.broadcastError(this.lastError);
        return;
      case 'ATTACHMENTS_SET':
        this.attachments = sanitizeAttachmentSummaries(event.items);
        return;
      case 'TRANSCRIPT_SET_TEXT':
        if (typeof event.text === 'string') this.applyEdit(() => this.transcript.setText(event.text));
        return;
      case 'TRANSCRIPT_REPLACE_WORD':
        if (typeof event.segmentId === 'number' && typeof event.wordIndex === 'number' && typeof event.text === 'string') {
          this.applyEdit(() => this.transcript.replaceWord(event.segmentId, event.wordIndex, event.text));
        }
        return;
    }
    if (ACTION_TYPES.includes(event.type)) this.dispatch(event);
    else p.log(`ignored unknown app:event ${formatForLog(payload)}`);
  }

  /** @param {() => boolean} edit */
  applyEdit(edit) {
    const { state, editing } = this.current;
    if (!editing || (state !== 'idle' && state !== 'result')) return;
    if (!edit()) return;
    this.transcript.markAudioFreed();
    this.guard(this.ports.clearAudio());
    this.transcriptChanged();
  }

  transcriptChanged() {
    this.ports.broadcastTranscript(this.transcript.snapshot());
    this.dispatch({ type: 'TRANSCRIPT_CHANGED', hasTranscript: this.transcript.hasContent() });
  }

  /** @param {unknown} payload */
  handleSttPartial(payload) {
    if (!isRecord(payload) || typeof (/** @type {any} */ (payload).text) !== 'string') return;
    this.transcript.applyPartial(/** @type {any} */ (payload).text);
    this.transcriptChanged();
  }

  /** @param {unknown} payload */
  handleSttFinal(payload) {
    const p = /** @type {any} */ (payload);
    if (!isRecord(payload) || typeof p.id !== 'number' || typeof p.text !== 'string') return;
    this.transcript.applyFinal(p.id, p.text);
    this.transcriptChanged();
  }

  /** @param {unknown} payload */
  handleFinalProgress(payload) {
    const p = /** @type {any} */ (payload);
    if (this.current.state !== 'processing' || !isRecord(payload) || typeof p.done !== 'number' || typeof p.total !== 'number') return;
    this.ports.broadcastProgress({ stage: 'transcribing', done: p.done, total: p.total });
  }

  /** @param {unknown} payload */
  handleAudioError(payload) {
    this.microphoneNotice = errorMessageOf(payload);
    this.dispatch({ type: 'RECORD_FAILED', message: this.microphoneNotice });
  }

  toggleChat() {
    // Read afresh each time: every dispatch moves the session on.
    const minimized = () => this.current.state === 'minimized';
    if (minimized()) {
      this.dispatch({ type: 'SUMMON' });
      return;
    }
    for (let i = 0; i < 3 && !minimized(); i++) this.dispatch({ type: 'KEY_ESC' });
  }

  openAbout() {
    this.dispatch({ type: 'SUMMON' });
    this.ports.showView('about');
  }
}
