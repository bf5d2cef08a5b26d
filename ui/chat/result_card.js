// @ts-check
// The finished prompt: revealed step by step, copied with a button or the C key, dragged into
// another application, and the recent prompts.
import { h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { cutUtf16 } from '../core/text.js';
import { isEditableTarget, plainLetter } from '../pages/keys.js';

const COPY_RESET_MS = 1500;
const REVEAL_TICK_MS = 30;

/**
 * True when the system clipboard took the text; any rejection or a missing clipboard is false.
 * @param {string} text
 */
export async function copyToClipboard(text) {
  try {
    if (typeof navigator === 'undefined' || !navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/**
 * The copy state of one or more buttons: "idle", "copied" or "failed", back to "idle" 1500 ms after
 * the last copy.
 * @returns {[string, (text: string) => Promise<void>]}
 */
export function useCopyState() {
  const [state, setState] = useState('idle');
  const timer = useRef(/** @type {any} */ (null));
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (/** @type {string} */ text) => {
    const ok = await copyToClipboard(text);
    setState(ok ? 'copied' : 'failed');
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setState('idle'), COPY_RESET_MS);
  };
  return [state, copy];
}

const copyLabel = (/** @type {string} */ state, /** @type {string} */ label) => (state === 'copied' ? 'Copied' : state === 'failed' ? 'Could not copy' : label);

/** @param {{ text: string, label: string, primary?: boolean, title?: string, copyState?: ReturnType<typeof useCopyState> }} props */
export function CopyButton({ text, label, primary = false, title, copyState }) {
  const own = useCopyState();
  const [state, copy] = copyState || own;
  return h('button', { class: primary ? 'btn btn-filled' : 'btn', title, onClick: () => copy(text) }, copyLabel(state, label));
}

/**
 * How a reveal of `length` characters over `ms` runs: the number of 30 ms steps and the characters
 * added per step.
 * @param {number} length
 * @param {number} ms
 */
export function revealPlan(length, ms) {
  const steps = Math.max(1, Math.floor(Math.min(ms, 600) / REVEAL_TICK_MS));
  return { steps, perStep: Math.max(1, Math.ceil(length / steps)) };
}

/**
 * The part of `text` shown now; a new text or ms starts again from nothing.
 * @param {string} text
 * @param {number} ms
 */
export function revealText(text, ms) {
  const [shown, setShown] = useState(ms <= 0 ? text.length : 0);
  useEffect(() => {
    if (ms <= 0) {
      setShown(text.length);
      return undefined;
    }
    const { perStep } = revealPlan(text.length, ms);
    let count = 0;
    setShown(0);
    const timer = setInterval(() => {
      count = Math.min(text.length, count + perStep);
      setShown(count);
      if (count >= text.length) clearInterval(timer);
    }, REVEAL_TICK_MS);
    return () => clearInterval(timer);
  }, [text, ms]);
  return text.slice(0, shown);
}

const DEGRADED_NOTE =
  "The language model's answer could not be used, so this is a basic prompt made from what you said. You can press Y to try again.";

/**
 * @param {{ result: import('../core/controller.js').PromptResult, revealMs?: number, attachmentText?: string,
 *   onRegenerate?: () => void }} props
 */
export function ResultCard({ result, revealMs = 450, attachmentText, onRegenerate }) {
  const shown = revealText(result.prompt, revealMs);
  const copyState = useCopyState();
  const prompt = useRef(result.prompt);
  prompt.current = result.prompt;

  useEffect(() => {
    const onKey = (/** @type {KeyboardEvent} */ e) => {
      if (!plainLetter(e, 'c') || isEditableTarget(e.target)) return;
      e.preventDefault();
      copyState[1](prompt.current);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [copyState[1]]);

  const onDragStart = (/** @type {DragEvent} */ e) => {
    if (!e.dataTransfer) return;
    e.dataTransfer.setData('text/plain', result.prompt);
    e.dataTransfer.effectAllowed = 'copy';
  };
  const recent = (result.recent || []).slice(1);

  return h(
    'div',
    { class: 'result' },
    result.degraded ? h('div', { class: 'degraded-note', role: 'status' }, DEGRADED_NOTE) : null,
    h('pre', { class: 'result-card', 'aria-label': 'Prompt', title: 'Drag into any app to paste it there', draggable: true, onDragStart }, shown),
    h(
      'div',
      { class: 'result-actions' },
      h(CopyButton, { text: result.prompt, label: 'Copy', primary: true, title: 'Copy (C)', copyState }),
      attachmentText ? h(CopyButton, { text: `${result.prompt}\n\n${attachmentText}`, label: 'Copy with attachment text' }) : null,
      onRegenerate ? h('button', { class: 'btn', onClick: onRegenerate }, 'Make it again') : null,
      h(
        'span',
        { class: 'token-line', title: 'Approximate: about 4 characters per token' },
        `≈ ${result.tokensOut} tokens${result.tokensSaved > 0 ? ` · saved ≈ ${result.tokensSaved}` : ''}`,
      ),
    ),
    recent.length
      ? h(
          'details',
          { class: 'recent' },
          h('summary', null, `Recent (${recent.length})`),
          h(
            'ul',
            null,
            recent.map((r) =>
              h('li', { key: r.at + r.prompt }, h('span', { class: 'recent-line' }, cutUtf16(r.prompt.split('\n')[0], 80)), h(CopyButton, { text: r.prompt, label: 'Copy' })),
            ),
          ),
        )
      : null,
  );
}
