// @ts-check
// The controller's ports over the page bridge: back-end commands, events to every window and the
// prompt pipeline against the local model server.

import { LlmChatClient, warmUpModel } from './llm.js';
import { PromptPipeline } from './pipeline.js';

/**
 * The bridge as the ports use it (ui/common/bridge.js).
 * @typedef {Pick<import('../common/bridge.js').Bridge, 'invoke' | 'emit'> & { http: import('./llm.js').HttpFacility }} PortBridge
 * @typedef {import('../common/bridge.js').PlainCommand} PlainCommand
 */

const ignore = () => {};

/** No tier fits this computer; the message says why, in the tier choice's own words. */
export class NoTierError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = 'NoTierError';
  }
}

/**
 * `selectModelTag`: the tier's model tag, or the failure that no tier fits, with the reply's reason.
 * @param {PortBridge} bridge
 */
export async function selectModelTag(bridge) {
  const choice = await bridge.invoke('select_model_tier');
  if (!choice || choice.result !== 'tier') {
    const reason = choice && typeof choice.reason === 'string' ? choice.reason.trim() : '';
    throw new NoTierError(reason || 'This computer cannot run the language model.');
  }
  return choice.llm_tag;
}

/**
 * @param {PortBridge} bridge
 * @param {{ console?: { info(...a: unknown[]): void }, pipeline?: { run(input: any): Promise<any> } }} [options]
 * @returns {import('./controller.js').ControllerPorts}
 */
export function createPorts(bridge, options = {}) {
  const out = options.console || console;
  const pipeline = options.pipeline || new PromptPipeline();
  /** @template {PlainCommand} K @param {K} name */
  const command = (name) => () => bridge.invoke(name, {});
  const fire = (/** @type {PlainCommand} */ name) => () => {
    bridge.invoke(name).catch(ignore);
  };
  const send = (/** @type {string} */ event) => (/** @type {unknown} */ payload) => {
    bridge.emit(event, payload).catch(ignore);
  };

  return {
    showChat: fire('show_chat'),
    hideChat: fire('hide_chat'),
    focusChat: fire('focus_chat'),
    broadcast: send('app:state'),
    startAudio: command('audio_start'),
    stopAudio: command('audio_stop'),
    clearAudio: command('audio_clear'),
    startStt: command('stt_start'),
    stopStt: command('stt_stop'),
    broadcastTranscript: send('app:transcript'),
    runFinalPass: command('final_pass_run'),
    showNotice: (message, action = null) => send('app:notice')({ message, action }),
    withdrawNotice: () => send('app:notice')(null),
    broadcastProgress: send('app:progress'),
    showView: (view) => send('app:view')({ view }),
    async runPipeline({ transcript, attachments, signal, onStage }) {
      const tag = await selectModelTag(bridge);
      let vocabulary = [];
      try {
        const words = await bridge.invoke('get_vocabulary');
        if (Array.isArray(words)) vocabulary = words.filter((w) => typeof w === 'string');
      } catch {
        // the prompt is made without the word list
      }
      const llm = new LlmChatClient(tag, bridge.http);
      return pipeline.run({ transcript, attachments, vocabulary, llm, signal, onStage });
    },
    serverStatus: command('ollama_status'),
    async startOllama() {
      await bridge.invoke('ollama_start');
    },
    async warmModel() {
      const status = await bridge.invoke('ollama_status');
      if (!status || status.state !== 'running') return;
      await warmUpModel(await selectModelTag(bridge), bridge.http);
    },
    broadcastResult: send('app:result'),
    broadcastError: send('app:error'),
    clearAttachments: () => send('app:attachments-clear')(null),
    recordSavings: (tokensIn, tokensOut) => bridge.invoke('savings_record', { tokensIn, tokensOut }),
    log: (message) => out.info(`[controller] ${message}`),
  };
}
