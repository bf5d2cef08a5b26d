// Transcript scenarios over whole sessions: recordings, final passes and edits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TranscriptModel } from './transcript.js';

const segs = (t) => t.snapshot().segments.map((s) => [s.id, s.text]);

test('two recordings, each polished by a final pass that replaces only its own segments', () => {
  const t = new TranscriptModel();
  t.beginRecording();
  t.applyPartial('Hello');
  t.applyFinal(0, 'Hello there.');
  t.applyFinal(1, 'Second.');
  assert.deepEqual(segs(t), [[0, 'Hello there.'], [1, 'Second.']]);

  // controller after a final pass with text: replace, then free all
  t.replaceRecordedAudio('Hello there, second.');
  t.markAudioFreed();
  assert.deepEqual(segs(t), [[2, 'Hello there, second.']]);
  assert.equal(t.audioBase, 1);

  t.beginRecording();
  assert.equal(t.idOffset, 3);
  t.applyFinal(0, 'More.');
  assert.deepEqual(segs(t), [[2, 'Hello there, second.'], [3, 'More.']]);
  t.applyPartial(' tail ');
  t.replaceRecordedAudio('More words.');
  assert.deepEqual(t.snapshot(), { segments: [{ id: 2, text: 'Hello there, second.' }, { id: 4, text: 'More words.' }], partial: '' });

  // a final pass without text frees only what it consumed
  t.beginRecording();
  t.applyFinal(0, 'Third.');
  const before = t.segmentCount();
  t.applyFinal(1, 'Late.');
  t.markAudioFreed(before);
  assert.equal(t.audioBase, 3);
  t.replaceRecordedAudio('  ');
  assert.deepEqual(segs(t), [[2, 'Hello there, second.'], [4, 'More words.'], [5, 'Third.']], 'blank text adds nothing');
});

test('finals replace in place, partial handling, text and content', () => {
  const t = new TranscriptModel();
  assert.equal(t.hasContent(), false);
  t.applyPartial('  ');
  assert.equal(t.hasContent(), false);
  t.applyFinal(0, 'a');
  t.applyFinal(1, 'x');
  t.applyPartial('p');
  t.applyFinal(1, 'b');
  assert.equal(t.partial, '', 'a final always empties the partial');
  assert.deepEqual(segs(t), [[0, 'a'], [1, 'b']]);
  t.applyPartial(' c ');
  assert.equal(t.text(), 'a b c');
  assert.equal(t.hasContent(), true);

  const snap = t.snapshot();
  t.applyFinal(0, 'changed');
  assert.equal(snap.segments[0].text, 'a', 'a snapshot is a copy');

  t.markAudioFreed(10);
  assert.equal(t.audioBase, 2);
  t.clear();
  t.beginRecording();
  t.applyFinal(0, 'again');
  assert.deepEqual(segs(t), [[0, 'again']], 'clear resets the offset');
});

test('setText and replaceWord', () => {
  const t = new TranscriptModel();
  t.applyFinal(0, 'Hello');
  t.applyFinal(1, 'world');
  assert.equal(t.setText('  Hello world \n'), false, 'same text, other padding');
  assert.equal(t.setText(' Hi all '), true);
  assert.deepEqual(segs(t), [[2, 'Hi all']]);
  assert.equal(t.setText(''), true);
  assert.deepEqual(segs(t), []);
  assert.equal(t.setText(''), false);

  const w = new TranscriptModel();
  w.applyFinal(2, 'x');
  w.applyFinal(4, 'one  two three');
  assert.equal(w.nextId(), 5);
  const cases = [
    [4, 3, 'four', false],
    [4, -1, 'four', false],
    [4, 1, 'two', false],
    [4, 1, '   ', false],
    [9, 0, 'nine', false],
    [4, 1, ' too ', true, 'one too three'],
    [4, 0, 'one and', true, 'one and too three'],
  ];
  for (const [id, index, text, changed, after] of cases) {
    assert.equal(w.replaceWord(id, index, text), changed, `${id}/${index}/${text}`);
    if (after) assert.equal(w.segments[1].text, after);
  }
  assert.deepEqual(w.segments.map((s) => s.id), [2, 4], 'the edited segment keeps its id and place');
});
