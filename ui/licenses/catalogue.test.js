import { test } from 'node:test';
import { once } from 'node:events';
import { Worker } from 'node:worker_threads';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildCatalogue, modelEntries, owningPackages, SEVERAL, spdxOfCopyright, spdxOfLicence } from './catalogue.mjs';

const rootDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binaryDir = process.env.ZUVO_TEST_BINARY_DIR || path.join(rootDir, 'build/test');
const linkedFile = path.join(binaryDir, 'ui/linked_libraries.txt');

test('the catalogue holds every model, linked library and bundled package, with resolvable texts', { skip: !fs.existsSync(linkedFile) && 'configure the build first' }, () => {
  const linked = fs.readFileSync(linkedFile, 'utf8').split('\n').filter((l) => l);
  const bundled = ['node_modules/preact/dist/preact.module.js', 'ui/main.js'];
  const { entries, texts } = buildCatalogue({ rootDir, version: '0.1.1', bundledInputs: bundled, linkedLibraries: linked });

  const ids = entries.map((e) => e.id);
  assert.equal(new Set(ids).size, ids.length, 'ids are unique');
  for (const e of entries) {
    for (const id of e.text_ids) assert.ok(Object.hasOwn(texts, id), `${e.id}: text ${id}`);
    assert.ok(['app', 'runtime', 'model', 'library'].includes(e.kind));
    assert.equal(typeof e.license_spdx, 'string');
  }
  const contents = Object.values(texts);
  assert.equal(new Set(contents).size, contents.length, 'each text is kept once');

  const models = JSON.parse(fs.readFileSync(path.join(rootDir, 'src/models/models.json'), 'utf8')).models;
  assert.equal(models.length, 12);
  for (const m of models) assert.ok(ids.includes(`model:${m.id}`), m.id);

  const debian = linked.filter((l) => !l.includes('/node_modules/')).map((l) => fs.realpathSync(l));
  const owners = owningPackages(debian);
  for (const file of debian) {
    assert.ok(owners.has(file), `${file} has a package`);
    const e = entries.find((x) => x.id === `deb:${owners.get(file)}`);
    assert.ok(e, `${file}: ${owners.get(file)} is listed`);
    assert.equal(e.text_ids.length, 1, `${e.id} carries its copyright file`);
  }
  for (const name of ['kaldi-native-fbank', 'kaldifst', 'kaldi-decoder', 'OpenFst', 'simple-sentencepiece', 'ONNX', 'Protocol Buffers', 'Abseil', 'RE2', 'JSON for Modern C++']) {
    assert.ok(entries.some((e) => e.kind === 'library' && e.name === name), name);
  }
  // What ships carries its notice: every listed component but the app itself and the downloaded server.
  for (const e of entries.filter((x) => (x.kind === 'runtime' || x.kind === 'library') && !x.license_url)) {
    assert.ok(e.text_ids.length > 0, `${e.id} carries its licence text`);
  }
  assert.ok(entries.some((e) => e.id === 'npm:preact' && e.ecosystem === 'npm' && e.text_ids.length === 1));
  const pin = /ollama\/releases\/download\/v([0-9.]+)\//.exec(fs.readFileSync(path.join(rootDir, 'src/ollama/CMakeLists.txt'), 'utf8'));
  assert.ok(pin, 'the model server archive is pinned');
  const engine = entries.find((e) => e.kind === 'runtime' && e.name === 'Ollama');
  assert.equal(engine?.version, pin[1], 'the language engine setup installs, at its pinned version');
  assert.equal(entries.find((e) => e.kind === 'app').version, '0.1.1');
});

