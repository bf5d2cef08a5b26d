// Writes the package's machine-readable copyright file from the licence catalogue that the page build
// generated: Zuvo itself, the libraries compiled into its programs (ecosystem "zuvo"), the npm packages
// compiled into the program with its pages, and the libraries bundled in the private sherpa-onnx and
// onnxruntime libraries.
// Usage: node packaging/copyright.mjs --catalogue <licenses.generated.js> --out <file>
//          --program <installed program> [--helper <installed helper program> ...]
//          --library <runtime id>=<installed library> ...
// Debian packages, models and the model server are not part of the package and are left out.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const FORMAT = 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/';

// SPDX identifiers whose full text Debian keeps in /usr/share/common-licenses, by file name there.
const COMMON_LICENSES = {
  'Apache-2.0': 'Apache-2.0',
  'Artistic-2.0': 'Artistic-2.0',
  'CC0-1.0': 'CC0-1.0',
  'GFDL-1.3-only': 'GFDL-1.3',
  'GPL-2.0-only': 'GPL-2',
  'GPL-2.0-or-later': 'GPL-2',
  'GPL-3.0-only': 'GPL-3',
  'GPL-3.0-or-later': 'GPL-3',
  'LGPL-2.1-only': 'LGPL-2.1',
  'LGPL-2.1-or-later': 'LGPL-2.1',
  'LGPL-3.0-only': 'LGPL-3',
  'LGPL-3.0-or-later': 'LGPL-3',
  'MPL-2.0': 'MPL-2.0',
};

// The short names of an SPDX expression, in order and once each.
export function licenceNames(spdx) {
  const names = spdx
    .replace(/[()]/g, ' ')
    .split(/\s+(?:AND|OR)\s+/i)
    .map((n) => n.trim().replace(/\s+WITH\s+/i, ' with '))
    .filter(Boolean);
  return [...new Set(names)];
}

// The expression as the copyright format writes it: lower-case operators.
function dep5Expression(spdx) {
  return spdx.replace(/\s+AND\s+/g, ' and ').replace(/\s+OR\s+/g, ' or ').replace(/\s+WITH\s+/g, ' with ');
}

// The copyright notices in a component's own licence texts ("Copyright (c) 2015-present Jason Miller").
function notices(entry, texts) {
  const found = [];
  for (const id of entry.text_ids) {
    for (const line of texts[id].split('\n')) {
      const notice = line.trim();
      if (/^(copyright|©)\s*(\(c\)\s*|©\s*)?\d{4}/i.test(notice) && !found.includes(notice)) found.push(notice);
    }
  }
  return found.length ? found : [`the authors of ${entry.name} (${entry.source_url})`];
}

// A field's text: continuation lines start with a blank, empty lines are written " .".
function fieldText(lines) {
  return lines.map((l) => (l.trim() === '' ? ' .' : ` ${l.replace(/\t/g, '        ').trimEnd()}`)).join('\n');
}

function describe(entry) {
  return `${entry.name}${entry.version ? ` ${entry.version}` : ''} (${entry.license_spdx}, ${entry.source_url})`;
}

// The components of one installed file: its main entry and the bundled ones listed after it.
function filesParagraph(file, components, texts, comment) {
  // Every component's own expression, once each, joined: the file holds them all.
  const expressions = [...new Set(components.map((c) => dep5Expression(c.license_spdx)))];
  const license = expressions.length === 1 ? expressions[0] : expressions.map((e) => (/ or /.test(e) ? `(${e})` : e)).join(' and ');
  return [
    `Files: ${file}`,
    `Copyright: ${components.flatMap((c) => notices(c, texts)).join('\n ')}`,
    `License: ${license}`,
    `Comment: ${comment}`,
    fieldText(components.map(describe)),
  ].join('\n');
}

// One stand-alone paragraph per short name: a pointer to Debian's copy of a common licence, else the
// texts the components carry, each after the names of the components it belongs to.
function licenceParagraph(name, components, texts, commonDir) {
  const common = COMMON_LICENSES[name];
  if (common && fs.existsSync(path.join(commonDir, common))) {
    return `License: ${name}\n On Debian systems, the full text of this licence is in\n ${path.join(commonDir, common)}.`;
  }
  const lines = [];
  const byText = new Map();
  const without = [];
  for (const c of components) {
    const own = licenceNames(c.license_spdx).length === 1 ? c.text_ids : [];
    if (own.length === 0) without.push(c);
    // Copies of one library in several files share their text: named once.
    for (const id of own) byText.set(id, [...new Set([...(byText.get(id) || []), c.name])]);
  }
  for (const [id, owners] of byText) {
    if (lines.length) lines.push('');
    lines.push(`${owners.join(', ')}:`, '', ...texts[id].replace(/\s+$/, '').split('\n'));
  }
  if (without.length) {
    if (lines.length) lines.push('');
    lines.push('This build carries no text of this licence for:');
    lines.push(...new Set(without.map((c) => `${c.name}, see ${c.license_url || c.source_url}`)));
  }
  return `License: ${name}\n${fieldText(lines)}`;
}

