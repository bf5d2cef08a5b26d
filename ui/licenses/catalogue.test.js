import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildCatalogue, modelEntries, owningPackages, spdxOfCopyright } from './catalogue.mjs';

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

test('a Debian copyright file gives the licence of its Files: * paragraph', () => {
  const dep5 = (license) =>
    `Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\nFiles: debian/*\nLicense: GPL-2+\n\nFiles: *\nCopyright: someone\nLicense: ${license}\n`;
  const cases = [
    [dep5('LGPL-2.1+'), 'LGPL-2.1-or-later'],
    [dep5('Expat'), 'MIT'],
    [dep5('BSD-3-clause or GPL-2'), 'BSD-3-Clause OR GPL-2.0-only'],
    [dep5('Odd Licence'), 'LicenseRef-Odd-Licence'],
    ['This package was debianized by someone.\nLicense: GPL\n', 'NOASSERTION'],
  ];
  for (const [text, spdx] of cases) assert.equal(spdxOfCopyright(text), spdx);
});
