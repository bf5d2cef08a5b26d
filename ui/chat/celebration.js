// @ts-check
// The short celebration of the tokens a prompt saved, with its confetti.
import { h } from 'preact';
import { useEffect } from 'preact/hooks';
import mascotUrl from '../assets/mascot.png';

const COLOURS = ['#f15f36', '#ffb341', '#3fb37f', '#4f8ff7', '#c75ff1', '#ffd84d'];
export const CONFETTI_COUNT = 28;

/** Piece t of the confetti. @param {number} t */
export function confettiPiece(t) {
  return {
    left: (37 * t) % 100,
    drift: ((53 * t) % 80) - 40,
    delayMs: (t % 7) * 70,
    durationMs: 1400 + ((131 * t) % 900),
    turn: ((97 * t) % 720) - 360,
    colour: COLOURS[t % 6],
    round: t % 3 === 0,
  };
}

/**
 * @param {{ saved: number, tokensIn: number, tokensOut: number, animated: boolean, reducedMotion?: boolean,
 *   onDone: () => void, durationMs?: number }} props
 */
export function Celebration({ saved, tokensIn, tokensOut, animated, reducedMotion = false, onDone, durationMs = 2800 }) {
  useEffect(() => {
    const timer = setTimeout(onDone, durationMs);
    return () => clearTimeout(timer);
  }, []);
  const moving = animated && !reducedMotion;
  const n = (/** @type {number} */ v) => v.toLocaleString();
  return h(
    'div',
    { class: moving ? 'celebration animated' : 'celebration', role: 'status', style: { '--celebration-ms': `${durationMs}ms` } },
    moving
      ? h(
          'div',
          { class: 'confetti', 'aria-hidden': 'true' },
          Array.from({ length: CONFETTI_COUNT }, (_, t) => {
            const p = confettiPiece(t);
            return h('i', {
              key: t,
              class: p.round ? 'piece round' : 'piece',
              style: {
                left: `${p.left}%`,
                background: p.colour,
                '--drift': `${p.drift}px`,
                '--turn': `${p.turn}deg`,
                animationDelay: `${p.delayMs}ms`,
                animationDuration: `${p.durationMs}ms`,
              },
            });
          }),
        )
      : null,
    h(
      'div',
      { class: 'celebration-card', onClick: onDone },
      h('img', { src: mascotUrl, alt: '', width: 72, height: 72, draggable: false }),
      h('div', { class: 'celebration-title' }, `You saved ≈ ${n(saved)} tokens by using Zuvo`),
      h('div', { class: 'celebration-line' }, `≈ ${n(tokensIn)} as you said it → ≈ ${n(tokensOut)} in the prompt`),
    ),
  );
}
