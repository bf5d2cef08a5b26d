// The fake-program kit: rules chosen by arguments and counts, outputs, exit codes, signals, the call log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, spawn } from 'node:child_process';
import { createFakePrograms } from './fake_program.js';

test('rules answer by arguments, in order, and every call is logged', () => {
  const kit = createFakePrograms();
  try {
    kit.logEnv(['ZUVO_KIT_PROBE']);
    kit.add('codesign', [
      { args: ['-dv', 'A.app'], stderr: 'TeamIdentifier=ABC\n' },
      { match: 'flaky', times: 1, exit: 2, stdout: 'first\n' },
      { match: 'flaky', stdout: 'later\n' },
      { match: 'copy', sh: 'mkdir -p "$2" && echo "$1 to $2"' },
    ]);
    const run = (...args) => spawnSync('codesign', args, { env: { ...kit.env(), ZUVO_KIT_PROBE: 'x' }, encoding: 'utf8' });
    const dv = run('-dv', 'A.app');
    assert.deepEqual([dv.status, dv.stdout, dv.stderr], [0, '', 'TeamIdentifier=ABC\n']);
    assert.deepEqual([run('flaky').status, run('flaky').stdout, run('flaky').status], [2, 'later\n', 0]);
    const copy = run('copy', `${kit.dir}/made`);
    assert.equal(copy.stdout, `copy to ${kit.dir}/made\n`);
    const none = run('-dv', 'B.app');
    assert.deepEqual([none.status, none.stderr], [127, 'fake codesign: no rule for: -dv B.app\n']);
    const calls = kit.calls('codesign');
    assert.deepEqual(calls.map((c) => c.rule), [0, 1, 2, 2, 3, null]);
    assert.deepEqual(calls[0].args, ['-dv', 'A.app']);
    assert.deepEqual(calls[0].env, { ZUVO_KIT_PROBE: 'x' });
  } finally {
    kit.remove();
  }
});

test('a program can end by a signal or stay running until it is killed', async () => {
  const kit = createFakePrograms();
  try {
    kit.add('ditto', [{ signal: 'SIGTERM' }]);
    kit.add('launchctl', [{ stay: true, stdout: 'up\n' }]);
    const killed = spawnSync('ditto', [], { env: kit.env() });
    assert.equal(killed.signal, 'SIGTERM');
    const daemon = spawn('launchctl', ['kickstart'], { env: kit.env() });
    const first = await new Promise((resolve) => daemon.stdout.once('data', (d) => resolve(String(d))));
    assert.equal(first, 'up\n');
    const ended = new Promise((resolve) => daemon.once('exit', (code, signal) => resolve(signal)));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(daemon.exitCode, null);
    daemon.kill('SIGKILL');
    assert.equal(await ended, 'SIGKILL');
  } finally {
    kit.remove();
  }
});
