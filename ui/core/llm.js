// @ts-check
// Client of the local model server's chat interface. Every request goes through the page
// bridge's scoped HTTP facility (the back end performs it); the page never opens a connection.

import { abortError, isAbortError } from './abort.js';

/**
 * The HTTP facility as this client uses it: a Response-like answer with `status`, `ok` and
 * `text()`; it rejects when the request cannot be made, with {kind "too-long", message} for an
 * answer past its size bound, and as an abort when the signal fires.
 * @typedef {{ status: number, ok?: boolean, text(): Promise<string> }} HttpResponse
 * @typedef {{ method: string, headers: Record<string, string>, body: string, signal?: AbortSignal }} HttpRequest
 * @typedef {{ fetch(url: string, init: HttpRequest): Promise<HttpResponse> }} HttpFacility
 * @typedef {{ role: 'system' | 'user' | 'assistant', content: string }} ChatMessage
 */

export const OLLAMA_BASE = 'http://127.0.0.1:11434';
const TEMPERATURE = 0.1;
const CONTEXT_SIZE = 4096;
const KEEP_ALIVE = '10m';

export class LlmError extends Error {
  /**
   * @param {string} message
   * @param {number} [status] the HTTP status, when there was an HTTP answer
   */
  constructor(message, status) {
    super(message);
    this.name = 'LlmError';
    if (status !== undefined) this.status = status;
  }
}

/** @returns {Promise<HttpFacility>} */
async function bridgeHttp() {
  const bridge = await import('../common/bridge.js');
  return bridge.http;
}

/**
 * @param {HttpFacility | undefined} http
 * @returns {Promise<HttpFacility>}
 */
const facility = async (http) => http ?? (await bridgeHttp());

/** @param {unknown} e */
function messageOf(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && typeof (/** @type {any} */ (e).message) === 'string') return /** @type {any} */ (e).message;
  return String(e);
}

/** @param {number} status */
const isSuccess = (status) => status >= 200 && status <= 299;

/**
 * The error text of a failed answer.
 * @param {HttpResponse} res
 */
async function failureText(res) {
  let body = '';
  try {
    body = await res.text();
  } catch {
    body = '';
  }
  try {
    const v = JSON.parse(body);
    if (v && typeof v === 'object' && typeof v.error === 'string') return v.error;
  } catch {
    // plain text
  }
  return body.trim() || `Ollama answered HTTP ${res.status}`;
}

export class LlmChatClient {
  /**
   * @param {string} model the server's model tag
   * @param {HttpFacility} [http] default: the page bridge's HTTP facility
   * @param {{ base?: string }} [options] `base` for tests on another port
   */
  constructor(model, http, options = {}) {
    this.model = model;
    this.http = http;
    this.base = (options.base ?? OLLAMA_BASE).replace(/\/+$/, '');
  }

  /**
   * @param {ChatMessage[]} messages
   * @param {object | 'json'} format
   */
  requestBody(messages, format) {
    return JSON.stringify({
      model: this.model,
      messages: messages.map((m) => ({ role: m.role, content: m.content })),
      stream: false,
      think: false,
      options: { temperature: TEMPERATURE, num_ctx: CONTEXT_SIZE },
      keep_alive: KEEP_ALIVE,
      format,
    });
  }

  /**
   * @param {ChatMessage[]} messages
   * @param {object | 'json'} format
   * @param {AbortSignal | undefined} signal
   */
  async send(messages, format, signal) {
    const http = await facility(this.http);
    try {
      return await http.fetch(`${this.base}/api/chat`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: this.requestBody(messages, format),
        signal,
      });
    } catch (e) {
      if (isAbortError(e)) throw e;
      if (signal && signal.aborted) throw abortError();
      // The server did answer, past the facility's bound: a failed answer, not a server out of reach.
      if (e && typeof e === 'object' && /** @type {any} */ (e).kind === 'too-long') throw new LlmError(messageOf(e));
      throw new LlmError(`Cannot reach Ollama: ${messageOf(e)}`);
    }
  }

  /**
   * One chat request; the answer text of the model.
   * @param {ChatMessage[]} messages
   * @param {object} schema the JSON schema of the expected answer
   * @param {AbortSignal} [signal]
   * @returns {Promise<string>}
   */
  async chat(messages, schema, signal) {
    let res = await this.send(messages, schema, signal);
    // an older server refuses a schema as `format`; plain JSON mode is the fallback
    if (res.status === 400 && schema !== 'json') res = await this.send(messages, 'json', signal);
    if (!isSuccess(res.status)) {
      const text = await failureText(res);
      if (signal && signal.aborted) throw abortError();
      throw new LlmError(text, res.status);
    }
    const value = JSON.parse(await res.text());
    if (value && typeof value === 'object' && typeof value.error === 'string') throw new LlmError(value.error);
    const content = value && typeof value === 'object' && value.message && typeof value.message === 'object' ? value.message.content : undefined;
    if (typeof content !== 'string') throw new LlmError("Ollama's answer had no message.");
    return content;
  }
}

/**
 * Asks the server to load the model and hold it for the keep-alive time; the answer is not read.
 * Only a failure to send surfaces (as the HTTP facility's error).
 * @param {string} model
 * @param {HttpFacility} [http]
 * @param {{ base?: string }} [options]
 */
export async function warmUpModel(model, http, options = {}) {
  const base = (options.base ?? OLLAMA_BASE).replace(/\/+$/, '');
  const h = await facility(http);
  await h.fetch(`${base}/api/generate`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model, keep_alive: KEEP_ALIVE }),
  });
}
