// Attachment intake: its limits and texts, and the reads through the fake host's attachment commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createIntake, attachmentReader, formatFileSize, attachmentLimitMessage, pastedTextAttachment, attachmentErrorText,
  codeFence, attachmentsCopyText,
} from './intake.js';
import { FakeHost, fail } from '../../tests/fakes/fake_host.js';

const MB = 1048576;
const item = (size, i = 0) => ({ id: `a ${i}`, name: `f${i}`, type: 'text', size, text: 'x' });

function rig(answers = {}) {
  const host = new FakeHost({ answers });
  const sent = [];
  const intake = createIntake({ send: (a) => sent.push(a), reader: attachmentReader(host.bridge('chat')), onChange: () => {} });
  return { host, sent, intake };
}

const answerFor = ({ path }) => ({ name: path.split('/').pop(), type_label: 'txt', size_bytes: 100, text: `text of ${path}`, truncated: false });
/** A File as the clipboard gives it. */
const file = (name, size, bytes = new Uint8Array(0)) => ({ name, size, arrayBuffer: async () => bytes.buffer });

test('formatFileSize and the limits', () => {
  for (const [n, text] of [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1535, '1 KB'], [1536, '2 KB'], [MB - 1, '1024 KB'], [MB, '1.0 MB'], [5242880, '5.0 MB'], [6000000, '5.7 MB']]) {
    assert.equal(formatFileSize(n), text, String(n));
  }
  const rows = [
    [Array.from({ length: 10 }, (_, i) => item(1, i)), 0, 'You can attach up to 10 files. Remove one to add another.'],
    [[], 6000000, 'This file is 5.7 MB; the limit is 5.0 MB per file.'],
    [[], 5242880, null],
    [[item(4 * MB), item(4.5 * MB)], 2 * MB, 'Attachments can add up to 10.0 MB in total. Remove one to add this.'],
    [[item(4 * MB), item(4 * MB)], 2 * MB, null],
    [[item(4 * MB)], 0, null],
  ];
  for (const [items, size, message] of rows) assert.equal(attachmentLimitMessage(items, size), message);
});

test('pasted text, failure texts, fences and the copy text', () => {
  assert.equal(pastedTextAttachment('a 1', '  \r\n '), null);
  assert.deepEqual(pastedTextAttachment('a 1', '\u0000 one\r\ntwo\rthree\u0007\u007f\t '), {
    id: 'a 1', name: 'Pasted text', type: 'pasted text', size: 13, text: 'one\ntwo\nthree',
  });
  assert.equal(pastedTextAttachment('a 2', 'é').size, 2);
  for (const [failure, text] of [[{ kind: 'binary', message: 'That file is not text.' }, 'That file is not text.'], ['Refused.', 'Refused.'], ['', 'This file could not be read.'], [{ kind: 'x' }, 'This file could not be read.'], [null, 'This file could not be read.']]) {
    assert.equal(attachmentErrorText(failure), text);
  }
  assert.equal(codeFence('no ticks'), '```');
  assert.equal(codeFence('a ````` b ``'), '``````');
  assert.equal(codeFence('````'), '`````');
  // A crafted paste of 700,000 runs under the 5 MiB limit, with its longest run at the very end.
  assert.equal(codeFence('`a'.repeat(700000) + '````'), '`````');
  assert.equal(
    attachmentsCopyText([
      { id: 'a 1', name: 'n.txt', type: 'txt', size: 1, text: 'A', truncated: true },
      { id: 'a 2', name: 'Pasted text', type: 'pasted text', size: 1, text: 'B' },
    ]),
    'Attachment: n.txt (txt) (cut, the file is longer)\n```\nA\n```\n\nAttachment: Pasted text (pasted text)\n```\nB\n```',
  );
});

