// Properties over arbitrary input: the page readers answer or refuse as promised, and the
// invariants they state hold for any text, any model answer and any sequence of edits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fc from 'fast-check';
import { cutUtf16, collapseSpaces } from './text.js';
import { parseJsonAnswer, parseCleanupAnswer, parseAnalysisAnswer, ParseError } from './pipeline.js';
import { validateAnalysis, renderPrompt, renderMinimalPrompt, numbersIn, MAX_QUESTIONS, MAX_QUESTION_LENGTH } from './render.js';
import { normalizeSetupState, SETUP_STEPS, STEP_STATUSES } from './setup_record.js';
import { TranscriptModel } from './transcript.js';

// More runs than fast-check's default 100 (PROPERTY_RUNS sets a longer search); each property stays well under a second.
const runs = { numRuns: Number(process.env.PROPERTY_RUNS) || 400 };

// Every UTF-16 code unit, lone surrogates included: what a page string may hold.
const anyText = fc.string({ unit: 'binary', maxLength: 60 });
const spacedText = fc.string({ unit: fc.constantFrom('a', 'b', '7', ' ', '\n', '\u00A0', '😀', '{', '}', '`', ','), maxLength: 40 });
const isRecord = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
const splitsPair = (text, end) =>
  end > 0 && end < text.length && /[\uD800-\uDBFF]/.test(text[end - 1]) && /[\uDC00-\uDFFF]/.test(text[end]);

/** Unknown model answers: plain text, JSON with noise around it, think blocks and fences. */
const modelAnswer = fc.oneof(
  anyText,
  fc.tuple(fc.constantFrom('', 'Sure! ', '<think>{"task":"x"}</think>', '```json\n', '```\n```json\n'), fc.json({ maxDepth: 4 }), fc.constantFrom('', ' done', '\n```', '}')).map((p) => p.join('')),
);

/** Objects a model might send for the analysis: the schema's members with any values, plus strays. */
const item = fc.record({ text: fc.oneof(spacedText, fc.anything()), evidence: fc.oneof(spacedText, fc.anything()), repeats_task: fc.anything(), turned_down: fc.anything() }, { requiredKeys: [] });
const analysisObject = fc.record({
  task: fc.oneof({ weight: 5, arbitrary: spacedText }, { weight: 1, arbitrary: fc.anything() }),
  task_type: fc.oneof(fc.constantFrom('code', 'writing', 'other'), fc.anything()),
  role: fc.oneof(spacedText, fc.record({ value: fc.oneof(spacedText, fc.anything()), evidence: fc.oneof(spacedText, fc.anything()) }, { requiredKeys: [] }), fc.anything()),
  context: fc.oneof(fc.array(fc.oneof(item, fc.anything()), { maxLength: 5 }), fc.anything()),
  constraints: fc.oneof(fc.array(fc.oneof(item, fc.anything()), { maxLength: 5 }), fc.anything()),
  output_format: fc.oneof(spacedText, fc.record({ text: fc.oneof(spacedText, fc.anything()), evidence: spacedText, repeats_task: fc.boolean() }, { requiredKeys: [] }), fc.anything()),
  missing_info: fc.oneof(fc.array(fc.oneof(spacedText, anyText, fc.anything()), { maxLength: 6 }), fc.anything()),
}, { requiredKeys: ['task'] });
const sources = fc.record({ transcript: spacedText, stage0: spacedText, clean: spacedText, attachmentTexts: fc.array(spacedText, { maxLength: 2 }) });

test('cutUtf16 is the longest prefix within the limit that keeps surrogate pairs whole', () => {
  fc.assert(fc.property(fc.string({ unit: 'binary', maxLength: 30 }), fc.integer({ min: -3, max: 35 }), (text, max) => {
    const cut = cutUtf16(text, max);
    assert.ok(text.startsWith(cut));
    assert.ok(cut.length <= Math.max(0, max) || cut === text && text.length <= max);
    assert.ok(!splitsPair(text, cut.length), 'a cut never falls inside a pair');
    if (cut.length < text.length) assert.ok(cut.length >= max - 1, 'at most the one unit of a pair is given up');
  }), runs);
});

test('the lenient JSON reader answers an object or refuses with a ParseError, never anything else', () => {
  fc.assert(fc.property(modelAnswer, (answer) => {
    for (const read of [parseJsonAnswer, parseCleanupAnswer, parseAnalysisAnswer]) {
      try {
        assert.ok(isRecord(read(answer)));
      } catch (e) {
        if (!(e instanceof ParseError)) throw e;
      }
    }
  }), runs);
});

test('an object the model wrapped in talk, a think block or a fence reads back as sent', () => {
  const talk = fc.string({ unit: fc.constantFrom('a', ' ', '\n', '.', '!'), maxLength: 12 });
  fc.assert(fc.property(fc.dictionary(fc.string({ maxLength: 6 }), fc.jsonValue({ maxDepth: 3 }), { maxKeys: 4 }), talk, talk, fc.boolean(), fc.boolean(),
    (object, before, after, fenced, thinking) => {
      const body = JSON.stringify(object);
      fc.pre(!body.includes('```') && !body.includes('<think>') && !body.includes('</think>'));
      // Braces outside a fence are talk: only the fenced object counts.
      let answer = fenced ? `${before}{\`\`\`json\n${body}\n\`\`\`}${after}` : `${before}${body}${after}`;
      if (thinking) answer = `<think>{"not": "this"} \`\`\`{}\`\`\`</think>${answer}`;
      assert.deepEqual(parseJsonAnswer(answer), JSON.parse(body));
    }), runs);
});

