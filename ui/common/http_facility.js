// @ts-check
// The pages' HTTP facility: the back end makes the request (only to the local model server) and answers
// with the whole response; an AbortSignal cancels it by request id.

const abortError = () => new DOMException('The operation was aborted.', 'AbortError');

function headerPairs(headers) {
  if (!headers) return [];
  if (typeof headers.entries === 'function' && !Array.isArray(headers)) return [...headers.entries()];
  if (Array.isArray(headers)) return headers.map(([k, v]) => [String(k), String(v)]);
  return Object.entries(headers).map(([k, v]) => [k, String(v)]);
}

function responseOf(answer) {
  const pairs = Array.isArray(answer.headers) ? answer.headers : [];
  const body = typeof answer.body === 'string' ? answer.body : '';
  const headers = {
    get(name) {
      const wanted = String(name).toLowerCase();
      const found = pairs.filter(([k]) => k.toLowerCase() === wanted).map(([, v]) => v);
      return found.length ? found.join(', ') : null;
    },
    entries: () => pairs[Symbol.iterator](),
  };
  return {
    status: answer.status,
    statusText: answer.statusText || '',
    ok: answer.status >= 200 && answer.status <= 299,
    url: answer.url,
    headers,
    text: async () => body,
    json: async () => JSON.parse(body),
  };
}

/**
 * @typedef {import('./bridge.js').Commands} Commands
 * @param {<K extends keyof Commands>(cmd: K, args: Commands[K]['args']) => Promise<Commands[K]['value']>} invoke
 */
export function createHttp(invoke) {
  let nextRid = 1;
  async function fetch(url, init = {}) {
    const { signal } = init;
    if (signal && signal.aborted) throw abortError();
    const rid = nextRid++;
    const onAbort = () => {
      invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    };
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    try {
      const answer = await invoke('plugin:http|fetch', {
        rid,
        url: String(url),
        method: init.method || 'GET',
        headers: headerPairs(init.headers),
        body: init.body === undefined || init.body === null ? null : String(init.body),
      });
      if (signal && signal.aborted) throw abortError();
      return responseOf(answer);
    } catch (e) {
      if (signal && signal.aborted) throw abortError();
      throw e;
    } finally {
      if (signal) signal.removeEventListener('abort', onAbort);
    }
  }
  return { fetch };
}
