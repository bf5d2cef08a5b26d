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

// Debian's short licence names as SPDX identifiers.
const DEBIAN_SPDX = {
  'lgpl-2+': 'LGPL-2.0-or-later',
  'lgpl-2.1': 'LGPL-2.1-only',
  'lgpl-2.1+': 'LGPL-2.1-or-later',
  'lgpl-3': 'LGPL-3.0-only',
  'lgpl-3+': 'LGPL-3.0-or-later',
  'gpl-2': 'GPL-2.0-only',
  'gpl-2+': 'GPL-2.0-or-later',
  'gpl-3': 'GPL-3.0-only',
  'gpl-3+': 'GPL-3.0-or-later',
  expat: 'MIT',
  mit: 'MIT',
  'bsd-2-clause': 'BSD-2-Clause',
  'bsd-3-clause': 'BSD-3-Clause',
  'bsd-4-clause': 'BSD-4-Clause',
  isc: 'ISC',
  zlib: 'Zlib',
  'apache-2.0': 'Apache-2.0',
  'mpl-2.0': 'MPL-2.0',
  'mpl-1.1': 'MPL-1.1',
  'public-domain': 'LicenseRef-public-domain',
  'unicode-dfs-2016': 'Unicode-DFS-2016',
  curl: 'curl',
  x11: 'X11',
  'sgi-b-2.0': 'SGI-B-2.0',
  'afl-2.1': 'AFL-2.1',
  openssl: 'OpenSSL',
  'gpl-2+ with autoconf exception': 'GPL-2.0-or-later WITH Autoconf-exception-generic',
};

function spdxOfName(name) {
  const lower = name.trim().toLowerCase();
  if (Object.hasOwn(DEBIAN_SPDX, lower)) return DEBIAN_SPDX[lower];
  return `LicenseRef-${name.trim().replace(/[^A-Za-z0-9.-]+/g, '-')}`;
}

// The SPDX expression of a Debian copyright file: the licence of its "Files: *" paragraph.
export function spdxOfCopyright(text) {
  if (!/^Format:\s*\S/m.test(text)) return 'NOASSERTION';
  for (const para of text.split(/\n\s*\n/)) {
    if (!/^Files:\s*\*\s*$/m.test(para)) continue;
    const m = /^License:\s*(.+)$/m.exec(para);
    if (!m) break;
    return m[1]
      .split(/\s+or\s+/i)
      .map((alt) => alt.split(/\s+and\s+|\s*,\s*/i).map(spdxOfName).join(' AND '))
      .join(' OR ');
  }
  return 'NOASSERTION';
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
  return packages.map((pkg) => {
    const version = versions.get(pkg) || '';
    const copyright = readText(`/usr/share/doc/${pkg}/copyright`);
    return entryOf(
      'library',
      {
        id: `deb:${pkg}`,
        name: pkg,
        version,
        license_spdx: copyright ? spdxOfCopyright(copyright) : 'NOASSERTION',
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
