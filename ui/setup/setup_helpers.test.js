import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SpeedMeter,
  anonymizePaths,
  downloadBytes,
  downloadReporter,
  failureHint,
  OFFLINE_HINT,
  PORT_HINT,
  progressLine,
  pullStatusLabel,
  setupDetailsText,
} from './setup_helpers.js';

test('pullStatusLabel names each status line of a pull', () => {
  const cases = [
    ['pulling manifest', 'Contacting the model library'],
    ['pulling 6a0746a1ec1a', 'Downloading the language model'],
    ['verifying sha256 digest', 'Checking it is genuine'],
    ['writing manifest', 'Finishing up'],
    ['success', 'Done'],
    ['success!', 'Success!'],
    ['removing unused layers', 'Removing unused layers'],
    ['', ''],
  ];
  for (const [status, label] of cases) assert.equal(pullStatusLabel(status), label, status);
});

test('SpeedMeter needs 250 ms of samples, forgets samples older than 4 s and hides falling bytes', () => {
  const cases = [
    ['under 250 ms', [[0, 0], [249, 1e6]], null],
    ['exactly 250 ms', [[0, 0], [250, 1e6]], 4e6],
    ['the window slides', [[0, 0], [1000, 9e6], [5000, 10e6]], 0.25e6],
    ['a sample 4 s old stays', [[0, 0], [4000, 8e6]], 2e6],
    ['a restarted download', [[0, 5e6], [500, 1e6]], null],
  ];
  for (const [name, samples, speed] of cases) {
    const meter = new SpeedMeter();
    let last;
    for (const [t, bytes] of samples) last = meter.add(t, bytes);
    assert.equal(last, speed, name);
  }
});

test('downloadReporter: phases and finished transfers are finishing reports, the rest carry a speed', () => {
  const reports = [];
  let t = 0;
  const report = downloadReporter({ report: (r) => reports.push(r), now: () => t }, 'Accuracy model');
  const cases = [
    [{ received: 0, total: 1000, phase: null }, { label: 'Accuracy model', received: 0, total: 1000, bytesPerSecond: null }],
    [{ received: 500, total: 1000, phase: null }, { label: 'Accuracy model', received: 500, total: 1000, bytesPerSecond: 1000 }],
    [{ received: 700, total: null, phase: null }, { label: 'Accuracy model', received: 700, total: null, bytesPerSecond: 700 }],
    [{ received: 1000, total: 1000, phase: null }, { label: 'Finishing up: accuracy model', received: 1000, total: null, bytesPerSecond: null, finishing: true }],
    [{ received: 0, total: null, phase: 'unpacking' }, { label: 'Unpacking: accuracy model', received: 0, total: null, bytesPerSecond: null, finishing: true }],
    [{ received: 0, total: null, phase: 'verifying' }, { label: 'Checking it is genuine: accuracy model', received: 0, total: null, bytesPerSecond: null, finishing: true }],
    [{ received: 0, total: null, phase: 'installing' }, { label: 'Installing: accuracy model', received: 0, total: null, bytesPerSecond: null, finishing: true }],
    [{ received: 0, total: null, phase: 'toString' }, { label: 'Finishing up: accuracy model', received: 0, total: null, bytesPerSecond: null, finishing: true }],
  ];
  for (const [progress, expected] of cases) {
    report(progress);
    assert.deepEqual(reports.at(-1), expected, JSON.stringify(progress));
    t += 500;
  }
});

test('the line under the bar, with and without a total, speed or finishing', () => {
  const cases = [
    [{ label: 'Accuracy model', received: 83e6, total: 208576005, bytesPerSecond: 12.5e6 }, 'Accuracy model · 40% · 83 MB of 209 MB · 12.5 MB/s'],
    [{ label: 'Accuracy model', received: 83e6, total: 208576005, bytesPerSecond: null }, 'Accuracy model · 40% · 83 MB of 209 MB'],
    [{ label: 'Unpacking: accuracy model', received: 0, total: null, bytesPerSecond: null, finishing: true }, 'Unpacking: accuracy model…'],
    [{ label: 'Starting Ollama', received: 0, total: null, bytesPerSecond: null }, 'Starting Ollama'],
    [{ label: 'Downloading the language model', received: 2.5e9, total: 2.5e9, bytesPerSecond: 0 }, 'Downloading the language model · 100% · 2.5 GB of 2.5 GB · 0.0 MB/s'],
  ];
  for (const [report, line] of cases) assert.equal(progressLine(report), line);
});

