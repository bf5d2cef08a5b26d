// @ts-check
// The custom word list: add, edit, delete, import and export, each stored at once.
import { h } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../common/error_text.js';

const FILTERS = [{ name: 'Text', extensions: ['txt'] }];

/**
 * @param {{ reloadKey: number, host: Pick<import('../../common/bridge.js').Bridge, 'invoke' | 'dialog'>, onError: (message: string | null) => void }} props
 */
export function WordListSection({ reloadKey, host, onError }) {
  const [words, setWords] = useState(/** @type {string[]} */ ([]));
  const [draft, setDraft] = useState('');
  // The words whose editors are open. Words are unique, so an editor follows its word wherever the
  // list moves it; a refused edit stays open beside one opened after it.
  const [editing, setEditing] = useState(/** @type {string[]} */ ([]));
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  // The list as the back end last gave it, and the changes still out with it.
  const stored = useRef(/** @type {string[]} */ ([]));
  const pending = useRef(Promise.resolve(true));
  const show = (list) => {
    stored.current = list;
    if (!alive.current) return;
    setWords(list);
    setEditing((open) => open.filter((w) => list.includes(w)));
  };
  const close = (word) => alive.current && setEditing((open) => open.filter((w) => w !== word));

  useEffect(() => {
    host.invoke('get_vocabulary').then(
      (list) => Array.isArray(list) && show(list),
      () => {},
    );
  }, [reloadKey]);

  // Runs one change of the stored list; its answer is the list as the back end keeps it. Changes go
  // out one after another, each made on the list the one before left, so a second click before the
  // first answer can neither bring back a word the first removed nor drop one it added. The error
  // line is cleared by the click that asks for the change, not when it goes out, so a refusal
  // stays in view while the changes queued behind it run. True when the back end took it.
  const store = (work) => {
    onError(null);
    const run = pending.current.then(async () => {
      try {
        const list = await work(stored.current);
        if (Array.isArray(list)) show(list);
        return true;
      } catch (err) {
        if (alive.current) onError(errorText(err));
        return false;
      }
    });
    pending.current = run;
    return run;
  };
  /** @param {(list: string[]) => string[]} change */
  const save = (change) => store((list) => host.invoke('set_vocabulary', { words: change(list) }));

  // The field empties as the word goes out, so typing on starts the next word; a refused word comes
  // back in front of whatever was typed since, after the words refused before it, so they return
  // in the order they were added.
  const field = useRef('');
  const putBack = useRef('');
  const setField = (text) => {
    field.current = text;
    setDraft(text);
  };
  const add = async () => {
    const text = field.current;
    if (text.trim() === '') return;
    putBack.current = '';
    setField('');
    if ((await save((list) => [...list, text])) || !alive.current) return;
    const now = field.current;
    const before = putBack.current;
    if (before !== '' && (now === before || now.startsWith(`${before} `))) {
      putBack.current = `${before} ${text}`;
      setField(putBack.current + now.slice(before.length));
    } else {
      putBack.current = text;
      setField(now === '' ? text : `${text} ${now}`);
    }
  };

  const importWords = async () => {
    onError(null);
    let path;
    try {
      path = await host.dialog.open({ multiple: false, filters: FILTERS });
    } catch (err) {
      if (alive.current) onError(errorText(err));
      return;
    }
    if (typeof path === 'string' && path) await store(() => host.invoke('vocabulary_import', { path }));
  };

  const exportWords = async () => {
    onError(null);
    try {
      const path = await host.dialog.save({ defaultPath: 'zuvo-vocabulary.txt', filters: FILTERS });
      if (typeof path === 'string' && path) await host.invoke('vocabulary_export', { path });
    } catch (err) {
      if (alive.current) onError(errorText(err));
    }
  };

  return h(
    'fieldset',
    { class: 'zuvo-group' },
    h('legend', null, 'My words'),
    h('p', { class: 'zuvo-help' }, 'Names and jargon Zuvo should spell your way. They are used when the prompt is written.'),
    h(
      'div',
      { class: 'zuvo-row' },
      h('input', {
        type: 'text',
        class: 'zuvo-grow',
        placeholder: 'Add a word or phrase',
        'aria-label': 'New word',
        value: draft,
        onInput: (e) => setField(e.currentTarget.value),
        onKeyDown: (e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            add();
          }
        },
      }),
      h('button', { type: 'button', disabled: draft.trim() === '', onClick: add }, 'Add'),
    ),
    words.length === 0
      ? h('p', { class: 'zuvo-help' }, 'No words yet.')
      : h(
          'ul',
          { class: 'zuvo-words', 'aria-label': 'My words' },
          words.map((word) =>
            h(
              'li',
              { key: word, class: 'zuvo-row' },
              editing.includes(word)
                ? h(WordEditor, {
                    word,
                    onCancel: () => close(word),
                    onSave: async (text) => {
                      const taken = await save((list) => list.map((w) => (w === word ? text : w)));
                      if (taken) close(word);
                      return taken;
                    },
                  })
                : [
                    h('span', { class: 'zuvo-grow zuvo-word' }, word),
                    h('button', { type: 'button', 'aria-label': `Edit ${word}`, onClick: () => setEditing((open) => [...open, word]) }, 'Edit'),
                    h(
                      'button',
                      { type: 'button', 'aria-label': `Delete ${word}`, onClick: () => save((list) => list.filter((w) => w !== word)) },
                      'Delete',
                    ),
                  ],
            ),
          ),
        ),
    h(
      'div',
      { class: 'zuvo-row' },
      h('button', { type: 'button', onClick: importWords }, 'Import…'),
      h('button', { type: 'button', disabled: words.length === 0, onClick: exportWords }, 'Export…'),
    ),
  );
}

// One word being edited: Enter or leaving the field saves the text, Esc drops it. A refused save
// leaves the field open with the text, for another Enter or leaving.
function WordEditor({ word, onSave, onCancel }) {
  const ref = useRef(/** @type {HTMLInputElement | null} */ (null));
  const busy = useRef(false);
  // Focused in the render that shows it, so keys typed right after "Edit" land in the field.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);
  const finish = async (text) => {
    if (busy.current) return;
    busy.current = true;
    if (text === null) return onCancel();
    if (!(await onSave(text))) busy.current = false;
  };
  return h('input', {
    ref,
    type: 'text',
    class: 'zuvo-grow',
    'aria-label': `Edit ${word}`,
    defaultValue: word,
    onKeyDown: (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        finish(e.currentTarget.value);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        finish(null);
      }
    },
    onBlur: (e) => finish(e.currentTarget.value),
  });
}
