// @ts-check
// The text a view shows for a failed command: a string as it came, an error object's message,
// else the view's own default.

/**
 * @param {unknown} err
 * @param {string} [fallback]
 */
export function errorText(err, fallback = 'Something went wrong.') {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && typeof (/** @type {any} */ (err).message) === 'string') {
    return /** @type {any} */ (err).message;
  }
  return fallback;
}
