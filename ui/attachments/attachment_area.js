// @ts-check
// The chat page's attachment intake as a hook over the web view's drop events and the document's
// pastes, and its display: the drop overlay, the refusals and the chips.
import { h } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { createIntake, formatFileSize } from './intake.js';
import { isEditableTarget } from '../pages/keys.js';

/**
 * @typedef {import('./intake.js').IntakeState} IntakeState
 * @typedef {import('./intake.js').AttachmentReader} AttachmentReader
 */

/**
 * @param {boolean} enabled true while the session is idle, recording or showing a result
 * @param {(action: any) => void} send
 * @param {AttachmentReader} reader
 * @param {Pick<import('../common/bridge.js').Bridge, 'onDragDropEvent' | 'listen'>} bridge for the drop events and `app:attachments-clear`
 */
export function AttachmentIntake(enabled, send, reader, bridge) {
  const [state, setState] = useState(/** @type {IntakeState} */ ({ items: [], errors: [], dragging: false }));
  const intake = useMemo(() => createIntake({ send, reader, onChange: setState }), []);
  const enabledNow = useRef(enabled);
  enabledNow.current = enabled;

  useEffect(() => {
    const offs = [
      bridge.onDragDropEvent((/** @type {any} */ e) => intake.drag(e, enabledNow.current)),
      bridge.listen('app:attachments-clear', () => intake.clear()),
    ];
    const onPaste = (/** @type {ClipboardEvent} */ e) => {
      if (isEditableTarget(e.target) || !enabledNow.current || !e.clipboardData) return;
      const data = e.clipboardData;
      if (intake.paste({ files: data.files || [], text: data.getData('text/plain') || '' })) e.preventDefault();
    };
    // The web view itself must not take a dropped file (it would open it in place of the page).
    const cancel = (/** @type {DragEvent} */ e) => e.preventDefault();
    document.addEventListener('paste', onPaste);
    document.addEventListener('dragover', cancel);
    document.addEventListener('drop', cancel);
    return () => {
      document.removeEventListener('paste', onPaste);
      document.removeEventListener('dragover', cancel);
      document.removeEventListener('drop', cancel);
      offs.forEach((off) => Promise.resolve(off).then((stop) => stop(), () => {}));
    };
  }, [intake]);

  return { ...state, remove: intake.remove, dismissError: intake.dismissError };
}

/** The drop overlay over the whole card. @param {{ dragging: boolean }} props */
export function DropOverlay({ dragging }) {
  return dragging ? h('div', { class: 'drop-overlay', role: 'status' }, 'Drop files to attach them') : null;
}

/** @param {{ items: import('./intake.js').ChatAttachment[], errors: import('./intake.js').IntakeError[], remove(id: string): void, dismissError(id: number): void }} props */
export function AttachmentArea({ items, errors, remove, dismissError }) {
  return h(
    'div',
    { class: 'attachment-area' },
    errors.map((e) =>
      h(
        'div',
        { class: 'attachment-error', role: 'alert', key: e.id },
        h('span', null, e.message),
        h('button', { class: 'icon-button', 'aria-label': 'Dismiss', onClick: () => dismissError(e.id) }, '×'),
      ),
    ),
    items.length
      ? h(
          'ul',
          { class: 'attachment-chips', 'aria-label': 'Attachments' },
          items.map((a) =>
            h(
              'li',
              { class: 'attachment-chip', key: a.id },
              h('span', { class: 'chip-name', title: a.name }, a.name),
              h('span', { class: 'chip-meta' }, `${a.type} · ${formatFileSize(a.size)}${a.truncated ? ' · cut' : ''}`),
              h('button', { class: 'icon-button', 'aria-label': `Remove ${a.name}`, onClick: () => remove(a.id) }, '×'),
            ),
          ),
        )
      : null,
  );
}
