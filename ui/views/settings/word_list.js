// @ts-check
// The custom word list: add, edit, delete, import and export, each stored at once.
import { h } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../common/error_text.js';

const FILTERS = [{ name: 'Text', extensions: ['txt'] }];
const MAX_WORDS = 500;
const MAX_LENGTH = 80;

// The word as the back end's normaliser starts on it: controls gone, white space (the Unicode
// White_Space property, as there) collapsed.
const cleaned = (text) =>
  text
    .replace(/[\u0000-\u001f\u007f-\u009f]/g, '')
    .split(/\p{White_Space}+/u)
    .filter((piece) => piece !== '')
    .join(' ');
const blank = (text) => cleaned(text) === '';
// Format characters (zero width space and joiner, ...), white space and controls only: a row that
// would show nothing, so the back end keeps no such word.
const showsNothing = (text) => /^[\p{Cf}\p{White_Space}\p{Cc}]*$/u.test(text);
const lower = (text) => text.toLowerCase();
const codePoints = (text) => Array.from(text).length;
const tooLong = (text) => codePoints(text) > MAX_LENGTH;
const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
// The back end's cut: the whole characters (grapheme clusters) that fit in 80 code points; when
// even the first is longer, its first 80 code points.
const cut = (text) => {
  if (!tooLong(text)) return text;
  let out = '';
  let count = 0;
  for (const { segment } of graphemes.segment(text)) {
    count += codePoints(segment);
    if (count > MAX_LENGTH) break;
    out += segment;
  }
  return out !== '' ? out : Array.from(text).slice(0, MAX_LENGTH).join('');
};

/** The word as the back end's normaliser stores it; '' when it keeps none. */
export const storedForm = (text) => {
  const word = cut(cleaned(text)).replace(/\p{White_Space}+$/u, '');
  return showsNothing(word) ? '' : word;
};

const SHORTENED = `Words hold at most ${MAX_LENGTH} characters, so the word was shortened.`;
const nothingVisible = (at) => `That word has nothing visible in it, so it was not ${at < 0 ? 'added' : 'saved'}.`;
const gone = (word) => `${word} was deleted before this edit was saved.`;
const IMPORT_CAPPED = `The list holds at most ${MAX_WORDS} words; words of the file past that were not imported.`;

// The line for a word already in the list as `same`: `word` is what the asked text is stored as,
// `shortened` whether the cut made it.
const alreadyIn = (word, same, shortened) => {
  if (shortened) {
    const start = `Words hold at most ${MAX_LENGTH} characters, and the shortened word is already in the list`;
    return same === word ? `${start}.` : `${start} as ${same}.`;
  }
  return same === word ? `${word} is already in the list.` : `${word} is already in the list as ${same}.`;
};

/**
 * Why the list `list` cannot take the text at its place `at` (an edit) or at its end (-1, an add),
 * before anything is sent: a word with nothing visible, or an edit into another word's spelling in
 * any case (the normaliser would drop the later of the two, which is not always the edited one).
 * Null when the change may go out.
 * @param {string} text
 * @param {string[]} list
 * @param {number} at
 */
export function refusal(text, list, at) {
  const word = storedForm(text);
  if (word === '') return blank(text) ? null : nothingVisible(at);
  if (at < 0) return null;
  const same = list.find((w, i) => i !== at && lower(w) === lower(word));
  return same === undefined ? null : alreadyIn(word, same, word !== cleaned(text));
}

/**
 * What the stored list made of one word the user asked for: the stored word (or null) and the line
 * that tells the user when it is not what was asked.
 * @param {string} text the text asked for
 * @param {string[]} before the list the change was made on
 * @param {string[]} after the stored answer
 * @param {number} at the asked word's place in `before` (an edit), or -1 (an add)
 */
export function wordOutcome(text, before, after, at) {
  const asked = cleaned(text);
  const word = storedForm(text);
  if (word === '') return { stored: null, note: null };
  const shortened = word !== asked;
  const same = before.find((w, i) => i !== at && lower(w) === lower(word));
  if (same !== undefined) return { stored: null, note: alreadyIn(word, same, shortened) };
  if (after.includes(word)) return { stored: word, note: shortened ? SHORTENED : null };
  // Where this page's segmentation and the back end's differ, the new word that starts the text.
  const added = after.find((w) => !before.includes(w) && lower(asked).startsWith(lower(w)));
  if (added !== undefined) return { stored: added, note: tooLong(asked) ? SHORTENED : null };
  if (at < 0 && after.length >= MAX_WORDS) return { stored: null, note: `The list holds at most ${MAX_WORDS} words; ${asked} was not added.` };
  return { stored: null, note: null };
}