test('dropping 12 files adds 10, one after the other, says in one line which were left out, and keeps the last three refusals', async () => {
  const r = rig({ attachment_from_path: answerFor });
  const paths = Array.from({ length: 12 }, (_, i) => `/tmp/f${i}.txt`);
  r.intake.drag({ type: 'enter', paths }, true);
  assert.equal(r.intake.state.dragging, true);
  r.intake.drag({ type: 'over' }, true);
  r.intake.drag({ type: 'drop', paths }, true);
  assert.equal(r.intake.state.dragging, false);
  await r.intake.idle;
  assert.equal(r.intake.state.items.length, 10);
  assert.deepEqual(r.host.calls('attachment_from_path').map((c) => c.args.path), paths.slice(0, 10), 'read in the order given');
  assert.deepEqual(r.intake.state.errors.map((e) => e.message), ['You can attach up to 10 files, so 2 were left out: f10.txt and f11.txt.']);
  assert.equal(r.sent.length, 10);
  assert.deepEqual(r.sent.at(-1).items[0], { name: 'f0.txt', type: 'txt', preview: 'text of /tmp/f0.txt' });
  for (const path of ['/a', '/b', '/c']) r.intake.drag({ type: 'drop', paths: [path] }, true);
  await r.intake.idle;
  assert.deepEqual(r.intake.state.errors.map((e) => e.message), Array(3).fill('You can attach up to 10 files. Remove one to add another.'));
  assert.ok(r.intake.state.errors[0].id < r.intake.state.errors[2].id);

  const first = r.intake.state.items[0].id;
  r.intake.remove(first);
  assert.equal(r.sent.at(-1).items.length, 9);
  r.intake.dismissError(r.intake.state.errors[0].id);
  assert.equal(r.intake.state.errors.length, 2);
  const before = r.sent.length;
  r.intake.clear();
  assert.deepEqual([r.intake.state.items, r.intake.state.errors, r.sent.length], [[], [], before], 'a clear sends nothing');
  r.host.assertClean();
});

test('drags without files, drops while busy, refusals shown unchanged and the chain going on', async () => {
  const r = rig({
    attachment_from_path: ({ path }) => {
      if (path === '/big.pdf') throw { kind: 'too-large', message: 'This PDF is larger than 5 MB.' };
      if (path === '/odd') throw { kind: 'unreadable' };
      return answerFor({ path });
    },
  });
  r.intake.drag({ type: 'enter' }, true);
  assert.equal(r.intake.state.dragging, false, 'a text drag shows no overlay');
  r.intake.drag({ type: 'over' }, true);
  assert.equal(r.intake.state.dragging, false);
  r.intake.drag({ type: 'drop' }, true);
  r.intake.drag({ type: 'enter', paths: ['/x'] }, false);
  assert.equal(r.intake.state.dragging, false, 'no overlay while processing');
  r.intake.drag({ type: 'drop', paths: ['/x'] }, false);
  assert.deepEqual(r.intake.state.errors.map((e) => e.message), ['Wait until the prompt is ready, then add files.']);
  r.intake.drag({ type: 'enter', paths: ['/x'] }, true);
  r.intake.drag({ type: 'leave' }, true);
  assert.equal(r.intake.state.dragging, false);
  r.intake.drag({ type: 'drop', paths: ['/big.pdf', '/odd', '/ok.txt'] }, true);
  await r.intake.idle;
  assert.deepEqual(r.intake.state.errors.map((e) => e.message).slice(1), ['This PDF is larger than 5 MB.', 'This file could not be read.']);
  assert.deepEqual(r.intake.state.items.map((a) => a.name), ['ok.txt']);
});

test('dropped files the host has no path for: each gives its error, in the order of the drop, after the files read', async () => {
  const r = rig({ attachment_from_path: answerFor });
  r.intake.drag({ type: 'enter', paths: [], refused: ['not-local'] }, true);
  assert.equal(r.intake.state.dragging, false, 'no path: no overlay, as for a drag without files');
  r.intake.drag({ type: 'drop', paths: [], refused: ['not-local'] }, true);
  r.intake.drag({ type: 'drop', paths: ['/ok.txt'], refused: ['name-not-utf8', 'something new'] }, true);
  await r.intake.idle;
  assert.deepEqual(r.intake.state.errors.map((e) => e.message), [
    'Only files on this computer can be attached. Save it here first, then drop it again.',
    "This file's name holds characters Zuvo cannot read. Rename the file, then drop it again.",
    'This file could not be read.',
  ]);
  assert.deepEqual(r.intake.state.items.map((a) => a.name), ['ok.txt']);
  r.intake.clear();
  r.intake.drag({ type: 'drop', paths: [], refused: ['not-local'] }, false);
  assert.deepEqual(r.intake.state.errors.map((e) => e.message), ['Wait until the prompt is ready, then add files.']);
});

