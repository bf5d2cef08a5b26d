import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mount, settle } from '../../../tests/support/page_dom.js';
import { WordListSection } from './word_list.js';

// The back end's normaliser in short: trimmed and collapsed, cut after the whole characters that
// fit in 80 code points, nothing that shows nothing, no two words with the same lower case, at most
// 500 words.
const characters = new Intl.Segmenter('en', { granularity: 'grapheme' });
const cut80 = (word) => {
  let out = '';
  for (const { segment } of characters.segment(word)) {
    if ([...out, ...segment].length > 80) break;
    out += segment;
  }
  return out;
};
const same = (a, b) => a.toLowerCase() === b.toLowerCase();
const normalise = (list) => {
  const out = [];
  for (const w of list) {
    const word = cut80(w.trim().split(/\s+/).join(' ')).trim();
    if (!/^[\p{Cf}\s]*$/u.test(word) && out.length < 500 && !out.some((o) => same(o, word))) out.push(word);
  }
  return out;
};
// An import's answer: the stored list and the words of the file it does not hold.
const imported = (list, file) => ({ words: list, not_imported: file.filter((w) => !list.some((o) => same(o, w))).length });
// A full list: Zuvo, Ollama and 498 more.
const FULL = ['Zuvo', 'Ollama', ...Array.from({ length: 498 }, (_, i) => `word${i}`)];
const LONG = `${'x'.repeat(78)}👍🏽yz`;

async function wordList(overrides = {}, start = ['Zuvo', 'Ollama']) {
  const state = { words: [...start], exported: [] };
  const errors = [];
  const page = await mount(
    WordListSection,
    { reloadKey: 0, onError: (m) => errors.push(m) },
    {
      get_vocabulary: () => state.words,
      set_vocabulary: ({ words }) => (state.words = normalise(words)),
      vocabulary_import: ({ path }) => imported((state.words = normalise([...state.words, `from ${path}`])), [`from ${path}`]),
      vocabulary_export: ({ path }) => void state.exported.push(path),
      'plugin:dialog|open': null,
      'plugin:dialog|save': null,
      ...overrides,
    },
  );
  const words = () => [...page.root.querySelectorAll('.zuvo-word')].map((w) => w.textContent);
  return { page, state, errors, words };
}

test('adding appends the field text and empties the field; a blank field adds nothing', async () => {
  const { page, words } = await wordList();
  const field = page.byLabel('New word');
  assert.equal(page.byText('Add').disabled, true);
  await page.type(field, '   ');
  assert.equal(page.byText('Add').disabled, true);
  await page.key('keydown', { key: 'Enter' }, field);
  await page.type(field, ' sherpa-onnx ');
  await page.click('Add');
  assert.deepEqual(page.host.called('set_vocabulary'), [{ words: ['Zuvo', 'Ollama', ' sherpa-onnx '] }]);
  assert.deepEqual(words(), ['Zuvo', 'Ollama', 'sherpa-onnx'], 'the stored list is shown');
  assert.equal(page.byLabel('New word').value, '');
  await page.type(page.byLabel('New word'), 'WebKit');
  await page.key('keydown', { key: 'Enter' }, page.byLabel('New word'));
  await settle();
  assert.deepEqual(words(), ['Zuvo', 'Ollama', 'sherpa-onnx', 'WebKit']);
});