/**
 * @param {{entries: object[], texts: Record<string, string>}} catalogue
 * @param {{program: string, helpers?: string[], libraries: Record<string, string>, commonDir?: string}} layout
 *   program: the installed program (it holds the pages); helpers: the other programs built from Zuvo's
 *   sources; libraries: runtime id -> installed library.
 */
export function copyrightText(catalogue, { program, helpers = [], libraries, commonDir = '/usr/share/common-licenses' }) {
  const { entries, texts } = catalogue;
  const app = entries.find((e) => e.kind === 'app');
  if (!app) throw new Error('the licence catalogue has no application entry');
  const compiled = entries.filter((e) => e.kind === 'library' && e.ecosystem === app.id);
  const inPages = entries.filter((e) => e.kind === 'library' && e.ecosystem === 'npm');
  const files = [];
  for (const [id, file] of Object.entries(libraries)) {
    const main = entries.find((e) => e.kind === 'runtime' && e.id === id);
    if (!main) throw new Error(`the licence catalogue has no runtime "${id}" for ${file}`);
    files.push({ file, components: [main, ...entries.filter((e) => e.kind === 'library' && e.ecosystem === id)] });
  }
  // A bundled library of a runtime that is not installed here would be left out without a word.
  const known = new Set([app.id, 'npm', 'debian', ...Object.keys(libraries)]);
  const stray = entries.filter((e) => e.kind === 'library' && !known.has(e.ecosystem || ''));
  if (stray.length) throw new Error(`no installed file holds ${stray.map((e) => `${e.id} (${e.ecosystem || 'no ecosystem'})`).join(', ')}`);

  const paragraphs = [
    [
      `Format: ${FORMAT}`,
      `Upstream-Name: ${app.name}`,
      `Source: ${app.source_url}`,
      'Comment: Generated from the licence catalogue of the about view. The libraries that',
      ' Zuvo uses from Debian keep their own copyright files in /usr/share/doc; the',
      ' speech models, language models and model server that setup downloads are not',
      ' part of this package.',
    ].join('\n'),
    [`Files: *`, `Copyright: ${notices(app, texts).join('\n ')}`, `License: ${dep5Expression(app.license_spdx)}`].join('\n'),
    filesParagraph(program, [app, ...compiled, ...inPages], texts, 'The program, what it compiles in, its pages and what they bundle:'),
    ...helpers.map((h) => filesParagraph(h, [app, ...compiled], texts, 'A helper program and what it compiles in:')),
    ...files.map((f) => filesParagraph(f.file, f.components, texts, 'The library and what it bundles:')),
  ];
  const all = [app, ...compiled, ...inPages, ...files.flatMap((f) => f.components)];
  const names = [...new Set(all.flatMap((c) => licenceNames(c.license_spdx)))];
  for (const name of names) {
    const owners = [...new Set(all.filter((c) => licenceNames(c.license_spdx).includes(name)))];
    paragraphs.push(licenceParagraph(name, owners, texts, commonDir));
  }
  return paragraphs.join('\n\n') + '\n';
}

function arg(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[i + 1];
}

if (import.meta.url === pathToFileURL(process.argv[1] || '').href) {
  const libraries = {};
  const helpers = process.argv.flatMap((a, i) => (a === '--helper' && process.argv[i + 1] ? [process.argv[i + 1]] : []));
  process.argv.forEach((a, i) => {
    if (a !== '--library') return;
    const [id, file] = (process.argv[i + 1] || '').split('=');
    if (!id || !file) throw new Error('--library wants <runtime id>=<installed file>');
    libraries[id] = file;
  });
  const catalogue = (await import(pathToFileURL(path.resolve(arg('--catalogue'))).href)).default;
  const text = copyrightText(catalogue, { program: arg('--program'), helpers, libraries });
  fs.mkdirSync(path.dirname(path.resolve(arg('--out'))), { recursive: true });
  fs.writeFileSync(arg('--out'), text);
}
