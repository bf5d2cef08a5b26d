import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { BRIDGE_COMMANDS, COMPLETE_SETUP, DEFAULT_ANSWERS, FakeHost } from '../../tests/fakes/fake_host.js';

// The bridge has two sides: the back end's command rows and facility grants (printed by
// print_command_table from the tables the application builds) and the pages' `Commands` type in
// bridge.js (read with the type checker), which the pages' calls are checked against. A command on
// one side only, or one whose runs or arguments differ, fails here.

const here = path.dirname(fileURLToPath(import.meta.url));
const rootDir = path.resolve(here, '../..');
const binaryDir = process.env.ZUVO_TEST_BINARY_DIR || path.join(rootDir, 'build/test');
const printer = path.join(binaryDir, 'src/lib/print_command_table');
const FACILITY = 'plugin:';

/** The back end's side: { commands: [{ name, runs, args: [{ key, kind }] }], facilities: [name] }. */
function backEnd() {
  assert.ok(fs.existsSync(printer), `${printer} is missing: build the tests first (cmake --build ${binaryDir})`);
  return JSON.parse(execFileSync(printer, { encoding: 'utf8' }));
}

// What a page may send as one argument, in the back end's kinds.
function kindOf(checker, type) {
  if (type.flags & ts.TypeFlags.String) return 'text';
  if (type.flags & ts.TypeFlags.Boolean) return 'flag';
  if (type.flags & ts.TypeFlags.Number) return 'u32';
  if (checker.isArrayType(type) && checker.getTypeArguments(type)[0].flags & ts.TypeFlags.String) return 'texts';
  return 'json';
}

/** A program of the probe text `probeText` beside bridge.js (whose text may be replaced by `source`). */
function probeProgram(probeText, source = null) {
  const bridge = path.join(rootDir, 'ui/common/bridge.js');
  const probe = path.join(rootDir, 'ui/common/commands_probe.ts');
  const options = {
    allowJs: true, checkJs: true, noEmit: true, skipLibCheck: true, target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.NodeNext, moduleResolution: ts.ModuleResolutionKind.NodeNext,
    lib: ['lib.es2024.d.ts', 'lib.dom.d.ts'],
  };
  const host = ts.createCompilerHost(options);
  const files = new Map([[probe, probeText]]);
  if (source !== null) files.set(bridge, source);
  const read = host.getSourceFile.bind(host);
  const exists = host.fileExists.bind(host);
  host.getSourceFile = (file, lang, ...rest) => (files.has(file) ? ts.createSourceFile(file, files.get(file), lang) : read(file, lang, ...rest));
  host.fileExists = (file) => files.has(file) || exists(file);
  return { program: ts.createProgram([probe], options, host), probe };
}

/** The pages' side, from the `Commands` type: name -> { runs, args: [{ key, kind }] }. */
function pages(source = null) {
  const { program, probe } = probeProgram("import type { Commands } from './bridge.js';\nexport type All = Commands;\n", source);
  const checker = program.getTypeChecker();
  const alias = program.getSourceFile(probe).statements.find(ts.isTypeAliasDeclaration);
  const commands = checker.getTypeAtLocation(alias.name);
  assert.ok(commands.getProperties().length > 0, 'bridge.js declares no Commands');
  const out = new Map();
  for (const command of commands.getProperties()) {
    const entry = checker.getTypeOfSymbol(command);
    const runs = entry.getProperty('runs');
    const args = checker.getTypeOfSymbol(entry.getProperty('args'));
    const raw = args.isUnion() && args.types.some((t) => t.symbol && t.symbol.name === 'ArrayBuffer');
    out.set(command.name, {
      runs: runs ? checker.typeToString(checker.getTypeOfSymbol(runs)).replaceAll('"', '') : null,
      args: raw
        ? [{ key: '', kind: 'bytes' }]
        : args.getProperties().map((p) => ({ key: p.name, kind: kindOf(checker, checker.getTypeOfSymbol(p)) })),
    });
  }
  return out;
}

