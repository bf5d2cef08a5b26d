// Generates the licence catalogue of the about view from what goes into the build: the application,
// the runtimes, the models of the model catalogue, the native libraries the executable links (by their
// Debian packages), the libraries sherpa-onnx and onnxruntime carry (a listed library's ecosystem), the
// header libraries compiled into Zuvo's own programs (ecosystem "zuvo") and the npm packages in the pages.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const KINDS = ['app', 'runtime', 'model', 'library'];

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

// Texts are kept once by content; entries refer to them by id.
function textStore() {
  const texts = {};
  const ids = new Map();
  const add = (content) => {
    if (!content) return [];
    if (!ids.has(content)) {
      const id = `t${ids.size + 1}`;
      ids.set(content, id);
      texts[id] = content;
    }
    return [ids.get(content)];
  };
  return { texts, add };
}

function entryOf(kind, c, textIds) {
  const entry = {
    id: c.id,
    name: c.name,
    kind,
    version: c.version || '',
    license_spdx: c.license_spdx,
    source_url: c.source_url || '',
    text_ids: textIds,
  };
  if (c.license_url) entry.license_url = c.license_url;
  if (c.attribution) entry.attribution = c.attribution;
  if (c.ecosystem) entry.ecosystem = c.ecosystem;
  if (c.several_licenses) entry.several_licenses = true;
  return entry;
}

// Every model of the catalogue through the table of its licence; a model without a row fails the build.
export function modelEntries(rootDir, addText) {
  const models = JSON.parse(fs.readFileSync(path.join(rootDir, 'src/models/models.json'), 'utf8')).models;
  const table = JSON.parse(fs.readFileSync(path.join(rootDir, 'src/models/model_licenses.json'), 'utf8'));
  return models.map((m) => {
    const row = Object.hasOwn(table, m.license_id) ? table[m.license_id] : null;
    if (!row) throw new Error(`model ${m.id}: no licence row for "${m.license_id}" in src/models/model_licenses.json`);
    const text = row.text ? readText(path.resolve(rootDir, row.text)) : null;
    if (row.text && text === null) throw new Error(`model ${m.id}: licence text ${row.text} is missing`);
    const version = m.ollama_tag ? m.ollama_tag.slice(m.ollama_tag.indexOf(':') + 1) : row.version || '';
    return entryOf('model', { ...row, id: `model:${m.id}`, name: row.name || m.id, version }, text ? addText(text) : []);
  });
}

// SPDX identifiers that Debian's copyright files write the same way, matched without regard to case.
const SPDX_IDS = [
  'AFL-2.0', 'AFL-2.1', 'Apache-1.1', 'Apache-2.0', 'Artistic-1.0', 'Artistic-2.0', 'Beerware', 'Bitstream-Vera',
  'BSD-1-Clause', 'BSD-2-Clause', 'BSD-2-Clause-Patent', 'BSD-3-Clause', 'BSD-3-Clause-Clear', 'BSD-4-Clause',
  'BSD-4-Clause-UC', 'BSL-1.0', 'bzip2-1.0.6', 'CC-BY-SA-3.0', 'CC-BY-SA-4.0', 'CC0-1.0', 'curl', 'FSFAP', 'FSFUL',
  'FSFULLR', 'FTL', 'HPND', 'ICU', 'IJG', 'ISC', 'Latex2e', 'libpng-2.0', 'Libpng', 'libtiff', 'MIT', 'MIT-0',
  'MIT-CMU', 'MPL-1.0', 'MPL-1.1', 'MPL-2.0', 'NCSA', 'NTP', 'OFL-1.1', 'OLDAP-2.8', 'OpenSSL', 'PSF-2.0', 'RSA-MD',
  'SGI-B-2.0', 'SWL', 'TCL', 'Unicode-DFS-2016', 'Unlicense', 'W3C', 'WTFPL', 'X11', 'Zlib', 'ZPL-2.1',
];
const SPDX_BY_LOWER = new Map(SPDX_IDS.map((id) => [id.toLowerCase(), id]));

// Debian's own names for licences that SPDX names otherwise, and spellings known to mean them.
const DEBIAN_ALIASES = {
  expat: 'MIT',
  'apache-2': 'Apache-2.0',
  'openldap-2.8': 'OLDAP-2.8',
  'public-domain': 'LicenseRef-public-domain',
};