test('a model without a licence row fails the build', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-licences-'));
  fs.mkdirSync(path.join(dir, 'src/models'), { recursive: true });
  fs.copyFileSync(path.join(rootDir, 'src/models/models.json'), path.join(dir, 'src/models/models.json'));
  const table = JSON.parse(fs.readFileSync(path.join(rootDir, 'src/models/model_licenses.json'), 'utf8'));
  delete table['phi4-mini'];
  for (const row of Object.values(table)) delete row.text;
  fs.writeFileSync(path.join(dir, 'src/models/model_licenses.json'), JSON.stringify(table));
  assert.throws(() => modelEntries(dir, () => []), /model llm-phi4-mini: no licence row for "phi4-mini"/);
  fs.rmSync(dir, { recursive: true, force: true });
});

const dep5 = (...paragraphs) =>
  ['Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/', ...paragraphs].join('\n\n') + '\n';

test('a Debian copyright file gives the licences of the paragraphs that cover the library\'s own sources, in SPDX words', () => {
  const cases = [
    [dep5('Files: debian/*\nLicense: GPL-2+', 'Files: *\nCopyright: someone\nLicense: LGPL-2.1+'), [], 'LGPL-2.1-or-later'],
    [dep5('Files: *\nLicense: BSD-3-clause or GPL-2'), ['libfoo.so.1'], 'BSD-3-Clause OR GPL-2.0-only'],
    [dep5('Files: *\nLicense: Odd Licence'), [], 'LicenseRef-Odd-Licence'],
    [dep5('Files: *\nLicense: Odd-1.0+'), [], 'LicenseRef-Odd-1.0-or-later'],
    // The last paragraph that covers a file holds; a folder named after the library is its source, its
    // bindings for another language are not.
    [dep5('Files: *\nLicense: GPL-2+', 'Files: libfoo/*\n src/other/*\nLicense: LGPL-2.1+', 'Files: libfoo/python/*\nLicense: LGPL-3+'), ['libfoo.so.1.2.0'], 'LGPL-2.1-or-later'],
    // Neither are the library's tests, even listed first.
    [dep5('Files: *\nLicense: GPL-2+', 'Files: tests/libfoo/*\nLicense: GPL-3+', 'Files: src/libfoo/*\nLicense: LGPL-2.1+'), ['libfoo.so.1'], 'LGPL-2.1-or-later'],
    // A library without a folder of its own is the whole tree: the one licence that the paragraphs of
    // its sources agree on (those of the tests, examples, other systems' ports, Debian's packaging and
    // files that are not compiled left out), else SEVERAL, since the file does not say which of them
    // hold for the library. A program named like it without "lib" is not its folder.
    [dep5('Files: *\nLicense: GPL-2+ or LGPL-2.1+', 'Files: src/foo/*\nLicense: GPL-2+'), ['libfoo.so.8'], SEVERAL],
    [
      dep5(
        'Files: *\nLicense: MIT',
        'Files: src/a.c src/b/*\nLicense: Expat',
        'Files: src/tests/e.c src/f_test.c examples/* src/win32/g.c src/h_windows.c\nLicense: GPL-3+',
        'Files: src/README src/g.py\nLicense: Apache-2.0',
        'Files: debian/*\nLicense: GPL-2+',
      ),
      ['libfoo.so.1'],
      'MIT',
    ],
    [dep5('Files: gst/a.c tests/check/a.c\nLicense: LGPL-2+', 'Files: gst/parse/grammar.tab.h\nLicense: GPL-3+', 'Files: ltmain.sh common/x.pl\nLicense: GPL-2+'), ['libgstreamer-1.0.so.0'], SEVERAL],
    [dep5('Files: gst/a.c tests/check/a.c\nLicense: LGPL-2+', 'Files: gst/parse/grammar.tab.h\nLicense: LGPL-2+', 'Files: ltmain.sh common/x.pl\nLicense: GPL-2+'), ['libgstreamer-1.0.so.0'], 'LGPL-2.0-or-later'],
    // With a folder of its own, every licence of the paragraphs of its sources there, each once ("A or
    // B" is "B or A"), none of its tests', other systems' ports' or files that are not compiled, nor of
    // sources elsewhere; "License: none" (generated tables) adds none.
    [
      dep5(
        'Files: *\nLicense: BSD-2-clause',
        'Files: libfoo/a.cpp libfoo/sub/b.h\nLicense: LGPL-2+',
        'Files: libfoo/c.cpp\nLicense: LGPL-2.1+ or MPL-1.1',
        'Files: libfoo/d.cpp\nLicense: MPL-1.1 or LGPL-2.1+',
        'Files: libfoo/tests/e.cpp libfoo/f_test.cpp libfoo/win32/* libfoo/g_windows.c\nLicense: GPL-3+',
        'Files: libfoo/README libfoo/g.py\nLicense: Apache-2.0',
        'Files: libfoo/tables/*.h\nLicense: none\n No copyright to license.',
        'Files: src/bar.c\nLicense: ISC',
      ),
      ['libfoo.so.1'],
      'BSD-2-Clause AND LGPL-2.0-or-later AND (LGPL-2.1-or-later OR MPL-1.1)',
    ],
    [dep5('Files: *\nLicense: GPL-2+', 'Files: gio/a.c gio/b/*\nLicense: MIT', 'Files: gio/*\nLicense: LGPL-2.1+', 'Files: gio/c.c\nLicense: LGPL-2.1+ and Zlib'), ['libgio-2.0.so.0'], 'LGPL-2.1-or-later AND Zlib'],
    [dep5('Files: *\nLicense: GPL-2+', 'Files: gio/*\nLicense: LGPL-2.1+', 'Files: glib/*\nLicense: LGPL-2.1+'), ['libgio-2.0.so.0', 'libglib-2.0.so.0'], 'LGPL-2.1-or-later'],
    [dep5('Files: *\nLicense: GPL-2+', 'Files: liba/*\nLicense: MIT or ISC', 'Files: libb/*\nLicense: Zlib'), ['liba.so.1', 'libb.so.1'], '(MIT OR ISC) AND Zlib'],
    // A folder named by a pattern of its files; a pattern that sets the library's folder or top file
    // apart from the top folder ("lib*", "foo.*"); a library named with its version beside its folder.
    [dep5('Files: *\nLicense: GPL-2+', 'Files: include/*.h libfoo/*.c\nLicense: LGPL-2+'), ['libfoo.so.1'], 'LGPL-2.0-or-later'],
    // A folder of the library's headers and one of its sources, both named after it: both hold; a
    // folder of its headers alone says nothing of where its sources lie.
    [dep5('Files: *\nLicense: GPL-2+', 'Files: lib/include/libfoo/*\nLicense: MIT', 'Files: lib/libfoo/*\nLicense: LGPL-2.1'), ['libfoo.so.1'], 'MIT AND LGPL-2.1-only'],
    [dep5('Files: *\nLicense: GPL-2+', 'Files: include/libfoo/*\nLicense: MIT'), ['libfoo.so.1'], SEVERAL],
    [dep5('Files: *\nLicense: GPL-3+', 'Files: backends/* lib*\nLicense: LGPL-3+ or GPL-2+'), ['libfoo-0.188.so'], 'LGPL-3.0-or-later OR GPL-2.0-or-later'],
    [dep5('Files: *\nLicense: GPL-2+', 'Files: foo.*\nLicense: LGPL-2+'), ['libfoo.so.1'], 'LGPL-2.0-or-later'],
    [dep5('Files: *\nLicense: GPL-3', 'Files: libfoo-gtk/*\nLicense: LGPL-2.1 or LGPL-3'), ['libfoo-gtk3.so.4'], 'LGPL-2.1-only OR LGPL-3.0-only'],
    // Files of the top folder match "*.c", as the copyright format reads it.
    [dep5('Files: *\nLicense: GPL-3+', 'Files: *.c *.h\nLicense: LGPL-3+ or GPL-2+'), ['libidn2.so.0'], 'LGPL-3.0-or-later OR GPL-2.0-or-later'],
    ['This package was debianized by someone.\nLicense: GPL\n', [], null],
    [dep5('Files: *\nCopyright: someone\nLicense:\n The licence in words.'), [], null],
  ];
  // Every row's answer at once, so that a failure shows all the rows that differ.
  assert.deepEqual(
    cases.map(([text, libraries]) => spdxOfCopyright(text, libraries)),
    cases.map(([, , spdx]) => spdx),
  );
});

