// @ts-check
// The mascot window's page: home of the session controller, and the mascot with its speech bubble.
import { h } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { SessionController } from '../core/controller.js';
import { createPorts } from '../core/ports.js';
import { INITIAL_SESSION } from '../core/session.js';
import { normalizeSetupState, isSetupComplete } from '../core/setup_record.js';
import { useAnimationsSetting } from './motion.js';
import { useSummonInEffect } from '../common/summon_in_effect.js';
import mascotUrl from '../assets/mascot.png';

/** @typedef {'asleep' | 'setup' | 'waiting' | 'idle' | 'listening' | 'thinking' | 'done'} MascotState */

/** @type {Readonly<Record<MascotState, string>>} */
export const MASCOT_BUBBLES = Object.freeze({
  asleep: 'Long press on Y to call me back',
  setup: "Let's get you set up",
  waiting: "Ready when you're done in Settings",
  idle: "Press Y when you're ready to record",
  listening: "Press Y when you're done",
  thinking: 'Thinking…',
  done: 'Press C to copy, or drag and drop the prompt',
});

// Asleep when no summon works (the chat's notice says why).
export const NOTHING_SUMMONS = 'Nothing calls me back now: see Settings';

/**
 * The bubble's text; asleep, it names the summon that works now (null: not known yet, Hold-Y as set).
 * @param {MascotState} look
 * @param {import('../common/summon_in_effect.js').SummonInEffect | null} summon
 */
export function bubbleText(look, summon) {
  if (look === 'asleep' && summon && !summon.holdY) return summon.chord ? `Press ${summon.chord} to call me back` : NOTHING_SUMMONS;
  return MASCOT_BUBBLES[look];
}

/**
 * @param {{ state: string }} model
 * @param {boolean} settingsOpen
 * @returns {MascotState}
 */
export function mascotStateOf(model, settingsOpen) {
  if (settingsOpen && (model.state === 'idle' || model.state === 'result')) return 'waiting';
  switch (model.state) {
    case 'setup': return 'setup';
    case 'minimized': return 'asleep';
    case 'recording': return 'listening';
    case 'processing': return 'thinking';
    case 'result': return 'done';
    default: return 'idle';
  }
}

const DRAG_DISTANCE = 4;

/** Click or drag on the mascot, from screen points. */
export class PointerTracker {
  constructor() {
    /** @type {{ x: number, y: number } | null} */
    this.start = null;
    this.dragging = false;
  }

  /** @param {number} x @param {number} y */
  down(x, y) {
    this.start = { x, y };
    this.dragging = false;
  }

  /** @param {number} x @param {number} y @returns {'drag-start' | 'none'} */
  move(x, y) {
    if (!this.start || this.dragging) return 'none';
    if (Math.hypot(x - this.start.x, y - this.start.y) < DRAG_DISTANCE) return 'none';
    this.dragging = true;
    return 'drag-start';
  }

  /** @returns {'click' | 'none'} */
  up() {
    const click = this.start !== null && !this.dragging;
    this.cancel();
    return click ? 'click' : 'none';
  }

  cancel() {
    this.start = null;
    this.dragging = false;
  }
}

/**
 * Starts the mascot page's session: reads the setup record, connects the events, asks for a launch
 * summon. Gives the stop function (nothing happens once the page is gone).
 * @param {import('../common/bridge.js').Bridge} bridge
 * @param {SessionController} controller
 * @param {(open: boolean) => void} onSettingsOpen
 */