// The GNU licences: family and version, "+" for "or any later version" (or SPDX's own "-or-later" and
// "-only"). "LPGL" is a known misspelling.
const GNU = /^(A?GPL|LGPL|LPGL|GFDL)(?:-|v)?(\d(?:\.\d)?)(?:\.0)?(\+|-or-later|-only)?$/i;

// Exceptions by Debian's words before "exception".
const EXCEPTIONS = {
  autoconf: 'Autoconf-exception-generic',
  bison: 'Bison-exception-2.2',
  font: 'Font-exception-2.0',
  libtool: 'Libtool-exception',
  llvm: 'LLVM-exception',
  'linux-syscall-note': 'Linux-syscall-note',
};

function licenceRef(name) {
  const idstring = name.replace(/\+(?=\s|$)/g, '-or-later').replace(/[^A-Za-z0-9.-]+/g, '-').replace(/^-+|-+$/g, '');
  return `LicenseRef-${idstring}`;
}

// One Debian short name ("LGPL-2.1+", "Expat", "GPL-2+ with Autoconf exception") as SPDX.
function spdxOfName(raw) {
  const name = raw.trim();
  const withException = /^(.+?)\s+with\s+(.+?)\s+exception$/i.exec(name);
  if (withException) {
    const exception = EXCEPTIONS[withException[2].toLowerCase()];
    const base = spdxOfName(withException[1]);
    return exception && !base.startsWith('LicenseRef-') ? `${base} WITH ${exception}` : licenceRef(name);
  }
  const gnu = GNU.exec(name);
  if (gnu) {
    const family = gnu[1].toUpperCase() === 'LPGL' ? 'LGPL' : gnu[1].toUpperCase();
    const version = gnu[2].includes('.') ? gnu[2] : `${gnu[2]}.0`;
    const later = gnu[3] === '+' || gnu[3]?.toLowerCase() === '-or-later';
    return `${family}-${version}-${later ? 'or-later' : 'only'}`;
  }
  const later = name.endsWith('+');
  const bare = (later ? name.slice(0, -1) : name).toLowerCase();
  const id = Object.hasOwn(DEBIAN_ALIASES, bare) ? DEBIAN_ALIASES[bare] : SPDX_BY_LOWER.get(bare);
  if (!id) return licenceRef(name);
  return later && !id.startsWith('LicenseRef-') ? `${id}+` : id;
}

// A copyright file's License expression as SPDX. "and" binds tighter than "or", as in SPDX; a comma
// closes a group ("GPL-2+ or AFL-2.1, and Expat" is "(GPL-2+ or AFL-2.1) and Expat").
export function spdxOfLicence(field) {
  const parts = field.trim().split(/\s*,\s*(?:(and|or)\s+)?/i);
  const groups = [];
  for (let i = 0; i < parts.length; i += 2) {
    const alternatives = parts[i].split(/\s+or\s+/i).map((alt) => alt.split(/\s+and\s+/i).map(spdxOfName).join(' AND '));
    groups.push({ text: alternatives.join(' OR '), either: alternatives.length > 1, join: (parts[i - 1] || 'and').toUpperCase() });
  }
  return groups
    .map((g, i) => {
      // Only an OR group inside an AND needs its brackets.
      const inAnd = groups.length > 1 && (i > 0 ? g.join : groups[1].join) === 'AND';
      return (g.either && inAnd ? `(${g.text})` : g.text) + (i + 1 < groups.length ? ` ${groups[i + 1].join} ` : '');
    })
    .join('');
}

// The paragraphs of a machine-readable copyright file that name files: their patterns and licence.
function filesParagraphs(text) {
  const out = [];
  for (const para of text.split(/\n[ \t]*\n/)) {
    const fields = {};
    let last = null;
    for (const line of para.split('\n')) {
      if (/^[ \t]/.test(line) && last) fields[last] += `\n${line}`;
      else {
        const m = /^([A-Za-z-]+):(.*)$/.exec(line);
        last = m ? m[1].toLowerCase() : null;
        if (m) fields[last] = m[2];
      }
    }
    if (fields.files === undefined) continue;
    const patterns = fields.files.trim().split(/\s+/).filter(Boolean);
    out.push({ patterns: patterns.map((pat) => (pat.startsWith('./') ? pat.slice(2) : pat)), licence: (fields.license || '').split('\n')[0].trim() });
  }
  return out;
}

