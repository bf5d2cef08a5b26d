// Whether an element is seen whole without scrolling: inside the window and inside every box that
// clips it (the card, a scrolling view), and the one met at its corners (not under a footer or an
// overlay). Gives a text naming what is wrong, or null. Self-contained: it runs in the page, sent by
// playwright (tests/fakes/pages_browser.js) or by WebDriver (tests/integration/harness).
export function outOfViewIn(el) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return 'not shown';
  const where = `${Math.round(r.top)}..${Math.round(r.bottom)}`;
  if (r.top < 0 || r.left < 0 || r.bottom > window.innerHeight || r.right > window.innerWidth) return `at ${where} in a window ${window.innerHeight} high`;
  for (let box = el.parentElement; box; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const b = box.getBoundingClientRect();
    const top = b.top + box.clientTop;
    const left = b.left + box.clientLeft;
    if (r.top < top || r.left < left || r.bottom > top + box.clientHeight || r.right > left + box.clientWidth) {
      return `at ${where}, cut by .${box.className} (${Math.round(top)}..${Math.round(top + box.clientHeight)})`;
    }
  }
  for (const [x, y] of [[r.left + 1, r.top + 1], [r.right - 1, r.top + 1], [r.left + 1, r.bottom - 1], [r.right - 1, r.bottom - 1]]) {
    const hit = document.elementFromPoint(x, y);
    if (!hit || !(hit === el || el.contains(hit) || hit.contains(el))) return `at ${where}, covered by ${hit ? hit.outerHTML.slice(0, 80) : 'nothing'}`;
  }
  return null;
}
