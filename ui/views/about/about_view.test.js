import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mount, settle } from '../../../tests/support/page_dom.js';
import { AboutPage } from './about_page.js';
import { licenceMatches } from './about_view.js';

const HOSTILE = '<img src=x onerror="globalThis.__ran=1">';

const entry = (id, kind, name, license_spdx, extra = {}) => ({
  id,
  name,
  kind,
  version: '1.0',
  license_spdx,
  source_url: `https://example.org/${id}`,
  text_ids: [],
  ...extra,
});

const CATALOGUE = {
  entries: [
    entry('zuvo', 'app', 'Zuvo', 'LicenseRef-Zuvo', { version: '0.1.1' }),
    entry('gtk', 'runtime', 'GTK', 'LGPL-2.1-or-later', { text_ids: ['t1'] }),
    entry('onnx', 'runtime', 'ONNX Runtime', 'MIT'),
    entry('whisper', 'model', 'Whisper base.en', 'MIT', { text_ids: ['t2'], attribution: HOSTILE, license_url: 'https://x/LICENSE' }),
    entry('npm:preact', 'library', 'preact', 'MIT', { text_ids: ['t2'], ecosystem: 'npm' }),
    entry('deb:libsmith', 'library', 'libsmith', 'BSD-3-Clause', { ecosystem: 'debian', version: '2.0-mit1' }),
    entry('deb:libfoo', 'library', 'libfoo', 'GPL-2.0-only', { ecosystem: 'debian', text_ids: ['t3'] }),
    entry('deb:libold', 'library', 'libold', 'NOASSERTION', { ecosystem: 'debian', text_ids: ['t4'] }),
    entry('deb:libmany', 'library', 'libmany', 'NOASSERTION', { ecosystem: 'debian', text_ids: ['t5'], several_licenses: true }),
  ],
  texts: {
    t1: 'GNU LESSER GENERAL PUBLIC LICENSE',
    t2: 'MIT License text',
    t3: HOSTILE,
    t4: 'This package was debianized by someone.',
    t5: 'Files: *\nLicense: MIT\n\nFiles: src/a.c\nLicense: GPL-2+',
  },
};

async function about({ load = async () => CATALOGUE, version = '0.1.1', onBack = () => {} } = {}) {
  const page = await mount(AboutPage, { onBack, load }, { 'plugin:app|version': version });
  const headings = () => [...page.root.querySelectorAll('.zuvo-about-group:not([hidden]) h3')].map((h) => h.textContent);
  const names = () => [...page.root.querySelectorAll('details:not([hidden]) summary')].map((s) => s.firstChild.textContent);
  const search = (text) => page.type(page.byLabel('Search licences'), text);
  const summary = (name) => [...page.root.querySelectorAll('details')].find((d) => d.querySelector('summary').firstChild.textContent === name);
  const toggle = async (name) => {
    const d = summary(name);
    d.open = !d.open;
    await page.fire(d, 'toggle');
    return summary(name);
  };
  return { page, headings, names, search, toggle, summary };
}

test('licenceMatches looks at name, expression, version and ecosystem', () => {
  const e = entry('x', 'library', 'Smith', 'Apache-2.0', { version: '3.1', ecosystem: 'npm' });
  const cases = [
    ['', true],
    ['smith', true],
    ['apache-2.0', true],
    ['3.1', true],
    ['npm', true],
    ['smith apache', true],
    ['mit', true],
    ['https', false],
    ['library', false],
    ['gpl', false],
  ];
  for (const [query, matches] of cases) assert.equal(licenceMatches(e, query), matches, query);
  assert.equal(licenceMatches({ ...e, ecosystem: undefined, name: 'Zuvo' }, 'undefined'), false);
});

test('the groups come in order with their counts; a search filters them', async () => {
  const { page, headings, names, search } = await about();
  assert.equal(page.root.querySelector('section').getAttribute('aria-label'), 'About Zuvo');
  assert.ok(page.text().includes('Version 0.1.1'));
  assert.ok(page.text().includes('Your voice and prompts never leave this device.'));
  assert.deepEqual(headings(), ['Application (1)', 'Runtimes (2)', 'Models (1)', 'Libraries (5)']);
  await search('MIT');
  assert.deepEqual(headings(), ['Runtimes (1)', 'Models (1)', 'Libraries (2)']);
  assert.deepEqual(names(), ['ONNX Runtime', 'Whisper base.en', 'preact', 'libsmith']);
  await search('  npm ');
  assert.deepEqual(names(), ['preact']);
  await search('  nothing here ');
  assert.deepEqual(headings(), []);
  assert.equal(page.root.querySelector('.zuvo-about-list > p').textContent, 'No licences match "  nothing here ".');
  await search('');
  assert.equal(names().length, 9);
  assert.equal(page.root.querySelector('.zuvo-about-list > p'), null);
});