// A Files pattern as the copyright format reads it: "*" any text, "/" included, "?" one character,
// "\\" escapes the next one (a leading "./" names the top folder and is dropped as it is read). Read
// into characters and the two wildcards, so that the tests below never backtrack.
const STAR = Symbol('*');
const ONE = Symbol('?');

const tokenCache = new Map();

function patternTokens(pattern) {
  if (tokenCache.has(pattern)) return tokenCache.get(pattern);
  const tokens = [];
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === '*') {
      if (tokens.at(-1) !== STAR) tokens.push(STAR);
    } else if (c === '?') tokens.push(ONE);
    else tokens.push(c === '\\' && i + 1 < pattern.length ? pattern[++i] : c);
  }
  tokenCache.set(pattern, tokens);
  return tokens;
}

// Whether the pattern covers `file`: a "*" takes as little as it can and gives back one character at
// a time only to the last "*" seen, which is all that "*" and "?" need (time bounded by the product of
// the lengths).
function patternMatches(pattern, file) {
  const tokens = patternTokens(pattern);
  let t = 0;
  let f = 0;
  let star = -1;
  let resume = 0;
  while (f < file.length) {
    if (t < tokens.length && (tokens[t] === ONE || tokens[t] === file[f])) {
      t++;
      f++;
    } else if (t < tokens.length && tokens[t] === STAR) {
      star = t++;
      resume = f;
    } else if (star >= 0) {
      t = star + 1;
      f = ++resume;
    } else return false;
  }
  while (tokens[t] === STAR) t++;
  return t === tokens.length;
}

// The pattern's fixed start, up to its first wildcard.
function fixedStart(pattern) {
  const tokens = patternTokens(pattern);
  const end = tokens.findIndex((k) => typeof k !== 'string');
  return tokens.slice(0, end < 0 ? tokens.length : end).join('');
}

// Whether some file the pattern covers ends with `suffix`.
function canEndWith(pattern, suffix) {
  const tokens = patternTokens(pattern);
  let t = tokens.length - 1;
  for (let s = suffix.length - 1; s >= 0; s--, t--) {
    if (t < 0) return false;
    if (tokens[t] === STAR) return true;
    if (tokens[t] !== ONE && tokens[t] !== suffix[s]) return false;
  }
  return true;
}

// The paragraph that holds for `file`: the last one whose patterns cover it, as the copyright format reads it.
function coveringParagraph(paragraphs, file) {
  return paragraphs.filter((p) => p.patterns.some((pat) => patternMatches(pat, file))).pop();
}

// Folders whose files are no part of a library it ships: the package's tests and fuzzers, examples,
// documents, programs, plugins, extras and bindings for other languages, the build's own helpers, the
// ports to other systems, and Debian's packaging.
const NOT_THE_LIBRARY =
  /^(?:tests?|regtests?|testsuite|testdata|fuzz|fuzzing|examples?|samples?|demos?|docs?|docsrc|po|tools|utils|programs|apps|plugins|contrib|bindings|python|perl|build-aux|m4|gnulib-m4|cmake|win32|win64|windows|wince|quartz|macos|macosx|darwin|android|ios|os2|beos|haiku)$/i;
// A test or a port by its own name ("g72x_test.c", "test-pixbuf.c", "archive_windows.c").
const TEST_FILE = /(?:^|[-_])(?:(?:unit)?tests?|win32|windows)(?:[-_.]|$)/i;
const notTheLibrary = (path) => {
  const parts = path.split('/');
  const name = parts.pop();
  return /^debian[^/]*\//.test(path) || parts.some((part) => NOT_THE_LIBRARY.test(part)) || TEST_FILE.test(name);
};

// Endings of the files a library is compiled from.
const SOURCE_ENDINGS = ['.c', '.h', '.cc', '.cpp', '.cxx', '.hh', '.hpp', '.hxx', '.inc', '.S', '.s', '.asm', '.y', '.l', '.rs'];

