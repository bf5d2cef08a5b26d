// @ts-check
// Download sizes and progress shared by the update panel and the setup wizard.
import { h } from 'preact';

/** Decimal units: GB with one decimal, MB and KB rounded; never below 0 KB. */
export function formatBytes(n) {
  const bytes = Number(n) || 0;
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${Math.max(0, Math.round(bytes / 1000))} KB`;
}

/** Whole percent of received over total, within 0..100; null when the total is unknown. */
export function percentOf(received, total) {
  if (typeof total !== 'number' || !(total > 0)) return null;
  const pct = Math.round(((Number(received) || 0) / total) * 100);
  return Math.min(100, Math.max(0, pct));
}

/**
 * A 0..100 progress bar; without a percent it is marked busy and slides.
 * @param {{ percent: number | null | undefined, label: string }} props
 */
export function ProgressBar({ percent, label }) {
  const known = typeof percent === 'number';
  return h(
    'div',
    {
      class: known ? 'zuvo-progress' : 'zuvo-progress zuvo-progress-busy',
      role: 'progressbar',
      'aria-label': label,
      'aria-valuemin': 0,
      'aria-valuemax': 100,
      'aria-valuenow': known ? percent : undefined,
      'aria-busy': known ? undefined : 'true',
    },
    h('div', { class: 'zuvo-progress-fill', style: known ? { width: `${percent}%` } : undefined }),
  );
}