/** @typedef {{ id: number, word: string, since: number }} Editing */

/**
 * @param {{ reloadKey: number, host: Pick<import('../../common/bridge.js').Bridge, 'invoke' | 'dialog'>, onError: (message: string | null) => void }} props
 */
export function WordListSection({ reloadKey, host, onError }) {
  const [words, setWords] = useState(/** @type {string[]} */ ([]));
  const [draft, setDraft] = useState('');
  // The open editors, each on its word. Words are unique, so an editor follows its word wherever the
  // list moves it; a refused edit stays open beside one opened after it. An editor is its own row
  // (keyed by `id`): it keeps its field (text, caret, focus) when a save renames its word and goes
  // with the word. `since`: the first of `moves` that it has not followed yet.
  const [editing, setEditing] = useState(/** @type {Editing[]} */ ([]));
  const editors = useRef(0);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  // The list as the back end last gave it, and the changes still out with it.
  const stored = useRef(/** @type {string[]} */ ([]));
  const pending = useRef(/** @type {Promise<unknown>} */ (Promise.resolve(null)));
  // What each taken edit or delete made of its word, in the order they were stored: a change asked
  // for while an earlier one is out acts on what that one left of the word.
  const moves = useRef(/** @type {[string, string | null][]} */ ([]));
  /** @returns {string | null} the word as the renames since `since` left it; null once deleted */
  const follow = (word, since) =>
    moves.current.slice(since).reduce((w, [from, to]) => (w === from ? to : w), /** @type {string | null} */ (word));
  // `since`: the first of `moves` that this list carried out.
  const show = (list, since) => {
    stored.current = list;
    if (!alive.current) return;
    setWords(list);
    const now = moves.current.length;
    setEditing((open) =>
      open.flatMap((e) => {
        if (list.includes(e.word)) return [e];
        const word = follow(e.word, since);
        return word !== null && list.includes(word) && !open.some((o) => o.word === word) ? [{ ...e, word, since: now }] : [];
      }),
    );
  };
  const close = (id) => {
    if (alive.current) setEditing((open) => open.filter((e) => e.id !== id));
  };

  useEffect(() => {
    host.invoke('get_vocabulary').then(
      (list) => Array.isArray(list) && show(list, moves.current.length),
      () => {},
    );
  }, [reloadKey]);

  // Runs one change of the stored list; its answer is the list as the back end keeps it. Changes go
  // out one after another, each made on the list the one before left, so a second click before the
  // first answer can neither bring back a word the first removed nor drop one it added. The error
  // line is cleared by the click that asks for the change, not when it goes out, so a refusal
  // stays in view while the changes queued behind it run. `describe` gives the line that says what
  // the stored list did with the change when that is not what was asked; `look` is read when the
  // answer comes, before the stored list is shown. Answers what `look` gave when the back end took
  // it, else null.
  /**
   * @template T
   * @param {(list: string[]) => Promise<unknown>} work
   * @param {(before: string[], after: string[]) => string | null} [describe]
   * @param {() => T} [look]
   * @returns {Promise<{ seen: T | undefined } | null>}
   */
  const store = (work, describe, look) => {
    onError(null);
    const run = pending.current.then(async () => {
      const before = stored.current;
      try {
        const list = await work(before);
        const seen = look ? look() : undefined;
        const after = Array.isArray(list) ? list : before;
        const since = moves.current.length;
        const note = describe ? describe(before, after) : null;
        if (Array.isArray(list)) show(list, since);
        if (note && alive.current) onError(note);
        return { seen };
      } catch (err) {
        if (alive.current) onError(errorText(err));
        return null;
      }
    });
    pending.current = run;
    return run;
  };
  /**
   * @template T
   * @param {(list: string[]) => string[]} change
   * @param {(before: string[], after: string[]) => string | null} [describe]
   * @param {() => T} [look]
   */
  const save = (change, describe, look) => store((list) => host.invoke('set_vocabulary', { words: change(list) }), describe, look);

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
    if (blank(text)) return;
    const why = refusal(text, stored.current, -1);
    if (why) return onError(why);
    putBack.current = '';
    setField('');
    const describe = (before, after) => wordOutcome(text, before, after, -1).note;
    if ((await save((list) => [...list, text], describe)) || !alive.current) return;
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
    if (typeof path !== 'string' || !path) return;
    // The answer: the stored list and how many words of the file the 500-word cap left out.
    let notImported = 0;
    const work = async () => {
      const answer = /** @type {any} */ (await host.invoke('vocabulary_import', { path }));
      notImported = Number(answer?.not_imported) || 0;
      return answer?.words;
    };
    await store(work, () => (notImported > 0 ? IMPORT_CAPPED : null));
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
      h('button', { type: 'button', disabled: blank(draft), onClick: add }, 'Add'),
    ),
    words.length === 0
      ? h('p', { class: 'zuvo-help' }, 'No words yet.')
      : h(
          'ul',
          { class: 'zuvo-words', 'aria-label': 'My words' },
          words.map((word) => {
            const entry = editing.find((e) => e.word === word);
            return h(
              'li',
              { key: entry ? `e${entry.id}` : `w${word}`, class: 'zuvo-row' },
              entry
                ? h(WordEditor, {
                    word,
                    onCancel: () => close(entry.id),
                    onSave: async (text, typed) => {
                      /** @type {ReturnType<typeof wordOutcome> | null} */
                      let outcome = null;
                      let at = word;
                      const describe = (before, after) => {
                        outcome = wordOutcome(text, before, after, before.indexOf(at));
                        moves.current.push([at, outcome.stored]);
                        return outcome.note;
                      };
                      // Refused before it goes out (the error line says why), so the editor stays.
                      // Made on the word as the changes before it left it.
                      const change = (list) => {
                        const current = follow(word, entry.since);
                        if (current === null || !list.includes(current)) throw gone(word);
                        const why = refusal(text, list, list.indexOf(current));
                        if (why) throw why;
                        at = current;
                        return list.map((w) => (w === current ? text : w));
                      };
                      const taken = await save(change, describe, typed);
                      if (!taken || !outcome) return false;
                      // Typed on after the press: the editor stays open on the stored word with
                      // what is in it, for another Enter.
                      const now = taken.seen;
                      if (now === null || now === undefined || now === text || outcome.stored === null || !alive.current) {
                        close(entry.id);
                        return true;
                      }
                      return false;
                    },
                  })
                : [
                    h('span', { class: 'zuvo-grow zuvo-word' }, word),
                    h(
                      'button',
                      {
                        type: 'button',
                        'aria-label': `Edit ${word}`,
                        onClick: () => setEditing((open) => [...open, { id: ++editors.current, word, since: moves.current.length }]),
                      },
                      'Edit',
                    ),
                    h(
                      'button',
                      {
                        type: 'button',
                        'aria-label': `Delete ${word}`,
                        onClick: () => {
                          const since = moves.current.length;
                          let at = /** @type {string | null} */ (null);
                          const change = (list) => {
                            at = follow(word, since);
                            return list.filter((w) => w !== at);
                          };
                          save(change, () => {
                            if (at !== null) moves.current.push([at, null]);
                            return null;
                          });
                        },
                      },
                      'Delete',
                    ),
                  ],
            );
          }),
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
// leaves the field open with the text, for another Enter or leaving. A save that renames the word
// keeps the field: an untouched field shows the new word. Esc while a save is out ends the edit
// there: the save goes on, what was typed since is dropped and the editor does not stay.
function WordEditor({ word, onSave, onCancel }) {
  const ref = useRef(/** @type {HTMLInputElement | null} */ (null));
  const busy = useRef(false);
  const cancelled = useRef(false);
  const [start] = useState(word);
  const shown = useRef(word);
  // Focused in the render that shows it, so keys typed right after "Edit" land in the field.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && el.value === shown.current && word !== shown.current) el.value = word;
    shown.current = word;
  }, [word]);
  const typed = () => {
    const el = ref.current;
    return el && !cancelled.current ? el.value : null;
  };
  const finish = async (text) => {
    if (cancelled.current) return;
    if (text === null) {
      cancelled.current = true;
      return onCancel();
    }
    if (busy.current) return;
    busy.current = true;
    if (!(await onSave(text, typed))) busy.current = false;
  };
  return h('input', {
    ref,
    type: 'text',
    class: 'zuvo-grow',
    'aria-label': `Edit ${word}`,
    defaultValue: start,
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