const byKey = (args) => [...args].sort((a, b) => a.key.localeCompare(b.key));

/** Every way the two sides differ, one line each. */
function differences(table, declared) {
  const found = [];
  const rows = new Map(table.commands.map((c) => [c.name, c]));
  for (const [name, row] of rows) {
    const page = declared.get(name);
    if (!page) {
      found.push(`${name}: a command of the back end that bridge.js does not declare`);
      continue;
    }
    if (page.runs !== row.runs) found.push(`${name}: runs ${row.runs} in the back end, ${page.runs} in bridge.js`);
    const want = JSON.stringify(byKey(row.args));
    const have = JSON.stringify(byKey(page.args));
    if (want !== have) found.push(`${name}: the back end binds ${want}, bridge.js declares ${have}`);
  }
  const granted = new Set(table.facilities);
  for (const [name, page] of declared) {
    if (name.startsWith(FACILITY)) {
      if (!granted.has(name.slice(FACILITY.length))) found.push(`${name}: declared in bridge.js but not granted to the pages`);
      if (page.runs !== null) found.push(`${name}: a facility of the framework has no runs`);
    } else if (!rows.has(name)) {
      found.push(`${name}: declared in bridge.js but no command of the back end`);
    }
  }
  for (const name of granted) {
    if (!declared.has(FACILITY + name)) found.push(`${FACILITY}${name}: granted to the pages but not declared in bridge.js`);
  }
  return found;
}

// The rows' declared arguments and the keys their bodies bind are written apart in the back end. The
// dispatcher test reaches a body's binds only up to its last declared argument; this reads every
// bind in the command sources (src/, less the framework's own facilities in src/desktop/), so a bind
// in a helper, on a late path or in a row that declares none is held to the rows of its file too.
const BINDERS = { arg_value: 'json', arg_u32: 'u32', arg_bool: 'flag', arg_string: 'text', arg_strings: 'texts' };

/** The command sources: [{ file, text }] of src/ outside src/desktop/, tests left out. */
function commandSources() {
  const src = path.join(rootDir, 'src');
  return fs
    .readdirSync(src, { recursive: true })
    .filter((f) => f.endsWith('.cpp') && !f.endsWith('_test.cpp') && !f.startsWith('desktop' + path.sep))
    .sort()
    .map((f) => ({ file: path.join('src', f), text: fs.readFileSync(path.join(src, f), 'utf8') }));
}

/** Every bind in `sources` that no row of its own file declares, one line each. */
function undeclaredBinds(table, sources) {
  const rows = new Map(table.commands.map((c) => [c.name, c]));
  const found = [];
  for (const { file, text } of sources) {
    const names = [...text.matchAll(/\{"(\w+)", (?:desktop::)?Runs::/g)].map((m) => m[1]).filter((n) => rows.has(n));
    const declared = new Set(names.flatMap((n) => rows.get(n).args.map((a) => `${a.key} ${a.kind}`)));
    for (const m of text.matchAll(/\b(arg_(?:value|u32|bool|strings?))\(\s*[\w.>-]+\s*,\s*([^)]*)\)/g)) {
      const literal = /^"(\w*)"$/.exec(m[2].trim());
      if (!literal) found.push(`${file}: ${m[1]}(${m[2]}) binds a key that is not written out`);
      else if (!declared.has(`${literal[1]} ${BINDERS[m[1]]}`))
        found.push(`${file}: ${m[1]} "${literal[1]}" is declared by no row of the file (${names.join(', ') || 'none'})`);
    }
  }
  return found;
}

test('bridge.js declares each command of the back end, where it runs and its arguments, and each granted facility', () => {
  const table = backEnd();
  assert.equal(table.commands.length, 57);
  assert.deepEqual(differences(table, pages()), []);
});