// Where the sources of a shipped library lie in its upstream tree, as the folder they are in ('' for
// the whole tree) or a single file. First a folder that the copyright file names after the library
// ("libblkid/*" or "src/libblkid/*" for libblkid.so.1, "libacl/*.c" for libacl.so.1, "libdbusmenu-gtk/*"
// for libdbusmenu-gtk3.so.4; every such folder, "lib/include/libdvbv5/*" with "lib/libdvbv5/*", but
// not one of headers alone), or a top folder named after it without "lib" ("gio/*" for
// libgio-2.0.so.0, but not "src/flac/*", a program, for libFLAC.so), never one of the tests or
// examples. Else a folder or a top file named after the library where a pattern covers it apart from
// the top folder ("lib*" covers libdw/ for libdw.so.1, "keyutils.*" covers keyutils.c for
// libkeyutils.so.1). Else the whole tree.
function sourcePlaces(paragraphs, libraryFiles) {
  const patterns = paragraphs.flatMap((p) => p.patterns);
  // Every folder a pattern names, with the folders it is in.
  const folders = patterns.flatMap((pat) => {
    const parts = fixedStart(pat).split('/').slice(0, -1);
    return parts.map((_, i) => parts.slice(0, i + 1).join('/')).filter((f) => !notTheLibrary(`${f}/`));
  });
  const top = coveringParagraph(paragraphs, 'zuvo-source.c');
  const places = new Map();
  for (const file of libraryFiles) {
    const stem = file.replace(/\.so(\.|$).*/, '').replace(/-\d[\d.]*$/, '').toLowerCase();
    const names = [...new Set([stem, stem.replace(/\d+$/, '')])];
    const short = names.filter((n) => n.startsWith('lib') && n.length > 3).map((n) => n.slice(3));
    // Every folder named after the library, its headers' with its sources'; a folder of its headers
    // alone ("include/libfoo") says nothing of where its sources lie.
    const own = folders.filter((f) => names.includes(f.split('/').pop().toLowerCase()));
    const folder = own.some((f) => !f.split('/').includes('include'))
      ? own
      : folders.filter((f) => short.includes(f.toLowerCase())).slice(0, 1);
    const apart = [...names.map((n) => `${n}/`), ...[...names, ...short].map((n) => `${n}.c`)].find(
      (place) => coveringParagraph(paragraphs, place.endsWith('/') ? `${place}zuvo-source.c` : place) !== top,
    );
    for (const place of folder.length ? folder.map((f) => `${f}/`) : [apart || '']) {
      places.set(place, place.endsWith('.c') ? { file: place } : { folder: place });
    }
  }
  return places.size ? [...places.values()] : [{ folder: '' }];
}

// Whether a later paragraph takes every file of `pattern` inside `folder` for itself: one that covers
// the same file or names the same pattern, or whose pattern is a fixed start and a "*" that all of
// those files begin with.
function overridden(pattern, folder, later) {
  const start = fixedStart(pattern);
  const literal = start.length === patternTokens(pattern).length;
  const from = start.length > folder.length ? start : folder;
  return later.some((p) =>
    p.patterns.some((pat) => {
      if (literal) return patternMatches(pat, start);
      const tokens = patternTokens(pat);
      const folderWide = tokens.indexOf(STAR) === tokens.length - 1 && !tokens.includes(ONE);
      return pat === pattern || (folderWide && from.startsWith(fixedStart(pat)));
    }),
  );
}

// The paragraphs that hold for some of the library's own sources in `place`: the one for a file there
// (what holds for the place as a whole), and every later-unreplaced paragraph that names sources inside
// the folder, leaving out the tests, the examples, Debian's packaging and files that are not compiled
// (documents, build scripts).
function paragraphsOf(paragraphs, place) {
  if (place.file !== undefined) return [coveringParagraph(paragraphs, place.file)];
  const { folder } = place;
  const out = [coveringParagraph(paragraphs, `${folder}zuvo-source.c`)];
  paragraphs.forEach((p, i) => {
    const namesSources = p.patterns.some((pat) => {
      const start = fixedStart(pat);
      return (
        start.length > folder.length &&
        start.startsWith(folder) &&
        !notTheLibrary(start) &&
        SOURCE_ENDINGS.some((ending) => canEndWith(pat, ending)) &&
        !overridden(pat, folder, paragraphs.slice(i + 1))
      );
    });
    if (namesSources && !out.includes(p)) out.push(p);
  });
  return out.filter((p) => p !== undefined);
}