test('the evidence checks and the renderer take any readable analysis and keep their bounds', () => {
  fc.assert(fc.property(analysisObject, sources, fc.boolean(), (object, src, askAlways) => {
    let parsed;
    try {
      parsed = parseAnalysisAnswer(JSON.stringify(object));
    } catch (e) {
      if (e instanceof ParseError) return;
      throw e;
    }
    const { analysis, dropped } = validateAnalysis(parsed, src);
    assert.equal(dropped.count, dropped.items.length);
    assert.ok(analysis.missing_info.length <= MAX_QUESTIONS);
    for (const q of analysis.missing_info) {
      assert.ok(q.length <= MAX_QUESTION_LENGTH && q !== '');
      assert.ok(parsed.missing_info.some((m) => { const c = collapseSpaces(m); return c.startsWith(q) && !splitsPair(c, q.length); }),
        'a question is a whole-pair prefix of one the model asked');
    }
    // Nothing kept carries a number that none of the speaker's texts holds.
    const spokenNumbers = new Set([src.transcript, src.stage0, src.clean].flatMap(numbersIn));
    for (const kept of [...analysis.context, ...analysis.constraints, analysis.role ?? '', analysis.output_format ?? '']) {
      for (const n of numbersIn(kept)) assert.ok(spokenNumbers.has(n), `kept ${JSON.stringify(kept)} invents ${n}`);
    }
    const prompt = renderPrompt(analysis, [], askAlways);
    assert.ok(prompt.includes(collapseSpaces(analysis.task)), 'the prompt states the task');
  }), runs);
});

test('the minimal prompt is the task and the request to ask, whatever the task is', () => {
  fc.assert(fc.property(anyText, (task) => {
    const prompt = renderMinimalPrompt(task);
    assert.ok(prompt.startsWith(collapseSpaces(task)));
    assert.ok(prompt.endsWith('If anything is missing or unclear, ask me before answering.'));
  }), runs);
});

test('any stored setup value normalises to a valid record that normalises to itself', () => {
  const stored = fc.oneof(
    fc.anything(),
    fc.record({
      version: fc.anything(),
      consent: fc.oneof(fc.boolean(), fc.anything()),
      repair: fc.oneof(fc.boolean(), fc.anything()),
      steps: fc.oneof(fc.dictionary(fc.constantFrom(...SETUP_STEPS, '__proto__', 'other'), fc.oneof(fc.constantFrom(...STEP_STATUSES), fc.anything())), fc.anything()),
    }, { requiredKeys: [] }),
  );
  fc.assert(fc.property(stored, (value) => {
    const record = normalizeSetupState(value);
    assert.equal(record.version, 1);
    assert.equal(typeof record.consent, 'boolean');
    assert.equal(typeof record.repair, 'boolean');
    assert.deepEqual(Object.keys(record.steps), [...SETUP_STEPS]);
    for (const status of Object.values(record.steps)) {
      assert.ok(STEP_STATUSES.includes(status) && status !== 'running');
      if (!record.consent) assert.equal(status, 'pending');
    }
    assert.deepEqual(normalizeSetupState(record), record);
    assert.deepEqual(normalizeSetupState(JSON.parse(JSON.stringify(record))), record, 'and survives its file');
  }), runs);
});

test('any sequence of recogniser events, final passes and user edits keeps the transcript consistent', () => {
  const op = fc.oneof(
    fc.constant(['beginRecording']),
    fc.tuple(fc.constant('applyPartial'), spacedText),
    fc.tuple(fc.constant('applyFinal'), fc.nat(4), spacedText),
    fc.tuple(fc.constant('replaceRecordedAudio'), spacedText),
    fc.tuple(fc.constant('markAudioFreed'), fc.option(fc.nat(8), { nil: undefined })),
    fc.tuple(fc.constant('setText'), spacedText),
    fc.tuple(fc.constant('replaceWord'), fc.nat(8), fc.integer({ min: -1, max: 5 }), spacedText),
    fc.constant(['clear']),
  );
  fc.assert(fc.property(fc.array(op, { maxLength: 25 }), (ops) => {
    const model = new TranscriptModel();
    for (const [name, ...args] of ops) {
      const before = model.snapshot();
      const beforeText = model.text();
      const ids = before.segments.map((s) => s.id);
      const result = model[name](...args);
      const after = model.snapshot();
      switch (name) {
        case 'setText':
          assert.equal(result, args[0].trim() !== beforeText);
          assert.equal(model.text(), result ? args[0].trim() : beforeText);
          break;
        case 'replaceWord':
          if (!result) assert.deepEqual(after, before, 'a refused word edit changes nothing');
          break;
        case 'markAudioFreed':
          assert.ok(model.audioBase <= model.segmentCount());
          break;
        case 'replaceRecordedAudio': {
          const kept = Math.min(model.audioBase, before.segments.length);
          assert.deepEqual(after.segments.slice(0, kept), before.segments.slice(0, kept), 'what came before the recording stays');
          break;
        }
      }
      // The snapshot taken before the step is a copy the step did not touch.
      assert.deepEqual(before.segments.map((s) => s.id), ids);
      const afterIds = after.segments.map((s) => s.id);
      assert.equal(new Set(afterIds).size, afterIds.length, 'segment ids stay unique');
      assert.ok(afterIds.every((id) => Number.isInteger(id) && id >= 0 && id < model.nextId()));
      assert.equal(model.hasContent(), model.text() !== '');
      assert.equal(model.text(), [...after.segments.map((s) => s.text), after.partial].map((t) => t.trim()).filter((t) => t !== '').join(' '));
    }
  }), runs);
});