// Run where a match that never ends can be stopped.
async function inWorker(text, libraries, ms) {
  const worker = new Worker(
    `const { parentPort, workerData: d } = require('node:worker_threads');
     import(d.module).then((m) => parentPort.postMessage(m.spdxOfCopyright(d.text, d.libraries)));`,
    { eval: true, workerData: { module: new URL('./catalogue.mjs', import.meta.url).href, text, libraries } },
  );
  let timer;
  try {
    return await Promise.race([
      once(worker, 'message').then(([spdx]) => spdx),
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms))),
    ]);
  } finally {
    clearTimeout(timer);
    await worker.terminate();
  }
}

test('a Files pattern of many "*" is matched without backtracking', async () => {
  const name = 'a'.repeat(40);
  const text = dep5('Files: *\nLicense: GPL-2+', `Files: lib${name}/*\nLicense: LGPL-2.1+`, `Files: ${'*a'.repeat(18)}b\nLicense: MIT`);
  assert.equal(await inWorker(text, [`lib${name}.so.1`], 5000), 'LGPL-2.1-or-later');
});

test('Debian licence fields as SPDX expressions', () => {
  const cases = [
    ['GPL-2+ or AFL-2.1, and Expat and Tcl-BSDish', '(GPL-2.0-or-later OR AFL-2.1) AND MIT AND LicenseRef-Tcl-BSDish'],
    ['GPL-2+ or LGPL-2.1+ or MPL-1.1+', 'GPL-2.0-or-later OR LGPL-2.1-or-later OR MPL-1.1+'],
    ['LPGL-2.1+', 'LGPL-2.1-or-later'],
    ['GPLv3+', 'GPL-3.0-or-later'],
    ['LGPL-3.0+', 'LGPL-3.0-or-later'],
    ['LGPL-2.1', 'LGPL-2.1-only'],
    ['GPL', 'LicenseRef-GPL'],
    ['MIT and BSD-3-clause or Apache-2.0', 'MIT AND BSD-3-Clause OR Apache-2.0'],
    ['GPL-2+ with Autoconf exception', 'GPL-2.0-or-later WITH Autoconf-exception-generic'],
    ['GPL-2+ with Font exception', 'GPL-2.0-or-later WITH Font-exception-2.0'],
    ['GPL-2+ with Odd exception', 'LicenseRef-GPL-2-or-later-with-Odd-exception'],
    ['FTL or GPL-2+', 'FTL OR GPL-2.0-or-later'],
    ['OpenLDAP-2.8', 'OLDAP-2.8'],
    ['libpng', 'Libpng'],
    ['CC0-1.0', 'CC0-1.0'],
    ['BSD-3-clause-google', 'LicenseRef-BSD-3-clause-google'],
    ['GPL-2.0-or-later or LGPL-2.1-only', 'GPL-2.0-or-later OR LGPL-2.1-only'],
    ['BSD (3 clause)', 'LicenseRef-BSD-3-clause'],
  ];
  for (const [field, spdx] of cases) assert.equal(spdxOfLicence(field), spdx, field);
});