test('anonymizePaths replaces the home folder in Unix, macOS and Windows paths', () => {
  const cases = [
    ['cannot create /Users/anna/Library/x: Not a directory', 'cannot create ~/Library/x: Not a directory'],
    ['/home/anna/x and /home/bob/.local/share/z', '~/x and ~/.local/share/z'],
    ['C:\\Users\\anna\\x', '~\\x'],
    ['C:\\Users\\Anna Smith\\AppData', '~\\AppData'],
    [`open "/home/anna/models" failed`, `open "~/models" failed`],
    [`'/Users/anna' is gone`, `'~' is gone`],
    ['/opt/zuvo/x and /homework/x stay', '/opt/zuvo/x and /homework/x stay'],
    ['no path here', 'no path here'],
  ];
  for (const [text, clean] of cases) assert.equal(anonymizePaths(text), clean, text);
});

test('setupDetailsText with and without hardware and tier', () => {
  const hardware = { os: 'linux', arch: 'x86_64', ram_bytes: 16 * 2 ** 30 + 1 };
  assert.equal(
    setupDetailsText({ step: 'stt', message: 'cannot write /home/anna/x', version: '0.1.1', hardware, tier: { id: 'mid' } }),
    'Zuvo setup details\nstep: stt\nerror: cannot write ~/x\napp version: 0.1.1\nsystem: linux x86_64, 16 GB memory\nmodel tier: mid',
  );
  assert.equal(
    setupDetailsText({ step: 'ollama', message: 'x', version: undefined, hardware: null, tier: null }),
    'Zuvo setup details\nstep: ollama\nerror: x\napp version: unknown\nsystem: unknown\nmodel tier: unknown',
  );
});

test('the welcome download sum counts 0 for a model the list lacks', () => {
  const tier = { llm_model_id: 'llm', stt_stream_model_id: 'live', stt_final_model_id: 'final' };
  const models = [
    { id: 'llm', size_bytes: 2e9 },
    { id: 'live', size_bytes: 3e8 },
    { id: 'other', size_bytes: 5e9 },
  ];
  assert.equal(downloadBytes(tier, models), 2.3e9);
  assert.equal(downloadBytes(tier, null), 0);
});

test('failureHint follows the failure\'s cause', () => {
  const folder = (f, why) => `Zuvo could not write in the folder ${f} (${why}). Make that folder writable, or free some space on its disk, then press Try again.`;
  const cases = [
    ['cannot clean /home/a/.local/share/z/models/stt-x: Read-only file system (os error 30)', folder('/home/a/.local/share/z/models', 'Read-only file system (os error 30)')],
    ['Download failed: cannot create /data/models/downloads: Permission denied (os error 13)', folder('/data/models', 'Permission denied (os error 13)')],
    ['Download failed: cannot rename /d/m.part to /d/m: Read-only file system (os error 30)', folder('/d', 'Read-only file system (os error 30)')],
    ['Installing Ollama failed: cannot create /home/a/.local/opt: Permission denied (os error 13)', folder('/home/a/.local', 'Permission denied (os error 13)')],
    ['Ollama stopped right after starting (exit status: 1): another program is using its port 127.0.0.1:11434.', PORT_HINT],
    ['Download failed: error sending request for url (https://x/m.tar.bz2)', OFFLINE_HINT],
    ['The server answered with HTTP 503.', OFFLINE_HINT],
    ['Ollama could not download the model: pull model manifest: file does not exist', OFFLINE_HINT],
    ['Download failed: The disk is full. Free some space and try again; the download continues where it stopped.', null],
    ['Ollama did not start. Please try again.', null],
    ['Ollama stopped right after starting (exit status: 1).', null],
    ['the archive contains an unsafe path (../x)', null],
  ];
  for (const [message, hint] of cases) assert.equal(failureHint(message), hint, message);
});
