// Module hooks for node tests: a picture imported by a page module loads as its file URL, as the
// page build makes it a URL.
export async function load(url, context, next) {
  if (url.endsWith('.png') || url.endsWith('.svg')) return { format: 'module', source: `export default ${JSON.stringify(url)};`, shortCircuit: true };
  return next(url, context);
}