test('a command renamed, moved or given other arguments on one side only is found', () => {
  const table = backEnd();
  const source = fs.readFileSync(path.join(rootDir, 'ui/common/bridge.js'), 'utf8');
  const edit = (from, to) => {
    assert.ok(source.includes(from), from);
    return differences(table, pages(source.replace(from, to)));
  };
  assert.deepEqual(edit(' get_notice: {', ' notice_get: {'), [
    'get_notice: a command of the back end that bridge.js does not declare',
    'notice_get: declared in bridge.js but no command of the back end',
  ]);
  assert.deepEqual(edit("ollama_pull: { runs: 'task'", "ollama_pull: { runs: 'main'"), ['ollama_pull: runs task in the back end, main in bridge.js']);
  assert.deepEqual(edit('args: { tag: string }, value: boolean', 'args: { tags: string }, value: boolean'), [
    'ollama_has: the back end binds [{"key":"tag","kind":"text"}], bridge.js declares [{"key":"tags","kind":"text"}]',
  ]);
  assert.deepEqual(edit('tokensOut: number', 'tokensOut: string'), [
    'savings_record: the back end binds [{"key":"tokensIn","kind":"u32"},{"key":"tokensOut","kind":"u32"}], ' +
      'bridge.js declares [{"key":"tokensIn","kind":"u32"},{"key":"tokensOut","kind":"text"}]',
  ]);
  assert.deepEqual(edit("'plugin:dialog|save'", "'plugin:dialog|message'"), [
    'plugin:dialog|message: declared in bridge.js but not granted to the pages',
    'plugin:dialog|save: granted to the pages but not declared in bridge.js',
  ]);
});

test("the fake host answers the declared commands only, and its standing answers are for the back end's commands", () => {
  const declared = pages();
  assert.deepEqual([...BRIDGE_COMMANDS].sort(), [...declared.keys()].sort(), "the fake host's reading of bridge.js");
  const table = backEnd();
  const known = new Set([...table.commands.map((c) => c.name), ...table.facilities.map((f) => FACILITY + f)]);
  assert.deepEqual(Object.keys(DEFAULT_ANSWERS).filter((name) => !known.has(name)), []);
  assert.throws(() => new FakeHost().answer('notice_get', null), /notice_get is no command of the bridge/);
  assert.throws(() => new FakeHost({ answers: { get_notice: null, notice_get: null } }), /notice_get is no command/);
  assert.doesNotThrow(() => new FakeHost({ answers: { get_notice: null } }).answerOnce('plugin:http|fetch', null));
});

// The fake host's standing answers have the back end's shape. Read-only commands that run without
// a device, a model server or a window are asked for real, in a fresh data folder, after the calls
// that make their answers whole (a saved setup record, a recorded prompt); every other standing
// answer is held to the value type that bridge.js declares for it.
const REAL_CALLS = [
  ['save_setup_state', { state: COMPLETE_SETUP }],
  ['savings_record', { tokensIn: 120, tokensOut: 40 }],
  ['set_vocabulary', { words: [] }],
  ['add_vocabulary', { word: 'Zuvo' }],
  ...['get_settings', 'get_setup_state', 'setup_mock_enabled', 'get_notice', 'take_launch_summon', 'get_vocabulary', 'llm_options_list', 'get_savings', 'select_model_tier', 'get_update_state'].map((c) => [c]),
];

// Run by `sh -c` under `unshare -m` with $1 a tmpfs size and $2 the folder it is mounted over.
const SMALL_DISK = 'mount --make-rprivate / && mount -t tmpfs -o "size=$1" tmpfs "$2"';