// The copyright files of this machine's packages that read otherwise before: the library's own
// paragraph, Debian's spellings, the grouping of "and" and "or", the licences of sources listed file by
// file in the library's folder, and trees whose sources the file gives under several licences without
// saying which hold for the library (WebKitGTK's, GStreamer's, or systemd's, where the GPL-2+ of the
// udev programs is not libudev's).
test('the installed copyright files of a few libraries give the licences that apply', { skip: !fs.existsSync('/usr/share/doc/libblkid1/copyright') && 'not a Debian machine' }, () => {
  const cases = [
    ['libblkid1', ['libblkid.so.1.1.0'], 'LGPL-2.1-or-later'],
    ['libmount1', ['libmount.so.1.1.0'], 'LGPL-2.1-or-later'],
    ['libidn2-0', ['libidn2.so.0.3.8'], SEVERAL],
    ['libasound2', ['libasound.so.2.0.0'], 'LGPL-2.1-or-later'],
    ['libhyphen0', ['libhyphen.so.0.3.0'], 'GPL-2.0-or-later OR LGPL-2.1-or-later OR MPL-1.1+'],
    ['libdbus-1-3', ['libdbus-1.so.3.32.4'], '(GPL-2.0-or-later OR AFL-2.1) AND MIT AND LicenseRef-Tcl-BSDish'],
    ['libacl1', ['libacl.so.1.1.2301'], 'LGPL-2.0-or-later'],
    ['libdw1', ['libdw-0.188.so', 'libdw.so.1'], 'LGPL-3.0-or-later OR GPL-2.0-or-later'],
    ['libelf1', ['libelf-0.188.so', 'libelf.so.1'], '(LGPL-3.0-or-later OR GPL-2.0-or-later) AND LGPL-2.1-or-later'],
    ['libkeyutils1', ['libkeyutils.so.1.10'], 'LGPL-2.0-or-later'],
    ['libdbusmenu-gtk3-4', ['libdbusmenu-gtk3.so.4.0.12'], 'LGPL-2.1-only OR LGPL-3.0-only'],
    ['libc6', ['libc.so.6'], null],
    ['libstdc++6', ['libstdc++.so.6.0.30'], null],
    ['libx11-6', ['libX11.so.6.4.0'], null],
    ['libgnutls30', ['libgnutls.so.30.34.3'], null],
    ['libgstreamer1.0-0', ['libgstreamer-1.0.so.0.2200.0'], SEVERAL],
    ['libgstreamer-plugins-base1.0-0', ['libgstaudio-1.0.so.0.2200.0', 'libgstvideo-1.0.so.0.2200.0'], SEVERAL],
    ['libwebkit2gtk-4.1-0', ['libwebkit2gtk-4.1.so.0.19.9'], SEVERAL],
    ['libjavascriptcoregtk-4.1-0', ['libjavascriptcoregtk-4.1.so.0.9.11'], SEVERAL],
    ['libudev1', ['libudev.so.1.7.5'], SEVERAL],
    ['libnettle8', ['libnettle.so.8.6'], SEVERAL],
    ['libzstd1', ['libzstd.so.1.5.4'], SEVERAL],
    ['libcom-err2', ['libcom_err.so.2.1'], SEVERAL],
    ['libopenjp2-7', ['libopenjp2.so.2.5.0'], SEVERAL],
    // Every paragraph of the tree says GPL-3, without one for the whole tree.
    ['libayatana-indicator3-7', ['libayatana-indicator3.so.7.0.0'], 'GPL-3.0-only'],
    // Sources listed file by file in the library's own folders, without gdk/win32's.
    ['libgtk-3-0', ['libgdk-3.so.0.2406.32', 'libgtk-3.so.0.2406.32'], 'LGPL-2.0-or-later AND LGPL-2.1-or-later AND MIT AND SWL AND (LGPL-2.0-or-later OR SWL)'],
    ['libsystemd0', ['libsystemd.so.0.35.0'], 'LGPL-2.1-or-later AND LicenseRef-public-domain'],
    ['liblzma5', ['liblzma.so.5.4.1'], 'LicenseRef-PD'],
  ];
  const installed = cases.filter(([pkg]) => fs.existsSync(`/usr/share/doc/${pkg}/copyright`));
  assert.deepEqual(
    installed.map(([pkg, libraries]) => [pkg, spdxOfCopyright(fs.readFileSync(`/usr/share/doc/${pkg}/copyright`, 'utf8'), libraries)]),
    installed.map(([pkg, , spdx]) => [pkg, spdx]),
  );
});