test('editing saves on Enter or leaving; Esc ends only the edit; empty removes the word', async () => {
  const { page, words } = await wordList();
  const reachedPage = [];
  page.win.addEventListener('keydown', (e) => reachedPage.push(e.key));

  await page.click(page.byLabel('Edit Zuvo'));
  let editor = page.root.querySelector('input[aria-label="Edit Zuvo"]');
  assert.equal(page.doc.activeElement, editor);
  await page.type(editor, 'Zuvo app');
  await page.key('keydown', { key: 'Escape' }, editor);
  await settle();
  assert.deepEqual(words(), ['Zuvo', 'Ollama']);
  assert.deepEqual(reachedPage, [], 'Esc does not reach the page');
  assert.equal(page.host.called('set_vocabulary').length, 0);

  await page.click(page.byLabel('Edit Zuvo'));
  editor = page.root.querySelector('input[aria-label="Edit Zuvo"]');
  await page.type(editor, 'Zuvo app');
  await page.key('keydown', { key: 'Enter' }, editor);
  await page.fire(editor, 'blur');
  assert.equal(page.host.called('set_vocabulary').length, 1, 'Enter then the field going saves once');
  assert.deepEqual(words(), ['Zuvo app', 'Ollama']);

  await page.click(page.byLabel('Edit Ollama'));
  editor = page.root.querySelector('input[aria-label="Edit Ollama"]');
  await page.type(editor, '  ');
  await page.fire(editor, 'blur');
  assert.deepEqual(words(), ['Zuvo app']);

  await page.click(page.byLabel('Delete Zuvo app'));
  assert.equal(page.text().includes('No words yet.'), true);
  assert.equal(page.byText('Export…').disabled, true);
});

test('an edit the list cannot take is refused before it goes out: the editor keeps its text and the focus, Esc ends it', async () => {
  const X79 = 'x'.repeat(79);
  const cases = [
    ['Ollama', 'zuvo', 'zuvo is already in the list as Zuvo.'],
    ['Zuvo', ' Ollama ', 'Ollama is already in the list.'],
    ['Zuvo', `${X79}e\u0301`, 'Words hold at most 80 characters, and the shortened word is already in the list.'],
    ['Zuvo', `${X79.toUpperCase()}\u{1F44D}\u{1F3FD}`, `Words hold at most 80 characters, and the shortened word is already in the list as ${X79}.`],
    ['Zuvo', '\u200b', 'That word has nothing visible in it, so it was not saved.'],
    ['Zuvo', '\ufeff \u200d\u2060', 'That word has nothing visible in it, so it was not saved.'],
    ['Zuvo', 'ZUVO', null],
    ['Ollama', 'Ollama\u200d', null],
  ];
  for (const [word, text, line] of cases) {
    const label = `${word} into ${JSON.stringify(text)}`;
    const { page, state, errors, words } = await wordList({}, ['Zuvo', 'Ollama', X79]);
    await page.click(page.byLabel(`Edit ${word}`));
    const editor = page.root.querySelector(`input[aria-label="Edit ${word}"]`);
    await page.type(editor, text);
    await page.key('keydown', { key: 'Enter' }, editor);
    await settle();
    assert.equal(errors.at(-1), line, `${label}: the line`);
    const start = ['Zuvo', 'Ollama', X79];
    if (line === null) {
      assert.deepEqual(state.words, start.map((w) => (w === word ? text : w)), `${label}: taken`);
    } else {
      assert.equal(page.host.called('set_vocabulary').length, 0, `${label}: nothing goes out`);
      assert.equal(page.root.querySelector(`input[aria-label="Edit ${word}"]`), editor, `${label}: the editor stays`);
      assert.equal(editor.value, text, `${label}: with its text`);
      assert.equal(page.doc.activeElement, editor, `${label}: and the focus`);
      await page.key('keydown', { key: 'Escape' }, editor);
      await settle();
      assert.deepEqual(words(), start, `${label}: Esc ends the edit`);
      assert.deepEqual(state.words, start, `${label}: stored`);
    }
    await page.unmount();
  }
});

test('import and export go through the dialogs; a cancelled dialog does nothing', async () => {
  let openAnswer = null;
  let saveAnswer = null;
  const { page, state, words } = await wordList({
    'plugin:dialog|open': () => openAnswer,
    'plugin:dialog|save': () => saveAnswer,
  });
  await page.click('Import…');
  await page.click('Export…');
  assert.equal(page.host.called('vocabulary_import').length + page.host.called('vocabulary_export').length, 0);
  const filters = [{ name: 'Text', extensions: ['txt'] }];
  assert.deepEqual(page.host.called('plugin:dialog|open')[0], { options: { multiple: false, filters } });
  assert.deepEqual(page.host.called('plugin:dialog|save')[0], { options: { defaultPath: 'zuvo-vocabulary.txt', filters } });

  openAnswer = '/home/me/words.txt';
  saveAnswer = '/home/me/out.txt';
  await page.click('Import…');
  assert.deepEqual(words(), ['Zuvo', 'Ollama', 'from /home/me/words.txt']);
  await page.click('Export…');
  assert.deepEqual(state.exported, ['/home/me/out.txt']);
});