export function startMascotPage(bridge, controller, onSettingsOpen) {
  let alive = true;
  bridge.invoke('get_setup_state').then(
    (/** @type {unknown} */ stored) => {
      if (!alive) return;
      const complete = isSetupComplete(normalizeSetupState(stored));
      controller.setSetupComplete(complete);
      if (complete) bridge.invoke('summon_listener_ensure').catch(() => {});
      else controller.dispatch({ type: 'SETUP_START' });
    },
    () => alive && controller.dispatch({ type: 'SETUP_START' }),
  );
  /** @type {Array<[import('../common/bridge.js').EventName, (payload: any) => void]>} */
  const routes = [
    ['app:event', (p) => controller.handleAppEvent(p)],
    ['hotkey:summon', () => controller.dispatch({ type: 'SUMMON' })],
    ['stt:partial', (p) => controller.handleSttPartial(p)],
    ['stt:final', (p) => controller.handleSttFinal(p)],
    ['stt:final-progress', (p) => controller.handleFinalProgress(p)],
    ['audio:error', (p) => controller.handleAudioError(p)],
    // What the chat page shows, so that a microphone notice goes only while it is the one shown.
    ['app:notice', (p) => controller.handleNotice(p)],
    ['tray:toggle', () => controller.toggleChat()],
    ['tray:about', () => controller.openAbout()],
    ['app:settings-open', (p) => onSettingsOpen(p === true)],
  ];
  const registered = Promise.all(routes.map(([event, handle]) => bridge.listen(event, (e) => alive && handle(e.payload))));
  registered
    .then(() => {
      if (!alive) return false;
      // A chat page that started first sent its catch-up before anyone listened: announce the session
      // now, so it learns there is no result yet and celebrates the run's first prompt.
      controller.handleAppEvent({ type: 'SYNC' });
      return bridge.invoke('take_launch_summon');
    })
    .then((summon) => alive && summon === true && controller.dispatch({ type: 'SUMMON' }))
    .catch(() => {});
  return () => {
    alive = false;
    registered.then((offs) => offs.forEach((off) => off()), () => {});
  };
}

/** @param {{ bridge: import('../common/bridge.js').Bridge, controller?: SessionController }} props */
export function MascotPage({ bridge, controller }) {
  const session = useMemo(() => controller || new SessionController(createPorts(bridge)), [bridge, controller]);
  const [model, setModel] = useState(session.model || INITIAL_SESSION);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [pressed, setPressed] = useState(false);
  const animated = useAnimationsSetting(bridge);
  // Read again each time the mascot goes to sleep: the back end may have changed the summon meanwhile.
  const summon = useSummonInEffect(bridge, model.state === 'minimized');
  const tracker = useRef(new PointerTracker()).current;

  useEffect(() => {
    const unsubscribe = session.subscribe(setModel);
    const stop = startMascotPage(bridge, session, setSettingsOpen);
    return () => {
      unsubscribe();
      stop();
    };
  }, [session]);

  const look = mascotStateOf(model, settingsOpen);
  const onPointerDown = (/** @type {PointerEvent} */ e) => {
    if (e.button !== 0) return;
    // Moves and the release come to the picture even when the pointer leaves it.
    const target = /** @type {Element} */ (e.currentTarget);
    if (target && typeof target.setPointerCapture === 'function') target.setPointerCapture(e.pointerId);
    tracker.down(e.screenX, e.screenY);
    setPressed(true);
  };
  const onPointerMove = (/** @type {PointerEvent} */ e) => {
    if (tracker.move(e.screenX, e.screenY) === 'drag-start') bridge.startDragging().catch(() => {});
  };
  const onPointerUp = () => {
    setPressed(false);
    if (tracker.up() === 'click') session.toggleChat();
  };
  const onPointerCancel = () => {
    setPressed(false);
    tracker.cancel();
  };
  const onContextMenu = (/** @type {MouseEvent} */ e) => {
    e.preventDefault();
    bridge.invoke('show_context_menu').catch(() => {});
  };

  return h(
    'main',
    { class: 'zuvo-mascot', 'data-look': look, 'data-animated': animated ? 'on' : 'off', onContextMenu },
    h(
      'div',
      { class: 'mascot-bubble', key: look, role: 'status' },
      look === 'listening' ? h('span', { class: 'mascot-rec-dot', 'aria-hidden': 'true' }) : null,
      bubbleText(look, summon),
      h('span', { class: 'mascot-thought mascot-thought-big', 'aria-hidden': 'true' }),
      h('span', { class: 'mascot-thought mascot-thought-small', 'aria-hidden': 'true' }),
    ),
    h('img', {
      class: pressed ? 'mascot-picture pressed' : 'mascot-picture',
      src: mascotUrl,
      alt: 'Zuvo',
      width: 96,
      height: 96,
      draggable: false,
      onPointerDown,
      onPointerMove,
      onPointerUp,
      onPointerCancel,
    }),
  );
}