// The terms of an SPDX expression joined by AND at its top level ("A AND (B OR C)" is A and "B OR C").
function andTerms(spdx) {
  const terms = [];
  let depth = 0;
  let from = 0;
  for (let i = 0; i < spdx.length; i++) {
    if (spdx[i] === '(') depth++;
    else if (spdx[i] === ')') depth--;
    else if (depth === 0 && spdx.startsWith(' OR ', i)) return [spdx];
    else if (depth === 0 && spdx.startsWith(' AND ', i)) {
      terms.push(spdx.slice(from, i));
      from = i + 5;
    }
  }
  // Only an OR group stands in brackets.
  return [...terms, spdx.slice(from)].map((t) => (t.startsWith('(') ? t.slice(1, -1) : t));
}

// "A OR B" and "B OR A" are one choice.
const choiceKey = (term) => term.split(' OR ').sort().join(' OR ');

// A copyright file whose paragraphs give several licences for the sources of a library that has no
// folder of its own: which of them hold for the library the file does not say.
export const SEVERAL = Symbol('several licences');

/**
 * The SPDX expression of a Debian copyright file for the libraries it ships: for a library with a
 * folder or a file of its own, the licences of every paragraph that holds for some of its sources
 * there, joined by AND as SPDX joins the licences of a work made of files under several; for one
 * without, the licence that every paragraph of the tree's sources gives, or SEVERAL when they differ.
 * Null when the file gives no licence in machine-readable form.
 * @param {string} text
 * @param {string[]} [libraryFiles] the shipped libraries' file names
 * @returns {string | null | typeof SEVERAL}
 */
export function spdxOfCopyright(text, libraryFiles = []) {
  if (!/^Format:\s*\S/m.test(text)) return null;
  const paragraphs = filesParagraphs(text);
  const terms = [];
  for (const place of sourcePlaces(paragraphs, libraryFiles)) {
    // A paragraph of "License: none" (generated tables, no copyright) adds no licence to others.
    const found = paragraphsOf(paragraphs, place);
    const holding = found.length > 1 ? found.filter((p) => !/^none$/i.test(p.licence)) : found;
    if (holding.length === 0 || holding.some((p) => p.licence === '')) return null;
    const termsOf = holding.map((p) => andTerms(spdxOfLicence(p.licence)));
    if (place.folder === '') {
      const keys = termsOf.map((ts) => [...new Set(ts.map(choiceKey))].sort().join('\n'));
      if (keys.some((k) => k !== keys[0])) return SEVERAL;
    }
    for (const term of termsOf.flat()) {
      if (!terms.some((t) => choiceKey(t) === choiceKey(term))) terms.push(term);
    }
  }
  return terms.length === 1 ? terms[0] : terms.map((t) => (/ OR /.test(t) ? `(${t})` : t)).join(' AND ');
}

