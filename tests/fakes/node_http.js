// The pages' HTTP facility for node tests: same shape as the bridge's (Response-like answers,
// rejects when the request cannot be made, aborts through the signal), carried out by node.
// It also counts what was asked of it, so tests can tell that no other way was used.

/** @returns {{ fetch(url: string, init: any): Promise<Response>, calls: Array<{url: string, init: any}> }} */
export function nodeHttp() {
  const calls = [];
  return {
    calls,
    fetch(url, init) {
      calls.push({ url, init });
      return fetch(url, init);
    },
  };
}