test('pasted files: limits before any byte goes, names encoded, raw bytes, a throwing read', async () => {
  const r = rig({
    attachment_from_bytes: ({ bytes, headers }) => ({ name: decodeURIComponent(headers['x-file-name']), type_label: 'txt', size_bytes: bytes.length, text: new TextDecoder().decode(bytes), truncated: false }),
  });
  const bytes = new TextEncoder().encode('hello');
  assert.equal(r.intake.paste({ files: [file('huge.bin', 6000000)], text: '' }), true);
  assert.equal(r.intake.paste({ files: [file('notes #1.txt', 5, bytes)], text: '' }), true);
  assert.equal(r.intake.paste({ files: [{ name: '', size: 1, arrayBuffer: async () => { throw new Error('The file went away.'); } }], text: '' }), true);
  assert.equal(r.intake.paste({ files: [file('', 5, bytes), file('bad\ud800.txt', 5, bytes)], text: '' }), true);
  await r.intake.idle;
  const calls = r.host.calls('attachment_from_bytes');
  assert.deepEqual(calls.map((c) => c.args.headers['x-file-name']), ['notes%20%231.txt', 'attachment', 'bad%EF%BF%BD.txt']);
  assert.ok(calls.every((c) => c.raw));
  assert.deepEqual(r.intake.state.errors.map((e) => e.message), ['This file is 5.7 MB; the limit is 5.0 MB per file.', 'The file went away.']);
  assert.deepEqual(r.intake.state.items.map((a) => [a.name, a.size, a.text]), [['notes #1.txt', 5, 'hello'], ['attachment', 5, 'hello'], ['bad\ufffd.txt', 5, 'hello']]);
  r.host.assertClean();

  // Text: blank is left to the page, anything else is added at once, outside the chain of reads.
  assert.equal(r.intake.paste({ files: [], text: '  ' }), false);
  assert.equal(r.intake.paste({ files: [], text: 'line one\r\nline two' }), true);
  assert.deepEqual(r.intake.state.items.at(-1).text, 'line one\nline two');
});

test('a refusal from the back end during a paste keeps the chain going; limits see earlier files', async () => {
  const r = rig({ attachment_from_bytes: fail({ kind: 'binary', message: 'This file is not text.' }) });
  r.intake.paste({ files: [file('a.bin', 3)], text: '' });
  const ok = rig({ attachment_from_bytes: ({ bytes, headers }) => ({ name: headers['x-file-name'], type_label: 'txt', size_bytes: 4.5 * MB + bytes.length, text: 't', truncated: true }) });
  ok.intake.paste({ files: [file('1', 0), file('2', 0), file('3', 2 * MB)], text: '' });
  await Promise.all([r.intake.idle, ok.intake.idle]);
  assert.deepEqual(r.intake.state.errors.map((e) => e.message), ['This file is not text.']);
  assert.equal(ok.intake.state.items.length, 2);
  assert.equal(ok.intake.state.items[0].truncated, true);
  assert.deepEqual(ok.intake.state.errors.map((e) => e.message), ['Attachments can add up to 10.0 MB in total. Remove one to add this.']);
});

