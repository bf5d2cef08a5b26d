// @ts-check
// The abort error that cancelled page work fails with.

export function abortError() {
  return new DOMException('The operation was aborted.', 'AbortError');
}

/** @param {AbortSignal | undefined | null} signal */
export function throwIfAborted(signal) {
  if (signal && signal.aborted) throw abortError();
}

/** @param {unknown} error */
export function isAbortError(error) {
  return typeof error === 'object' && error !== null && /** @type {any} */ (error).name === 'AbortError';
}