function run(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// The shared libraries the executable loads: the ones it links and what those load in turn.
export function loadedLibraries(linked) {
  const out = new Set();
  for (const lib of linked) {
    const real = fs.realpathSync(lib);
    out.add(real);
    for (const line of run('ldd', [real]).split('\n')) {
      const m = /=>\s*(\/\S+)/.exec(line) || /^\s*(\/\S+)\s+\(/.exec(line);
      if (m) out.add(fs.realpathSync(m[1]));
    }
  }
  return [...out].sort();
}

// Debian package of each file, looked up in one dpkg call; files no package owns are left out.
export function owningPackages(files) {
  const owners = new Map();
  if (files.length === 0) return owners;
  let text = '';
  try {
    text = run('dpkg-query', ['-S', ...files]);
  } catch (e) {
    text = e.stdout || '';
  }
  for (const line of text.split('\n')) {
    const m = /^([^:,\s]+)(?::[^:,\s]+)?(?:, [^:]+)*: (\/.+)$/.exec(line);
    if (m) owners.set(m[2], m[1]);
  }
  // dpkg knows a library by the path it installed, which may be the /lib twin of /usr/lib.
  for (const f of files) {
    if (owners.has(f) || !f.startsWith('/usr/lib/')) continue;
    try {
      const alt = run('dpkg-query', ['-S', f.slice(4)]).split('\n')[0];
      const m = /^([^:,\s]+)/.exec(alt);
      if (m) owners.set(f, m[1]);
    } catch {
      // owned by no package
    }
  }
  return owners;
}

export function debianEntries(linked, addText) {
  const files = loadedLibraries(linked);
  const owners = owningPackages(files);
  const unowned = files.filter((f) => !owners.has(f) && !f.includes('/node_modules/'));
  if (unowned.length) throw new Error(`no Debian package owns ${unowned.join(', ')}`);
  const packages = [...new Set(owners.values())].sort();
  const versions = new Map();
  if (packages.length) {
    for (const line of run('dpkg-query', ['-W', '-f=${Package} ${Version}\n', ...packages]).split('\n')) {
      const [name, version] = line.split(' ');
      if (name) versions.set(name.split(':')[0], version || '');
    }
  }
  const libraries = new Map(packages.map((pkg) => [pkg, []]));
  for (const [file, pkg] of owners) libraries.get(pkg).push(path.basename(file));
  return packages.map((pkg) => {
    const version = versions.get(pkg) || '';
    const copyright = readText(`/usr/share/doc/${pkg}/copyright`);
    const spdx = copyright && spdxOfCopyright(copyright, libraries.get(pkg).sort());
    return entryOf(
      'library',
      {
        id: `deb:${pkg}`,
        name: pkg,
        version,
        license_spdx: typeof spdx === 'string' ? spdx : 'NOASSERTION',
        several_licenses: spdx === SEVERAL,
        source_url: `https://packages.debian.org/bookworm/${pkg}`,
        ecosystem: 'debian',
      },
      addText(copyright),
    );
  });
}

function packageDirOf(rootDir, input) {
  const parts = input.split('/');
  const at = parts.lastIndexOf('node_modules');
  if (at < 0) return null;
  const name = parts[at + 1].startsWith('@') ? `${parts[at + 1]}/${parts[at + 2]}` : parts[at + 1];
  return { name, dir: path.join(rootDir, ...parts.slice(0, at + 1), ...name.split('/')) };
}

function licenceFile(dir) {
  for (const name of ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'LICENCE', 'COPYING']) {
    const file = path.join(dir, name);
    if (fs.existsSync(file)) return file;
  }
  return null;
}

// Every npm package that ends up in the page script or its assets.
export function npmEntries(rootDir, bundledInputs, addText) {
  const seen = new Set();
  const entries = [];
  for (const input of bundledInputs) {
    const pkg = packageDirOf(rootDir, input);
    if (!pkg || seen.has(pkg.name)) continue;
    seen.add(pkg.name);
    const meta = JSON.parse(fs.readFileSync(path.join(pkg.dir, 'package.json'), 'utf8'));
    const file = licenceFile(pkg.dir);
    entries.push(
      entryOf(
        'library',
        {
          id: `npm:${pkg.name}`,
          name: pkg.name,
          version: meta.version || '',
          license_spdx: typeof meta.license === 'string' ? meta.license : 'NOASSERTION',
          source_url: `https://www.npmjs.com/package/${pkg.name}`,
          ecosystem: 'npm',
        },
        file ? addText(readText(file)) : [],
      ),
    );
  }
  return entries;
}

// A version pinned in a build file (the model server's release archive) or read from a system header
// compiled in, or '' when there is none.
function pinnedVersion(rootDir, from) {
  if (!from) return '';
  const m = new RegExp(from.pattern).exec(readText(path.resolve(rootDir, from.file)) || '');
  return m ? m[1] : '';
}

/**
 * @param {{rootDir: string, version: string, bundledInputs: string[], linkedLibraries: string[]}} input
 */
export function buildCatalogue({ rootDir, version, bundledInputs, linkedLibraries }) {
  const { texts, add } = textStore();
  const components = JSON.parse(fs.readFileSync(path.join(rootDir, 'ui/licenses/components.json'), 'utf8'));
  const listed = (kind) =>
    (components[kind] || []).map((c) =>
      entryOf(
        kind,
        { ...c, version: c.version || pinnedVersion(rootDir, c.version_from) || (kind === 'app' ? version : '') },
        (c.texts || []).flatMap((f) => {
          // A path of the repository's own, or a system licence file.
          const text = readText(path.resolve(rootDir, f));
          if (text === null) throw new Error(`${c.id}: licence text ${f} is missing`);
          return add(text);
        }),
      ),
    );
  const entries = [
    ...listed('app'),
    ...listed('runtime'),
    ...modelEntries(rootDir, add),
    ...debianEntries(linkedLibraries, add),
    ...listed('library'),
    ...npmEntries(rootDir, bundledInputs, add),
  ];
  const ids = new Set();
  for (const e of entries) {
    if (ids.has(e.id)) throw new Error(`licence entry ${e.id} is listed twice`);
    ids.add(e.id);
  }
  return { entries, texts };
}