test('files left out by the count and files already attached: one line each, naming them', async () => {
  const tmp = (n, from = 0) => Array.from({ length: n }, (_, i) => `/tmp/f${from + i}.txt`);
  const countLine = 'You can attach up to 10 files. Remove one to add another.';
  const bytes = new TextEncoder().encode('same words');
  const rows = [
    { what: 'thirty files in one drop', drops: [tmp(30)], items: 10,
      errors: ['You can attach up to 10 files, so 20 were left out: f10.txt, f11.txt, f12.txt and 17 more.'] },
    { what: 'four left out are all named', drops: [tmp(14)], items: 10,
      errors: ['You can attach up to 10 files, so 4 were left out: f10.txt, f11.txt, f12.txt and f13.txt.'] },
    { what: 'one left out', drops: [tmp(11)], items: 10, errors: [countLine] },
    { what: 'each drop has its own line', drops: [tmp(10), tmp(2, 10), tmp(2, 12)], items: 10,
      errors: ['You can attach up to 10 files, so 2 were left out: f10.txt and f11.txt.', 'You can attach up to 10 files, so 2 were left out: f12.txt and f13.txt.'] },
    { what: 'the same file dropped twice, unchanged', drops: [['/tmp/notes.txt'], ['/tmp/notes.txt']], items: 1, reads: 2,
      errors: ['notes.txt is already attached.'], texts: ['first version'] },
    { what: 'the same file dropped again after it changed on disk', drops: [['/tmp/notes.txt']], change: 'second version', again: [['/tmp/notes.txt']],
      items: 1, reads: 2, errors: ['notes.txt has changed; the attached copy now holds its new text.'], texts: ['second version'] },
    { what: 'a changed file dropped again while ten are held', drops: [tmp(9), ['/tmp/notes.txt']], change: 'second version', again: [['/tmp/notes.txt']],
      items: 10, reads: 11, errors: ['notes.txt has changed; the attached copy now holds its new text.'] },
    { what: 'the same file twice in one drop, among others', drops: [['/tmp/a.txt', '/tmp/notes.txt', '/tmp/a.txt']], items: 2, reads: 3,
      errors: ['a.txt is already attached.'] },
    { what: 'a removed file can be dropped again', drops: [['/tmp/notes.txt']], removeFirst: true, again: [['/tmp/notes.txt']], items: 1, reads: 2, errors: [] },
    { what: 'a pasted file pasted again', pastes: [[file('notes.txt', 10, bytes)], [file('notes.txt', 10, bytes)]], items: 1,
      errors: ['notes.txt is already attached.'] },
    { what: 'twelve pasted files', pastes: [Array.from({ length: 12 }, (_, i) => file(`p${i}.txt`, 10, new TextEncoder().encode(`words ${i}`)))], items: 10,
      errors: ['You can attach up to 10 files, so 2 were left out: p10.txt and p11.txt.'] },
  ];
  for (const row of rows) {
    // notes.txt holds "first version" until the row changes it.
    let notes = 'first version';
    const r = rig({
      attachment_from_path: ({ path }) => (path === '/tmp/notes.txt' ? { ...answerFor({ path }), size_bytes: notes.length, text: notes } : answerFor({ path })),
      attachment_from_bytes: ({ bytes: b, headers }) => ({ name: headers['x-file-name'], type_label: 'txt', size_bytes: b.length, text: new TextDecoder().decode(b), truncated: false }),
    });
    for (const paths of row.drops || []) r.intake.drag({ type: 'drop', paths }, true);
    for (const files of row.pastes || []) r.intake.paste({ files, text: '' });
    await r.intake.idle;
    if (row.removeFirst) r.intake.remove(r.intake.state.items[0].id);
    if (row.change) notes = row.change;
    const sent = r.sent.length;
    for (const paths of row.again || []) r.intake.drag({ type: 'drop', paths }, true);
    await r.intake.idle;
    assert.equal(r.intake.state.items.length, row.items, row.what);
    assert.deepEqual(r.intake.state.errors.map((e) => e.message), row.errors, row.what);
    if (row.reads !== undefined) assert.equal(r.host.calls('attachment_from_path').length, row.reads, row.what);
    if (row.texts) assert.deepEqual(r.intake.state.items.map((a) => a.text), row.texts, row.what);
    if (row.change) {
      assert.equal(r.sent.length, sent + 1, `${row.what}: the controller is told`);
      assert.ok(r.sent.at(-1).items.some((a) => a.preview === row.change), `${row.what}: the new text`);
    }
  }
});