/** Whether this process may mount a small disk of its own (root, and a mount namespace allowed). */
function canMountSmallDisk() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-mount-'));
  try {
    execFileSync('unshare', ['-m', 'sh', '-c', SMALL_DISK, 'sh', '1m', dir], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

/**
 * The back end's answers to REAL_CALLS: command -> value. With `disk` (a tmpfs size) the data
 * folder is a file system of that size in a mount table of the printer's own.
 */
function realAnswers(disk = null) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-answers-'));
  try {
    const env = { ...process.env, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), XDG_CONFIG_HOME: path.join(dir, 'config') };
    const [file, args] = disk ? ['unshare', ['-m', 'sh', '-c', `${SMALL_DISK} && exec "$0" --answers`, printer, disk, dir]] : [printer, ['--answers']];
    const out = execFileSync(file, args, { input: JSON.stringify(REAL_CALLS), env, encoding: 'utf8' });
    const answers = JSON.parse(out);
    for (const a of answers) assert.ok(a.ok, `${a.command}: ${JSON.stringify(a.value)}`);
    return new Map(answers.map((a) => [a.command, a.value]));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

/** Where the fake's value and the back end's differ in shape (members, kinds; null fits only null). */
function shapeDifferences(fake, real, where) {
  const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);
  if (kind(fake) !== kind(real)) return [`${where}: ${kind(fake)} in the fake host, ${kind(real)} in the back end`];
  if (Array.isArray(fake)) return real.length === 0 ? [] : fake.flatMap((item, i) => shapeDifferences(item, real[0], `${where}[${i}]`));
  if (kind(fake) !== 'object') return [];
  const found = [];
  for (const key of Object.keys(real)) if (!(key in fake)) found.push(`${where}.${key}: answered by the back end, missing in the fake host`);
  for (const key of Object.keys(fake)) {
    if (!(key in real)) found.push(`${where}.${key}: in the fake host, not answered by the back end`);
    else found.push(...shapeDifferences(fake[key], real[key], `${where}.${key}`));
  }
  return found;
}

/**
 * The real answers that the fake host's standing ones can be held to member by member. The tier
 * choice is this computer's own: where no tier fits (too little memory, or room on the data
 * folder's disk), it answers the other variant of its reply, and the fake's tier is held to the
 * declared type instead.
 */
const comparable = (real) => new Map([...real].filter(([name, value]) => name !== 'select_model_tier' || value.result === DEFAULT_ANSWERS[name].result));

/** Every standing answer in `answers` that its declared value type in bridge.js refuses, one line each. */
function typeDifferences(answers) {
  const entries = Object.entries(answers);
  const lines = entries.map(([name, value], i) => `export const a${i}: Commands[${JSON.stringify(name)}]['value'] = ${JSON.stringify(value)};`);
  const { program, probe } = probeProgram(`import type { Commands } from './bridge.js';\n${lines.join('\n')}\n`);
  return ts.getPreEmitDiagnostics(program, program.getSourceFile(probe)).map((d) => {
    const line = d.file ? d.file.getLineAndCharacterOfPosition(d.start ?? 0).line - 1 : -1;
    return `${entries[line]?.[0] ?? '?'}: ${ts.flattenDiagnosticMessageText(d.messageText, ' ')}`;
  });
}

/** Where the fake host's standing answers differ from `real` answers, in shape or else in type. */
function standingDifferences(real) {
  const found = [];
  for (const [name, value] of real) if (name in DEFAULT_ANSWERS) found.push(...shapeDifferences(DEFAULT_ANSWERS[name], value, name));
  found.push(...typeDifferences(Object.fromEntries(Object.entries(DEFAULT_ANSWERS).filter(([name]) => !real.has(name)))));
  return found;
}

test("the fake host's standing answers have the back end's shape: real answers where they can be had, else the declared type", (t) => {
  const real = comparable(realAnswers());
  assert.deepEqual(standingDifferences(real), []);

  // A drift on either side is found.
  const savings = real.get('get_savings');
  assert.deepEqual(shapeDifferences({ prompts: 0, tokens_in: 0, total_out: 0, total_saved: 0, entries: [{ at: 1, tokens: 3 }] }, savings, 'get_savings'), [
    'get_savings.total_in: answered by the back end, missing in the fake host',
    'get_savings.tokens_in: in the fake host, not answered by the back end',
    'get_savings.entries[0].tokens_in: answered by the back end, missing in the fake host',
    'get_savings.entries[0].tokens_out: answered by the back end, missing in the fake host',
    'get_savings.entries[0].tokens: in the fake host, not answered by the back end',
  ]);
  assert.deepEqual(shapeDifferences({ ...DEFAULT_ANSWERS.get_settings, llm: {} }, real.get('get_settings'), 'get_settings'), [
    'get_settings.llm.model_id: answered by the back end, missing in the fake host',
  ]);
  // Null stands only for null.
  assert.deepEqual(shapeDifferences(null, savings, 'get_savings'), ['get_savings: null in the fake host, object in the back end']);
  assert.deepEqual(shapeDifferences({ ...DEFAULT_ANSWERS.get_settings, llm: { model_id: 'x' } }, real.get('get_settings'), 'get_settings'), [
    'get_settings.llm.model_id: string in the fake host, null in the back end',
  ]);
  assert.equal(typeDifferences({ ollama_status: { state: 'runs', version: '0.12.0' } }).length, 1);
  assert.equal(typeDifferences({ ollama_status: { state: 'running', versions: '0.12.0' } }).length, 1);
  assert.equal(typeDifferences({ ollama_has: 'yes' }).length, 1);

  // On a computer where no tier fits, here a data folder on a small disk, the check holds as well.
  if (!canMountSmallDisk()) return t.diagnostic('no small disk can be mounted here (needs root)');
  const cramped = realAnswers('64m');
  assert.equal(cramped.get('select_model_tier').why?.kind, 'disk-too-small');
  assert.deepEqual(standingDifferences(comparable(cramped)), []);
});

test('every bind in the command sources is declared by a row of its file', () => {
  const table = backEnd();
  const sources = commandSources();
  assert.ok(sources.some((s) => s.text.includes('arg_string(ctx.call')), 'no binds found under src/');
  assert.deepEqual(undeclaredBinds(table, sources), []);
  const edit = (file, from, to) => {
    const source = sources.find((s) => s.file === file);
    assert.ok(source && source.text.includes(from), `${file}: ${from}`);
    return undeclaredBinds(table, [{ file, text: source.text.replace(from, to) }]);
  };
  // A helper's bind renamed while the row keeps the old key: the dispatcher test never reaches it.
  assert.deepEqual(edit('src/models/download_commands.cpp', 'arg_bool(call, "force")', 'arg_bool(call, "forced")'), [
    'src/models/download_commands.cpp: arg_bool "forced" is declared by no row of the file (list_models, download_model, cancel_download)',
  ]);
  assert.deepEqual(edit('src/ollama/pull.cpp', 'arg_string(ctx.call, "tag")', 'arg_strings(ctx.call, "tag")'), [
    'src/ollama/pull.cpp: arg_strings "tag" is declared by no row of the file (ollama_pull, ollama_cancel_pull)',
  ]);
  assert.deepEqual(edit('src/ollama/pull.cpp', 'arg_string(ctx.call, "tag")', 'arg_string(ctx.call, key)'), [
    'src/ollama/pull.cpp: arg_string(key) binds a key that is not written out',
  ]);
});

// The type checker holds the pages' calls to `Commands` only in the files it checks (// @ts-check;
// ui/tsconfig.json checks no others): a call from any other page file could name anything.
test('every page file that calls a command is type-checked', () => {
  const ui = path.join(rootDir, 'ui');
  const skip = /(^|\/)(node_modules|assets|licenses)\/|\.test\.js$/;
  const unchecked = fs
    .readdirSync(ui, { recursive: true })
    .map((f) => f.split(path.sep).join('/'))
    .filter((f) => /\.m?js$/.test(f) && !skip.test(f))
    .filter((f) => {
      const text = fs.readFileSync(path.join(ui, f), 'utf8');
      return /\binvoke\s*\(/.test(text) && !text.startsWith('// @ts-check');
    });
  assert.deepEqual(unchecked, []);
});
