// @ts-check
// Processing in the chat view: the four stages with the elapsed time, and the failure panel.
import { h } from 'preact';
import { useEffect, useState } from 'preact/hooks';

export const STAGES = Object.freeze([
  ['transcribing', 'Transcribing'],
  ['cleaning', 'Cleaning'],
  ['analysing', 'Analysing'],
  ['writing', 'Writing'],
]);

const MARKS = { done: '✓', active: '●', pending: '○' };

/** Minutes, a colon and two-digit seconds. @param {number} seconds */
export const formatElapsed = (seconds) => `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;

/** @param {{ progress: import('../core/controller.js').Progress | null }} props */
export function ProcessingView({ progress }) {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    const start = Date.now();
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - start) / 1000)), 500);
    return () => clearInterval(timer);
  }, []);
  const stage = progress ? progress.stage : 'transcribing';
  const current = STAGES.findIndex(([id]) => id === stage);
  return h(
    'div',
    { class: 'processing' },
    h(
      'ol',
      { class: 'stages', 'aria-label': 'Progress' },
      STAGES.map(([id, label], i) => {
        const status = i < current ? 'done' : i === current ? 'active' : 'pending';
        let text = label;
        if (status === 'active') {
          const count = id === 'transcribing' && progress && progress.total > 1 ? ` ${progress.done}/${progress.total}` : '';
          text = `${label}${count}…`;
        }
        return h(
          'li',
          { key: id, class: `stage stage-${status}`, 'aria-current': status === 'active' ? 'step' : undefined },
          h('span', { class: 'stage-mark', 'aria-hidden': 'true' }, MARKS[status]),
          ' ',
          text,
        );
      }),
      h('li', { class: 'elapsed', 'aria-hidden': 'true' }, formatElapsed(elapsed)),
    ),
    progress && typeof progress.clean === 'string' ? h('div', { class: 'clean-text' }, progress.clean) : null,
  );
}

/** @param {{ error: { kind: string, message: string }, onRetry: () => void, onRepair: () => void, onSetupServer?: () => void }} props */
export function ProcessErrorPanel({ error, onRetry, onRepair, onSetupServer }) {
  // What is missing is installed by setup: the model by a repair, the server by its own step.
  const install = { 'model-missing': onRepair, 'server-removed': onSetupServer }[error.kind];
  const missing = install !== undefined;
  return h(
    'div',
    { class: 'error-panel', role: 'alert' },
    h('div', null, error.message),
    h(
      'div',
      { class: 'error-actions' },
      missing ? h('button', { class: 'btn btn-filled', onClick: install }, 'Open setup to install it') : null,
      error.kind !== 'empty' ? h('button', { class: missing ? 'btn' : 'btn btn-filled', onClick: onRetry }, 'Retry') : null,
      h('span', { class: 'error-note' }, 'Your transcript is still here.'),
    ),
  );
}