test('failed word actions show the back end text', async () => {
  const fail = (text) => () => {
    throw text;
  };
  const { page, errors, words } = await wordList({
    set_vocabulary: fail('The words could not be saved.'),
    'plugin:dialog|open': '/tmp/utf16.txt',
    vocabulary_import: fail('That does not look like a text file.'),
    'plugin:dialog|save': '/root/x.txt',
    vocabulary_export: fail('The file could not be saved.'),
  });
  await page.click(page.byLabel('Delete Zuvo'));
  await page.click('Import…');
  await page.click('Export…');
  assert.deepEqual(errors.filter((e) => e !== null), [
    'The words could not be saved.',
    'That does not look like a text file.',
    'The file could not be saved.',
  ]);
  assert.deepEqual(words(), ['Zuvo', 'Ollama'], 'the list stays as stored');
});

test('a refused save keeps what was typed, in the Add field and in the word editor, until a save succeeds', async () => {
  let refuse = true;
  const { page, state, errors, words } = await wordList({
    set_vocabulary: ({ words: list }) => {
      if (refuse) throw 'The words could not be saved.';
      return (state.words = list.map((w) => w.trim()).filter((w) => w));
    },
  });
  await page.type(page.byLabel('New word'), 'Kubernetes');
  await page.click('Add');
  assert.equal(errors.at(-1), 'The words could not be saved.');
  assert.equal(page.byLabel('New word').value, 'Kubernetes');

  await page.click(page.byLabel('Edit Zuvo'));
  const editor = page.root.querySelector('input[aria-label="Edit Zuvo"]');
  await page.type(editor, 'Zuvo app');
  await page.key('keydown', { key: 'Enter' }, editor);
  await settle();
  assert.equal(page.root.querySelector('input[aria-label="Edit Zuvo"]'), editor, 'the editor stays open');
  assert.equal(editor.value, 'Zuvo app');
  await page.fire(editor, 'blur');
  assert.equal(page.host.called('set_vocabulary').length, 3, 'leaving the field tries again');

  refuse = false;
  await page.key('keydown', { key: 'Enter' }, editor);
  await settle();
  assert.equal(page.root.querySelector('input[aria-label="Edit Zuvo"]'), null);
  assert.deepEqual(words(), ['Zuvo app', 'Ollama']);
  await page.click('Add');
  assert.equal(page.byLabel('New word').value, '');
  assert.deepEqual(words(), ['Zuvo app', 'Ollama', 'Kubernetes']);
  assert.equal(errors.at(-1), null);
});

test('words added one after another and all refused come back in the order they were typed', async () => {
  const answers = [];
  const { page, errors } = await wordList({
    set_vocabulary: () => new Promise((resolve, reject) => answers.push(() => reject('The words could not be saved.'))),
  });
  const field = () => page.byLabel('New word');
  for (const word of ['Kubernetes', 'Docker']) {
    await page.type(field(), word);
    await page.key('keydown', { key: 'Enter' }, field());
  }
  await page.type(field(), 'Helm');
  while (answers.length > 0) {
    answers.shift()();
    await settle();
  }
  assert.equal(field().value, 'Kubernetes Docker Helm');
  assert.equal(errors.at(-1), 'The words could not be saved.');
});

test('changes made before the last one answered go out in turn, each on the list the one before stored', async () => {
  const answers = [];
  const { page, state, words } = await wordList({
    set_vocabulary: ({ words: list }) => new Promise((resolve) => answers.push(() => resolve((state.words = list)))),
  });
  await page.click(page.byLabel('Delete Zuvo'));
  await page.click(page.byLabel('Delete Ollama'));
  await page.type(page.byLabel('New word'), 'WebKit');
  await page.click('Add');
  while (answers.length > 0) {
    answers.shift()();
    await settle();
  }
  assert.deepEqual(page.host.called('set_vocabulary').map((c) => c.words), [['Ollama'], [], ['WebKit']]);
  assert.deepEqual(words(), ['WebKit']);
  assert.deepEqual(state.words, ['WebKit']);
});

