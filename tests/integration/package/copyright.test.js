// The package's copyright file as packaging/copyright.mjs writes it from a licence catalogue.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { copyrightText } from '../../../packaging/copyright.mjs';

const MIT = 'MIT License\n\nCopyright (c) 2015-present Jason Miller\n\nPermission is hereby granted\tfree of charge.\n';

function entry(id, kind, name, spdx, extra = {}) {
  return { id, name, kind, version: '1.0', license_spdx: spdx, source_url: `https://example.org/${name}`, text_ids: [], ...extra };
}

const catalogue = {
  entries: [
    entry('zuvo', 'app', 'Zuvo', 'LicenseRef-Zuvo', { version: '0.1.1' }),
    entry('webkitgtk', 'runtime', 'WebKitGTK', 'LGPL-2.1-or-later AND BSD-2-Clause', { text_ids: ['t1'] }),
    entry('speech', 'runtime', 'speech', 'Apache-2.0', { text_ids: ['t1'] }),
    entry('model:tiny', 'model', 'Tiny model', 'CC-BY-4.0'),
    entry('deb:libfoo1', 'library', 'libfoo1', 'GPL-2.0-or-later', { ecosystem: 'debian' }),
    entry('bundled:json', 'library', 'json', 'MIT', { ecosystem: 'speech' }),
    entry('bundled:fst', 'library', 'fst', 'Apache-2.0 OR MIT', { ecosystem: 'speech' }),
    entry('npm:preact', 'library', 'preact', 'MIT', { ecosystem: 'npm', text_ids: ['t2'] }),
    entry('compiled:json', 'library', 'json', 'MIT', { ecosystem: 'zuvo', version: '3.11', text_ids: ['t3'] }),
    entry('bundled:speech:json', 'library', 'json', 'MIT', { ecosystem: 'speech', version: 'in speech 1.0', text_ids: ['t3'] }),
  ],
  texts: { t1: 'Apache License\nVersion 2.0\n  Copyright [yyyy] [name of copyright owner]\n', t2: MIT, t3: 'MIT License\n\nCopyright (c) 2013-2025 Niels Lohmann\n' },
};

// Debian's folder of common licences, with the one this catalogue uses.
const commonDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-common-'));
fs.writeFileSync(path.join(commonDir, 'Apache-2.0'), 'the text');
after(() => fs.rmSync(commonDir, { recursive: true, force: true }));

const layout = { program: 'usr/bin/zuvo', helpers: ['usr/lib/zuvo/helper'], libraries: { speech: 'usr/lib/zuvo/libspeech.so' }, commonDir };

// The paragraphs as {field: value} maps, continuation lines joined by newlines.
function paragraphs(text) {
  return text.trimEnd().split('\n\n').map((p) => {
    const fields = {};
    let last = null;
    for (const line of p.split('\n')) {
      if (line.startsWith(' ')) fields[last] += '\n' + line.slice(1);
      else {
        const [key, ...rest] = line.split(': ');
        last = key;
        fields[key] = rest.join(': ');
      }
    }
    return fields;
  });
}

test('each installed file names what it bundles, and every licence used has its paragraph', () => {
  const text = copyrightText(catalogue, layout);
  const [header, all, program, helper, library, ...licences] = paragraphs(text);
  assert.equal(header.Format, 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/');
  assert.equal(all.Files, '*');
  assert.equal(all.License, 'LicenseRef-Zuvo');

  assert.equal(program.Files, 'usr/bin/zuvo');
  assert.equal(program.License, 'LicenseRef-Zuvo and MIT');
  assert.match(program.Copyright, /Copyright \(c\) 2015-present Jason Miller/);
  assert.match(program.Comment, /preact 1\.0 \(MIT, https:\/\/example\.org\/preact\)/);
  // What the programs compile in is named in each of them; the pages only in the program that holds them.
  assert.match(program.Comment, /\njson 3\.11 \(MIT, https:\/\/example\.org\/json\)/);
  assert.match(program.Copyright, /Copyright \(c\) 2013-2025 Niels Lohmann/);
  assert.equal(helper.Files, 'usr/lib/zuvo/helper');
  assert.equal(helper.License, 'LicenseRef-Zuvo and MIT');
  assert.deepEqual(helper.Comment.split('\n').slice(1), ['Zuvo 0.1.1 (LicenseRef-Zuvo, https://example.org/Zuvo)', 'json 3.11 (MIT, https://example.org/json)']);

  assert.equal(library.Files, 'usr/lib/zuvo/libspeech.so');
  assert.equal(library.License, 'Apache-2.0 and MIT and (Apache-2.0 or MIT)');
  assert.deepEqual(library.Comment.split('\n').slice(1), [
    'speech 1.0 (Apache-2.0, https://example.org/speech)',
    'json 1.0 (MIT, https://example.org/json)',
    'fst 1.0 (Apache-2.0 OR MIT, https://example.org/fst)',
    'json in speech 1.0 (MIT, https://example.org/json)',
  ]);
  // A licence's template line is no copyright notice; without one the authors are named.
  assert.doesNotMatch(library.Copyright, /yyyy/);
  assert.match(library.Copyright, /the authors of speech \(https:\/\/example\.org\/speech\)/);

  const byName = Object.fromEntries(licences.map((l) => [l.License.split('\n')[0], l.License]));
  assert.deepEqual(Object.keys(byName), ['LicenseRef-Zuvo', 'MIT', 'Apache-2.0']);
  // Debian's copy of a common licence is pointed to, not repeated.
  assert.match(byName['Apache-2.0'], /the full text of this licence is in\n.*common-.*\/Apache-2\.0\./);
  assert.match(byName.MIT, /^MIT\njson:\n\.\nMIT License\n\.\nCopyright \(c\) 2013-2025 Niels Lohmann\n\.\npreact:\n\.\nMIT License\n\.\nCopyright \(c\) 2015-present Jason Miller/);
  assert.match(byName.MIT, /Permission is hereby granted {8}free of charge\./, 'no tab in a licence text');
  assert.match(byName.MIT, /no text of this licence for:\njson, see https:\/\/example\.org\/json\nfst, see/);

  // What the package does not hold is not named: Debian's libraries, models, other runtimes.
  for (const absent of ['libfoo1', 'Tiny model', 'WebKitGTK']) assert.ok(!text.includes(absent), absent);
});

test('a bundled library that no installed file holds stops the build', () => {
  const stray = { ...catalogue, entries: [...catalogue.entries, entry('bundled:x', 'library', 'x', 'MIT', { ecosystem: 'other' })] };
  assert.throws(() => copyrightText(stray, layout), /no installed file holds bundled:x \(other\)/);
  assert.throws(() => copyrightText(catalogue, { ...layout, libraries: { gone: 'usr/lib/zuvo/libgone.so' } }),
    /no runtime "gone" for usr\/lib\/zuvo\/libgone\.so/);
});
