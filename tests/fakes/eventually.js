// Waits until a condition holds (at most `ms`), for effects another process or socket reports late.

/**
 * @param {() => boolean} condition
 * @param {number} [ms]
 */
export async function eventually(condition, ms = 10000) {
  const end = Date.now() + ms;
  while (!condition() && Date.now() < end) await new Promise((r) => setTimeout(r, 5));
  return condition();
}