test('a new reload key loads the list again', async () => {
  const { page, state, words } = await wordList();
  state.words = [];
  await page.rerender({ reloadKey: 1, onError() {} });
  await settle();
  assert.deepEqual(words(), []);
});

// Ollama edited into "Ollama proxy", Enter, then Esc while the save is out.
async function editOllamaAndEsc(page) {
  await page.click(page.byLabel('Edit Ollama'));
  const editor = page.root.querySelector('input[aria-label="Edit Ollama"]');
  await page.type(editor, 'Ollama proxy');
  await page.key('keydown', { key: 'Enter' }, editor);
  await page.key('keydown', { key: 'Escape' }, editor);
  await settle();
}

// "Edit" on the row that reads Ollama, or Ollama proxy once the first answer is in.
async function editAgain(page) {
  await page.click(page.root.querySelector('button[aria-label^="Edit Ollama"]'));
  return page.root.querySelector('input[aria-label^="Edit Ollama"]');
}

test('quick clicks while a save is out: each answer, taken or refused, early or late, touches only its own change', async () => {
  const REFUSED = 'The words could not be saved.';
  // Each path: the first change, then the user's next step, with the first answer given before
  // (`early`) or after that step; then what the user must see.
  const paths = [
    {
      name: 'an edit saved by going to the next word',
      async first(page) {
        await page.click(page.byLabel('Edit Zuvo'));
        const editor = page.root.querySelector('input[aria-label="Edit Zuvo"]');
        await page.type(editor, 'Zuvo app');
        // Leaving the field as a click elsewhere does: the focus goes.
        editor.blur();
        await settle();
      },
      async next(page) {
        await page.click(page.byLabel('Edit Ollama'));
        await page.type(page.root.querySelector('input[aria-label="Edit Ollama"]'), 'Ollama x');
      },
      check(page, { refuse, label }) {
        assert.equal(page.root.querySelector('input[aria-label="Edit Ollama"]')?.value, 'Ollama x', `${label}: the next editor stays open with its text`);
        assert.equal(page.root.querySelector('input[aria-label="Edit Zuvo"]')?.value, refuse ? 'Zuvo app' : undefined, `${label}: a refused edit keeps its text`);
        return refuse ? [['Zuvo', 'Ollama'], REFUSED] : [['Zuvo app', 'Ollama'], null];
      },
    },
    {
      name: 'a delete while another word is edited',
      async first(page) {
        await page.click(page.byLabel('Delete Zuvo'));
      },
      async next(page) {
        await page.click(page.byLabel('Edit Ollama'));
        await page.type(page.root.querySelector('input[aria-label="Edit Ollama"]'), 'Ollama x');
      },
      check(page, { refuse, label }) {
        assert.equal(page.root.querySelector('input[aria-label="Edit Ollama"]')?.value, 'Ollama x', `${label}: the editor stays on its word`);
        return refuse ? [['Zuvo', 'Ollama'], REFUSED] : [['Ollama'], null];
      },
    },
    {
      name: 'an add, then typing on',
      async first(page) {
        await page.type(page.byLabel('New word'), 'Kubernetes');
        await page.key('keydown', { key: 'Enter' }, page.byLabel('New word'));
      },
      async next(page) {
        const field = page.byLabel('New word');
        await page.type(field, `${field.value}Docker`);
      },
      check(page, { refuse, early, label }) {
        const field = page.byLabel('New word').value;
        assert.equal(field, !refuse ? 'Docker' : early ? 'KubernetesDocker' : 'Kubernetes Docker', `${label}: the field`);
        return refuse ? [['Zuvo', 'Ollama'], REFUSED] : [['Zuvo', 'Ollama', 'Kubernetes'], null];
      },
    },
    {
      name: 'an edit saved with Enter, then typing on',
      async first(page) {
        await page.click(page.byLabel('Edit Zuvo'));
        const editor = page.root.querySelector('input[aria-label="Edit Zuvo"]');
        await page.type(editor, 'Zuvo app');
        await page.key('keydown', { key: 'Enter' }, editor);
      },
      async next(page) {
        const editor = page.root.querySelector('input[aria-label^="Edit Zuvo"]');
        if (editor) await page.type(editor, `${editor.value}s`);
      },
      check(page, { refuse, early, label }) {
        // Answered before the typing: a taken edit is closed; a refused one is typed on.
        const open = page.root.querySelector('input[aria-label^="Edit Zuvo"]');
        assert.equal(open?.getAttribute('aria-label'), early && !refuse ? undefined : refuse ? 'Edit Zuvo' : 'Edit Zuvo app', `${label}: the editor`);
        assert.equal(open?.value, early && !refuse ? undefined : 'Zuvo apps', `${label}: the typed text`);
        if (open && !refuse) assert.equal(page.doc.activeElement, open, `${label}: the editor keeps the focus`);
        return refuse ? [['Zuvo', 'Ollama'], REFUSED] : [['Zuvo app', 'Ollama'], null];
      },
    },
    {
      name: 'an edit saved by leaving the field, then clicking back in and typing',
      async first(page) {
        await page.click(page.byLabel('Edit Zuvo'));
        const editor = page.root.querySelector('input[aria-label="Edit Zuvo"]');
        await page.type(editor, 'Zuvo app');
        editor.blur();
        await settle();
      },
      async next(page) {
        const editor = page.root.querySelector('input[aria-label^="Edit Zuvo"]');
        if (!editor) return;
        editor.focus();
        await page.type(editor, `${editor.value}s`);
      },
      check(page, { refuse, early, label }) {
        const open = page.root.querySelector('input[aria-label^="Edit Zuvo"]');
        assert.equal(open?.getAttribute('aria-label'), early && !refuse ? undefined : refuse ? 'Edit Zuvo' : 'Edit Zuvo app', `${label}: the editor`);
        assert.equal(open?.value, early && !refuse ? undefined : 'Zuvo apps', `${label}: the typed text`);
        return refuse ? [['Zuvo', 'Ollama'], REFUSED] : [['Zuvo app', 'Ollama'], null];
      },
    },
    {
      name: 'an add to a full list',
      words: FULL,
      async first(page) {
        await page.type(page.byLabel('New word'), 'Kubernetes');
        await page.key('keydown', { key: 'Enter' }, page.byLabel('New word'));
      },
      async next() {},
      check(page, { refuse }) {
        return [FULL, refuse ? REFUSED : 'The list holds at most 500 words; Kubernetes was not added.'];
      },
    },
    {
      name: 'an add of a word in the list in another case',
      async first(page) {
        await page.type(page.byLabel('New word'), 'zuvo');
        await page.click('Add');
      },
      async next() {},
      check(page, { refuse }) {
        return [['Zuvo', 'Ollama'], refuse ? REFUSED : 'zuvo is already in the list as Zuvo.'];
      },
    },
    {
      name: 'an add of a word in the list as it is',
      async first(page) {
        await page.type(page.byLabel('New word'), 'Ollama');
        await page.click('Add');
      },
      async next() {},
      check(page, { refuse }) {
        return [['Zuvo', 'Ollama'], refuse ? REFUSED : 'Ollama is already in the list.'];
      },
    },
    {
      name: 'an add of a word over 80 characters',
      async first(page) {
        await page.type(page.byLabel('New word'), LONG);
        await page.click('Add');
      },
      async next() {},
      check(page, { refuse }) {
        return refuse ? [['Zuvo', 'Ollama'], REFUSED] : [['Zuvo', 'Ollama', normalise([LONG])[0]], 'Words hold at most 80 characters, so the word was shortened.'];
      },
    },
    {
      name: 'an import past 500 words',
      words: FULL.slice(0, 499),
      async first(page) {
        await page.click('Import…');
      },
      async next() {},
      check(page, { refuse }) {
        return refuse
          ? [FULL.slice(0, 499), REFUSED]
          : [[...FULL.slice(0, 499), 'new0'], 'The list holds at most 500 words; words of the file past that were not imported.'];
      },
    },
    {
      name: 'an import that fills the list exactly',
      words: FULL.slice(0, 499),
      file: ['new0'],
      async first(page) {
        await page.click('Import…');
      },
      async next() {},
      check(page, { refuse }) {
        return refuse ? [FULL.slice(0, 499), REFUSED] : [[...FULL.slice(0, 499), 'new0'], null];
      },
    },
    {
      name: 'an import of 500 words into an empty list',
      words: [],
      file: FULL,
      async first(page) {
        await page.click('Import…');
      },
      async next() {},
      check(page, { refuse }) {
        return refuse ? [[], REFUSED] : [FULL, null];
      },
    },
    {
      name: 'an import into a full list of words it holds',
      words: FULL,
      file: ['zuvo', 'OLLAMA', 'word7'],
      async first(page) {
        await page.click('Import…');
      },
      async next() {},
      check(page, { refuse }) {
        return [FULL, refuse ? REFUSED : null];
      },
    },
    {
      name: 'an edit into the spelling of a word an add puts in the list',
      async first(page) {
        await page.type(page.byLabel('New word'), 'Kubernetes');
        await page.key('keydown', { key: 'Enter' }, page.byLabel('New word'));
      },
      async next(page) {
        await page.click(page.byLabel('Edit Zuvo'));
        const editor = page.root.querySelector('input[aria-label="Edit Zuvo"]');
        await page.type(editor, 'KUBERNETES');
        await page.key('keydown', { key: 'Enter' }, editor);
      },
      // Taken, the edit is refused before it goes out and stays open with its text; refused, the
      // edit goes out on the list without Kubernetes.
      check(page, { refuse, early, label }) {
        assert.equal(page.root.querySelector('input[aria-label="Edit Zuvo"]')?.value, refuse ? undefined : 'KUBERNETES', `${label}: the editor`);
        return refuse
          ? [['KUBERNETES', 'Ollama'], early ? null : REFUSED]
          : [['Zuvo', 'Ollama', 'Kubernetes'], 'KUBERNETES is already in the list as Kubernetes.'];
      },
    },
    {
      name: 'an edit into the spelling of a word a delete is taking out',
      async first(page) {
        await page.click(page.byLabel('Delete Zuvo'));
      },
      async next(page) {
        await page.click(page.byLabel('Edit Ollama'));
        const editor = page.root.querySelector('input[aria-label="Edit Ollama"]');
        await page.type(editor, 'zuvo');
        await page.key('keydown', { key: 'Enter' }, editor);
      },
      check(page, { refuse, label }) {
        assert.equal(page.root.querySelector('input[aria-label="Edit Ollama"]')?.value, refuse ? 'zuvo' : undefined, `${label}: the editor`);
        return refuse ? [['Zuvo', 'Ollama'], 'zuvo is already in the list as Zuvo.'] : [['zuvo'], null];
      },
    },
    {
      name: 'an edit saved with Enter, typed on and ended with Esc',
      async first(page) {
        await page.click(page.byLabel('Edit Zuvo'));
        const editor = page.root.querySelector('input[aria-label="Edit Zuvo"]');
        await page.type(editor, 'Zuvo app');
        await page.key('keydown', { key: 'Enter' }, editor);
      },
      async next(page) {
        const editor = page.root.querySelector('input[aria-label^="Edit Zuvo"]');
        if (!editor) return;
        await page.type(editor, `${editor.value}s`);
        await page.key('keydown', { key: 'Escape' }, editor);
      },
      // Esc ends the edit whenever it comes: the save already out goes on, the "s" is dropped.
      check(page, { refuse, label }) {
        assert.equal(page.root.querySelector('input[aria-label^="Edit Zuvo"]'), null, `${label}: no editor`);
        return refuse ? [['Zuvo', 'Ollama'], REFUSED] : [['Zuvo app', 'Ollama'], null];
      },
    },
    {
      name: 'an add of a word with nothing visible',
      async first(page) {
        await page.click(page.byLabel('Delete Zuvo'));
      },
      async next(page) {
        await page.type(page.byLabel('New word'), '\u200b\u200d');
        await page.key('keydown', { key: 'Enter' }, page.byLabel('New word'));
      },
      // Refused at once, before anything goes out; the field keeps it.
      check(page, { refuse, early, label }) {
        assert.equal(page.byLabel('New word').value, '\u200b\u200d', `${label}: the field`);
        const line = 'That word has nothing visible in it, so it was not added.';
        return refuse ? [['Zuvo', 'Ollama'], early ? line : REFUSED] : [['Ollama'], line];
      },
    },
    {
      name: 'an add of a word that is, shortened, a word of the list',
      words: ['Zuvo', 'x'.repeat(79)],
      async first(page) {
        await page.type(page.byLabel('New word'), `${'x'.repeat(79)}\u{1F1E9}\u{1F1EA}`);
        await page.click('Add');
      },
      async next() {},
      check(page, { refuse }) {
        const list = ['Zuvo', 'x'.repeat(79)];
        return [list, refuse ? REFUSED : 'Words hold at most 80 characters, and the shortened word is already in the list.'];
      },
    },
    {
      // The first save is slow: the row still reads Ollama when it is edited again.
      name: 'an edit saved and ended with Esc, then a second edit of the same word',
      words: ['Zuvo', 'Ollama', 'Kubernetes'],
      first: editOllamaAndEsc,
      async next(page) {
        const editor = await editAgain(page);
        await page.type(editor, 'Ollama server');
        await page.key('keydown', { key: 'Enter' }, editor);
      },
      // Saved after the first, on the list as the first left it.
      check(page, { refuse, early, label }) {
        assert.equal(page.root.querySelector('input[aria-label^="Edit Ollama"]'), null, `${label}: the edit ends`);
        return [['Zuvo', 'Ollama server', 'Kubernetes'], refuse && !early ? REFUSED : null];
      },
    },
    {
      name: 'an edit saved and ended with Esc, then the same word edited twice more, each ended with Esc',
      words: ['Zuvo', 'Ollama', 'Kubernetes'],
      first: editOllamaAndEsc,
      async next(page) {
        for (const text of ['Ollama server', 'Ollama cluster']) {
          const editor = await editAgain(page);
          await page.type(editor, text);
          await page.key('keydown', { key: 'Enter' }, editor);
          await page.key('keydown', { key: 'Escape' }, editor);
          await settle();
        }
      },
      // Each saved after the one before, on the list as that one left it.
      check(page, { refuse, early, label }) {
        assert.equal(page.root.querySelector('input[aria-label^="Edit Ollama"]'), null, `${label}: the edits end`);
        return [['Zuvo', 'Ollama cluster', 'Kubernetes'], refuse && !early ? REFUSED : null];
      },
    },
    {
      name: 'an edit saved and ended with Esc, then Import, then a second edit of the same word',
      words: ['Zuvo', 'Ollama', 'Kubernetes'],
      first: editOllamaAndEsc,
      async next(page) {
        await page.click('Import…');
        const editor = await editAgain(page);
        await page.type(editor, 'Ollama server');
        await page.key('keydown', { key: 'Enter' }, editor);
      },
      check(page, { refuse, early, label }) {
        assert.equal(page.root.querySelector('input[aria-label^="Edit Ollama"]'), null, `${label}: the edit ends`);
        return [['Zuvo', 'Ollama server', 'Kubernetes', 'new0', 'new1', 'new2'], refuse && !early ? REFUSED : null];
      },
    },
    {
      name: 'an edit saved and ended with Esc, then the same word opened again and typed into',
      words: ['Zuvo', 'Ollama', 'Kubernetes'],
      first: editOllamaAndEsc,
      async next(page) {
        await page.type(await editAgain(page), 'Ollama server');
      },
      // The answer leaves the second editor open, on the stored word, with its text.
      check(page, { refuse, label }) {
        const editor = page.root.querySelector('input[aria-label^="Edit Ollama"]');
        assert.equal(editor?.getAttribute('aria-label'), refuse ? 'Edit Ollama' : 'Edit Ollama proxy', `${label}: the editor`);
        assert.equal(editor?.value, 'Ollama server', `${label}: its text`);
        return [refuse ? ['Zuvo', 'Ollama', 'Kubernetes'] : ['Zuvo', 'Ollama proxy', 'Kubernetes'], refuse ? REFUSED : null];
      },
    },
    {
      name: 'an edit saved and ended with Esc, then the same word opened again untouched',
      words: ['Zuvo', 'Ollama', 'Kubernetes'],
      first: editOllamaAndEsc,
      async next(page) {
        await editAgain(page);
      },
      // An untouched editor shows the word as stored, so Enter keeps the first edit.
      check(page, { refuse, label }) {
        const editor = page.root.querySelector('input[aria-label^="Edit Ollama"]');
        assert.equal(editor?.value, refuse ? 'Ollama' : 'Ollama proxy', `${label}: the editor's text`);
        return [refuse ? ['Zuvo', 'Ollama', 'Kubernetes'] : ['Zuvo', 'Ollama proxy', 'Kubernetes'], refuse ? REFUSED : null];
      },
    },
    {
      name: 'an edit saved and ended with Esc, then a delete of the same word',
      words: ['Zuvo', 'Ollama', 'Kubernetes'],
      first: editOllamaAndEsc,
      async next(page) {
        await page.click(page.root.querySelector('button[aria-label^="Delete Ollama"]'));
      },
      check(page, { refuse, early }) {
        return [['Zuvo', 'Kubernetes'], refuse && !early ? REFUSED : null];
      },
    },
    {
      name: 'a delete, then an edit of the same word',
      async first(page) {
        await page.click(page.byLabel('Delete Ollama'));
      },
      async next(page) {
        if (!page.byLabel('Edit Ollama')) return;
        const editor = await editAgain(page);
        await page.type(editor, 'Ollama server');
        await page.key('keydown', { key: 'Enter' }, editor);
      },
      check(page, { refuse, early }) {
        if (refuse) return [['Zuvo', 'Ollama server'], early ? null : REFUSED];
        return [['Zuvo'], early ? null : 'Ollama was deleted before this edit was saved.'];
      },
    },
    {
      name: 'a delete, then another',
      async first(page) {
        await page.click(page.byLabel('Delete Zuvo'));
      },
      async next(page) {
        await page.click(page.byLabel('Delete Ollama'));
      },
      // The second click is the user's next step: it clears an error already shown, not one that
      // comes after it.
      check(page, { refuse, early }) {
        return [refuse ? ['Zuvo'] : [], refuse && !early ? REFUSED : null];
      },
    },
  ];
  for (const path of paths) {
    for (const refuse of [false, true]) {
      for (const early of [true, false]) {
        const label = `${path.name}, ${refuse ? 'refused' : 'taken'} ${early ? 'before' : 'after'} the next step`;
        const out = [];
        const answer = (next, shape = (list) => list) =>
          new Promise((resolve, reject) => {
            out.push({ take: () => resolve(shape((state.words = normalise(next())))), refuse: () => reject(REFUSED) });
          });
        const file = path.file ?? ['new0', 'new1', 'new2'];
        const { page, state, errors, words } = await wordList(
          {
            set_vocabulary: ({ words: list }) => answer(() => list),
            'plugin:dialog|open': '/home/me/words.txt',
            vocabulary_import: () => answer(() => [...state.words, ...file], (list) => imported(list, file)),
          },
          path.words,
        );
        const answerFirst = async () => {
          await page.host.fake.until(() => out.length > 0);
          const answer = out.shift();
          if (refuse) answer.refuse();
          else answer.take();
          await settle();
        };
        await path.first(page);
        if (early) await answerFirst();
        await path.next(page);
        if (!early) await answerFirst();
        // Whatever the next step sent is taken. `list` is what is stored; the words shown are its
        // words without an open editor.
        while (out.length > 0) {
          out.shift().take();
          await settle();
        }
        const [list, error] = path.check(page, { refuse, early, label });
        assert.deepEqual(words(), list.filter((w) => !page.root.querySelector(`input[aria-label="Edit ${w}"]`)), `${label}: the list`);
        assert.deepEqual(state.words, list, `${label}: stored`);
        assert.equal(errors.at(-1) ?? null, error, `${label}: the error line`);
        await page.unmount();
      }
    }
  }
});