test('entries build their details only while open', async () => {
  const { page, toggle, summary } = await about();
  assert.equal(page.root.querySelectorAll('pre').length, 0, 'no licence text while all are closed');
  assert.ok(!page.text().includes('MIT License text'));
  let d = await toggle('Whisper base.en');
  assert.ok(d.textContent.includes('Licence: https://x/LICENSE'));
  assert.ok(d.textContent.includes('Source: https://example.org/whisper'));
  assert.equal(d.querySelector('pre').textContent, 'MIT License text');
  d = await toggle('Whisper base.en');
  assert.equal(d.querySelector('.zuvo-licence-details'), null, 'closing removes the details');
  d = await toggle('Whisper base.en');
  assert.equal(d.querySelectorAll('pre').length, 1, 'opening builds them again');

  d = await toggle('ONNX Runtime');
  assert.ok(d.textContent.includes('Full licence text not bundled; see the licence identifier above.'));
  assert.equal(d.querySelector('pre'), null);
  assert.equal(summary('libsmith').querySelector('summary').textContent, 'libsmith 2.0-mit1 BSD-3-Clause');

  // A copyright file without a machine-readable licence: said in words, and the file itself shown.
  assert.equal(summary('libold').querySelector('summary').textContent, 'libold 1.0 licence in its copyright text');
  d = await toggle('libold');
  assert.ok(d.textContent.includes('Its copyright file names no licence for the library as a whole in machine-readable form; the file follows.'));
  assert.ok(!d.textContent.includes('NOASSERTION'));
  assert.equal(d.querySelector('pre').textContent, 'This package was debianized by someone.');

  // One whose sources the file gives under several licences: said so, and the file shown.
  assert.equal(summary('libmany').querySelector('summary').textContent, 'libmany 1.0 several licences, in its copyright text');
  d = await toggle('libmany');
  assert.ok(d.textContent.includes('Several licences apply to its sources, file by file, and its copyright file names none for the library as a whole; the file follows.'));
  assert.ok(!d.textContent.includes('NOASSERTION'));
  assert.equal(d.querySelector('pre').textContent, CATALOGUE.texts.t5);
});

test('texts from the catalogue are shown as text', async () => {
  globalThis.__ran = 0;
  const { page, toggle } = await about();
  const whisper = await toggle('Whisper base.en');
  assert.equal(whisper.querySelector('.zuvo-licence-details p').textContent, HOSTILE);
  const foo = await toggle('libfoo');
  assert.equal(foo.querySelector('pre').textContent, HOSTILE);
  assert.equal(page.root.querySelector('img'), null);
  assert.equal(globalThis.__ran, 0);
});

test('a failed version shows "Version unknown"; a failed catalogue stays at Loading… without a back button', async () => {
  const failing = await mount(AboutPage, { onBack() {}, load: async () => CATALOGUE }, {
    'plugin:app|version': () => {
      throw 'no version';
    },
  });
  assert.ok(failing.text().includes('Version unknown'));

  const { page } = await about({ load: () => Promise.reject(new Error('404')) });
  assert.equal(page.root.textContent, 'Loading…');
  assert.equal(page.byLabel('Back to chat'), null);
});

test('the view waits for the version, so a cached catalogue never shows it as unknown', async () => {
  let answer;
  const page = await mount(AboutPage, { onBack() {}, load: async () => CATALOGUE }, {
    'plugin:app|version': () => new Promise((r) => (answer = r)),
  });
  assert.equal(page.root.textContent, 'Loading…');
  answer('0.1.1');
  await settle();
  assert.ok(page.text().includes('Version 0.1.1'));
});

test('a catalogue that arrives after the view closed is dropped; the back button goes back', async () => {
  let arrive;
  const { page } = await about({ load: () => new Promise((r) => (arrive = r)) });
  await page.unmount();
  arrive(CATALOGUE);
  await settle();
  assert.equal(page.root.textContent, '');

  const back = [];
  const open = await about({ onBack: () => back.push(1) });
  await open.page.click(open.page.byLabel('Back to chat'));
  assert.equal(back.length, 1);
});
