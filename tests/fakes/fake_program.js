// A stand-in for an outside program (codesign, ditto, launchctl, id, open, xdg-open, ...), scripted per test.
//
// A kit is a folder with bin/ (one small sh wrapper per program name), table.json and calls.jsonl.
// Put its bin/ first in PATH (or run bin/<name> by path) and the program under test meets the fakes.
//
// Make a kit
//   C++:  tests/support/fake_programs.h   FakePrograms kit; kit.add("codesign", R"([rule, ...])");
//         kit.put_first_in_path(); ... kit.calls("codesign")
//   node: import { createFakePrograms } from './fake_program.js'
//         const kit = createFakePrograms(); kit.add('xdg-open', [rule]); kit.env() / kit.calls(); kit.remove()
//   by hand: bin/<name> is  exec NODE fake_program.js KIT_DIR NAME "$@"
//
// Table (table.json): {"<name>": [rule, ...]}. For each call the first rule that matches answers:
//   "args": ["-dv", "x"]    matches only exactly these arguments
//   "match": "text"         matches when the arguments joined by single blanks contain the text
//   "times": n              the rule answers its first n matching calls only, then is passed over
//   "stdout": "text", "stderr": "text"   written as they are
//   "exit": 0               the exit code (default 0)
//   "signal": "SIGKILL"     ends by that signal instead (after the output)
//   "sh": "script"          runs /bin/sh -c script with the call's arguments as "$@" ($1 ...); its
//                           output passes through and its status is the exit unless "exit" is given
//                           (for fakes that must change files: ditto copying a bundle)
//   "delayMs": n            waits before answering
//   "stay": true            keeps running after the output until it is killed (a daemon, a hung tool)
// No matching rule: exit 127 with "fake NAME: no rule for: ARGS" on stderr.
//
// Every call appends one JSON line to calls.jsonl before it answers:
//   {"program", "args", "cwd", "pid", "rule": index or null, "env": {NAME: value or null}}
// where "env" holds the variables named by the table's "logEnv": ["HOME", ...] (absent otherwise).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';

const SELF = fileURLToPath(import.meta.url);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const quote = (s) => `'${String(s).replaceAll("'", "'\\''")}'`;

/** Writes bin/<name> of a kit: a wrapper that runs this file for that name. */
export function writeWrapper(kitDir, name) {
  const bin = path.join(kitDir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const file = path.join(bin, name);
  fs.writeFileSync(file, `#!/bin/sh\nexec ${quote(process.execPath)} ${quote(SELF)} ${quote(kitDir)} ${quote(name)} "$@"\n`);
  fs.chmodSync(file, 0o755);
  return file;
}

/** A kit in a fresh temporary folder (node tests). */
export function createFakePrograms() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zuvo-fakes-'));
  const tableFile = path.join(dir, 'table.json');
  const table = {};
  const save = () => fs.writeFileSync(tableFile, JSON.stringify(table));
  save();
  return {
    dir,
    bin: path.join(dir, 'bin'),
    /** @param {string} name @param {object[]} rules */
    add(name, rules) {
      table[name] = rules;
      save();
      return writeWrapper(dir, name);
    },
    logEnv(names) {
      table.logEnv = names;
      save();
    },
    /** PATH with the kit first */
    env(base = process.env) {
      return { ...base, PATH: `${path.join(dir, 'bin')}:${base.PATH || ''}` };
    },
    /** @param {string} [name] */
    calls(name) {
      const file = path.join(dir, 'calls.jsonl');
      if (!fs.existsSync(file)) return [];
      const all = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
      return name ? all.filter((c) => c.program === name) : all;
    },
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

function readCalls(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

function matches(rule, args) {
  if (Array.isArray(rule.args) && (rule.args.length !== args.length || rule.args.some((a, i) => a !== args[i]))) return false;
  if (typeof rule.match === 'string' && !args.join(' ').includes(rule.match)) return false;
  return true;
}

async function main(argv) {
  const [kitDir, name, ...args] = argv.slice(2);
  const table = JSON.parse(fs.readFileSync(path.join(kitDir, 'table.json'), 'utf8'));
  const rules = Array.isArray(table[name]) ? table[name] : [];
  const logFile = path.join(kitDir, 'calls.jsonl');
  const earlier = readCalls(logFile).filter((c) => c.program === name);
  const index = rules.findIndex(
    (rule, i) => matches(rule, args) && !(typeof rule.times === 'number' && earlier.filter((c) => c.rule === i).length >= rule.times),
  );
  const entry = { program: name, args, cwd: process.cwd(), pid: process.pid, rule: index >= 0 ? index : null };
  if (Array.isArray(table.logEnv)) entry.env = Object.fromEntries(table.logEnv.map((k) => [k, process.env[k] ?? null]));
  fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');

  if (index < 0) {
    process.stderr.write(`fake ${name}: no rule for: ${args.join(' ')}\n`);
    process.exit(127);
  }
  const rule = rules[index];
  if (rule.delayMs) await sleep(rule.delayMs);
  let code = 0;
  if (typeof rule.sh === 'string') {
    const run = spawnSync('/bin/sh', ['-c', rule.sh, name, ...args], { stdio: 'inherit' });
    code = run.status ?? 1;
  }
  if (typeof rule.stdout === 'string') fs.writeSync(1, rule.stdout);
  if (typeof rule.stderr === 'string') fs.writeSync(2, rule.stderr);
  if (typeof rule.exit === 'number') code = rule.exit;
  if (rule.signal) {
    process.removeAllListeners(rule.signal);
    process.kill(process.pid, rule.signal);
    await sleep(1000);
  }
  if (rule.stay) {
    setInterval(() => {}, 1 << 30);
    return;
  }
  process.exit(code);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main(process.argv).catch((e) => {
    process.stderr.write(`fake_program: ${e && e.stack ? e.stack : e}\n`);
    process.exit(2);
  });
}
