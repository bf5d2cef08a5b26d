// @ts-check
// The transcript in the chat view: read, edited as a whole or one word at a time, and the offer
// to remember a corrected word.
import { h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { commandHeld } from '../pages/keys.js';

/**
 * @typedef {{ kind: 'read' } | { kind: 'all', draft: string } | { kind: 'word', segmentId: number, wordIndex: number, original: string }} EditMode
 */

const wordsOf = (/** @type {string} */ text) => text.split(/\s+/).filter((w) => w !== '');

/**
 * The page's `offerVocabulary`: sends a word to the word list once per chat page.
 * @param {Pick<import('../common/bridge.js').Bridge, 'invoke'>} bridge
 */
export function createOfferVocabulary(bridge) {
  /** @type {Map<string, string>} */
  const offered = new Map();
  /** @param {string} word */
  return function offerVocabulary(word) {
    const w = word.trim();
    if (w === '' || offered.has(w.toLowerCase())) return false;
    offered.set(w.toLowerCase(), w);
    bridge.invoke('add_vocabulary', { word: w }).catch(() => {});
    return true;
  };
}

/**
 * @param {{ snapshot: import('../core/transcript.js').TranscriptSnapshot, state: string, editing: boolean,
 *   send: (action: any) => void, tokens?: number, offerVocabulary: (word: string) => boolean }} props
 */
export function TranscriptView({ snapshot, state, editing, send, tokens, offerVocabulary }) {
  const [mode, setMode] = useState(/** @type {EditMode} */ ({ kind: 'read' }));
  const [offer, setOffer] = useState(/** @type {string | null} */ (null));
  const box = useRef(/** @type {HTMLDivElement | null} */ (null));
  const wasEditing = useRef(editing);
  const { segments, partial } = snapshot;
  const hasContent = segments.length > 0 || partial !== '';
  const editable = (state === 'idle' || state === 'result') && segments.length > 0;

  // The controller ended the editing, or the session moved on: back to reading, nothing sent.
  useEffect(() => {
    if ((wasEditing.current && !editing) || (state !== 'idle' && state !== 'result')) setMode({ kind: 'read' });
    wasEditing.current = editing;
  }, [editing, state]);

  useEffect(() => {
    if (state === 'recording' && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [snapshot, state]);

  const open = (/** @type {EditMode} */ next) => {
    if (!editable) return;
    setOffer(null);
    setMode(next);
    send({ type: 'EDIT_START' });
  };
  const end = () => {
    setMode((m) => {
      if (m.kind !== 'read') send({ type: 'EDIT_END' });
      return { kind: 'read' };
    });
  };
  const saveAll = (/** @type {string} */ draft) => {
    send({ type: 'TRANSCRIPT_SET_TEXT', text: draft });
    end();
  };
  const saveWord = (/** @type {Extract<EditMode, { kind: 'word' }>} */ m, /** @type {string} */ value) => {
    const w = value.trim();
    if (w !== '' && w !== m.original) {
      send({ type: 'TRANSCRIPT_REPLACE_WORD', segmentId: m.segmentId, wordIndex: m.wordIndex, text: w });
      setOffer(w);
    }
    end();
  };

  const bar =
    mode.kind === 'all'
      ? [
          h('button', { class: 'icon-button', 'aria-label': 'Save edits', title: 'Save (Cmd/Ctrl+Enter)', onClick: () => saveAll(mode.draft) }, '✓'),
          h('button', { class: 'icon-button', 'aria-label': 'Cancel editing', title: 'Cancel (Esc)', onClick: end }, '✕'),
        ]
      : h(
          'button',
          {
            class: 'icon-button',
            'aria-label': 'Edit transcript',
            title: editable ? 'Edit transcript' : 'You can edit once recording and processing are done',
            disabled: !editable || mode.kind !== 'read',
            onClick: () => open({ kind: 'all', draft: segments.map((s) => s.text).join(' ') }),
          },
          '✎',
        );

  let body;
  if (mode.kind === 'all') {
    body = h('textarea', {
      class: 'transcript-editor',
      'aria-label': 'Transcript',
      value: mode.draft,
      ref: (/** @type {HTMLTextAreaElement | null} */ el) => el && document.activeElement !== el && el.focus(),
      onInput: (/** @type {any} */ e) => setMode({ kind: 'all', draft: e.currentTarget.value }),
      onKeyDown: (/** @type {KeyboardEvent} */ e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          end();
        } else if (e.key === 'Enter' && (e.ctrlKey || commandHeld(e))) {
          e.preventDefault();
          e.stopPropagation();
          saveAll(/** @type {HTMLTextAreaElement} */ (e.currentTarget).value);
        }
      },
    });
  } else if (!hasContent) {
    body = h('p', { class: 'transcript-empty' }, 'Press Y and start talking.');
  } else {
    body = h(
      'p',
      { class: 'transcript-text' },
      segments.map((s) =>
        wordsOf(s.text).map((word, i) => {
          const key = `${s.id}:${i}`;
          if (mode.kind === 'word' && mode.segmentId === s.id && mode.wordIndex === i) {
            return [
              h('input', {
                key,
                class: 'word-editor',
                'aria-label': `Replace word ${word}`,
                defaultValue: word,
                size: Math.max(4, word.length + 1),
                ref: (/** @type {HTMLInputElement | null} */ el) => el && document.activeElement !== el && el.focus(),
                onKeyDown: (/** @type {KeyboardEvent} */ e) => {
                  if (e.key === 'Enter') {
                    e.preventDefault();
                    e.stopPropagation();
                    saveWord(mode, /** @type {HTMLInputElement} */ (e.currentTarget).value);
                  } else if (e.key === 'Escape') {
                    e.stopPropagation();
                    end();
                  }
                },
                // Leaving the input cancels, also when the window loses the keyboard to another
                // program (a key grab's moment, as at every Y press, is no leave: the window keeps it).
                onBlur: end,
              }),
              ' ',
            ];
          }
          const openWord = () => open({ kind: 'word', segmentId: s.id, wordIndex: i, original: word });
          return [
            h(
              'span',
              editable
                ? {
                    key,
                    class: 'word',
                    tabIndex: 0,
                    'aria-label': `Edit word ${word}`,
                    onDblClick: openWord,
                    onKeyDown: (/** @type {KeyboardEvent} */ e) => e.key === 'Enter' && (e.preventDefault(), openWord()),
                  }
                : { key, class: 'word' },
              word,
            ),
            ' ',
          ];
        }),
      ),
      partial !== '' ? h('em', { class: 'partial' }, partial) : null,
    );
  }

  return h(
    'div',
    { class: 'transcript' },
    h('div', { class: 'transcript-bar' }, bar),
    h('div', { class: 'transcript-box', ref: box }, body),
    tokens !== undefined && tokens !== null && hasContent
      ? h('div', { class: 'token-note', title: 'Approximate: about 4 characters per token' }, `≈ ${tokens} tokens as recorded`)
      : null,
    offer !== null
      ? h(
          'div',
          { class: 'offer-bar', role: 'status' },
          `Remember ‘${offer}’ for next time?`,
          h('button', { class: 'btn btn-filled', onClick: () => (offerVocabulary(offer), setOffer(null)) }, 'Yes'),
          h('button', { class: 'btn', onClick: () => setOffer(null) }, 'No'),
        )
      : null,
  );
}
