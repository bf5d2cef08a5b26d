// Evidence checks and prompt rendering: rule tables, dropped details, and the worked examples.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  validateAnalysis, renderPrompt, renderMinimalPrompt, numbersIn, stemWord, similarWords, normalizeForMatch,
  contentWords, dropRepeats, overlapsConstraint, tidyItem,
} from './render.js';
import { ANALYSIS_EXAMPLES } from './prompts.js';
import { parseAnalysisAnswer } from './pipeline.js';

test('numbersIn', () => {
  const cases = [
    ['1,500 words', ['1500']],
    ['1500', ['1500']],
    ['1,234.5', ['1234.5']],
    ['3,14', ['3,14']],
    ['1,5000', ['1,5000']],
    ['7 and 7.0', ['7', '7.0']],
    ['1,000,000 or 2,500x', ['1000000', '2500']],
    ['v2.3.1, then 10.', ['2.3.1', '10']],
    ['version ٣ (Arabic-Indic digit) is not a digit', []],
    ['no numbers', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(numbersIn(text), want, text);
});

test('stemWord', () => {
  const cases = [
    ['written', 'write'], ['wrote', 'write'], ['built', 'build'], ['made', 'make'], ['ran', 'run'],
    ['sent', 'send'], ['taken', 'take'], ['took', 'take'], ['given', 'give'], ['gave', 'give'], ['no', 'not'],
    ['cities', 'city'], ['ties', 'tie'], ['tables', 'tabl'], ['uses', 'use'], ['booked', 'book'],
    ['ring', 'ring'], ['glass', 'glass'], ['painting', 'paint'], ['bus', 'bus'], ['mp3s', 'mp3s'],
    ['wanted', 'want'], ['lies', 'lie'], ['going', 'going'], ['making', 'mak'],
  ];
  for (const [word, want] of cases) assert.equal(stemWord(word), want, word);
});

test('similarWords', () => {
  const cases = [
    ['tabl', 'table', true], ['paint', 'painting', true], ['short', 'shortest', true],
    ['run', 'running', false], ['run', 'run', true], ['7', '7', true], ['abc', 'abcd', false],
    ['paint', 'paintings', false], ['flight', 'flights', true], ['area1', 'area12', false],
    ['frien', 'featu', false], ['tabl', 'tabs', false],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(similarWords(a, b), want, `${a}/${b}`);
    assert.equal(similarWords(b, a), want, `${b}/${a}`);
  }
});

test('text forms, tidying, repeats and overlaps', () => {
  assert.equal(normalizeForMatch('The logs say: OOMKilled!'), 'the logs say oomkilled');
  assert.deepEqual(contentWords("I'm making the tables, please"), ['m', 'mak', 'tabl']);
  assert.deepEqual(contentWords('No, it was written'), ['not', 'write']);
  const tidy = [
    ['and so, keep it short;', 'Keep it short'],
    ['  Yeah , but  also   oh budget ,; ', 'Budget'],
    ['Android app', 'Android app'],
    ['so', 'So'],
    ['and ,', ''],
    ['éclair', 'Éclair'],
  ];
  for (const [text, want] of tidy) assert.equal(tidyItem(text), want, text);

  assert.deepEqual(dropRepeats('Write a short English email', ['Keep it short', 'In English', 'Formal tone']), ['Formal tone']);
  assert.deepEqual(dropRepeats('Plan a trip', ['Budget of 500 euros', '500 euros budget']), ['Budget of 500 euros']);
  assert.deepEqual(dropRepeats('Plan a trip', ['Cheap flights', 'Cheap flight options']), ['Cheap flight options']);
  assert.deepEqual(dropRepeats('Plan a trip', ['The', 'Trips']), [], 'no content words, or only task words');

  const cw = contentWords;
  assert.equal(overlapsConstraint(cw('The meeting is on Tuesday at 7 pm'), cw('Tuesday at 7 pm')), true);
  assert.equal(overlapsConstraint(cw('The meeting is on Tuesday at 7 pm in room 4'), cw('Tuesday at 7 pm')), false, 'two words left');
  assert.equal(overlapsConstraint(cw('Tuesday at 7 pm, room 4'), cw('Tuesday at 7 pm')), false, 'the rest holds a digit');
  assert.equal(overlapsConstraint(cw('On Tuesday'), cw('Tuesday at 7 pm')), false, 'one shared word');
});

const sourcesOf = (text, attachmentTexts) => ({ transcript: text, stage0: text, clean: text, attachmentTexts });
const parsed = (over) => ({ task_type: 'other', task: 'Plan the trip', role: null, context: [], constraints: [], output_format: null, missing_info: [], ...over });
const item = (text, evidence, labels = {}) => ({ text, evidence, ...labels });

test('validateAnalysis drops what the words do not back, and counts it', () => {
  const transcript = 'The logs say: OOMKilled. We can spend 150 euros on 1,500 words. Plan the trip.';
  const { analysis, dropped } = validateAnalysis(
    parsed({
      role: { value: ' Travel  agent ', evidence: '' },
      context: [
        item('Logs say OOMKilled', 'the logs say OOMKilled!'),
        item('Joined quote', 'logs say plan'),
        item('No quote', '  '),
        item('Blue paint', 'logs', { turned_down: true }),
        item('Repeats the task', 'Plan the trip', { repeats_task: true }),
        item('Trip for 3 people', 'Plan the trip', { repeats_task: true }),
        item('logs say OOMKilled', 'The logs say'),
        item('   ', 'logs'),
      ],
      constraints: [item('Budget of 200 euros', 'spend 150 euros'), item('1500 words', '1,500 words'), item('Friendly tone', 'Plan'), item('friendly  tone', 'plan')],
      output_format: item('A table', 'nowhere said', { repeats_task: true }),
      missing_info: ['Where  to?', 'where to?', 'x'.repeat(200), 'Fourth?', 'Fifth?'],
    }),
    sourcesOf(transcript),
  );
  assert.equal(analysis.role, null);
  assert.deepEqual(analysis.context, ['Logs say OOMKilled']);
  assert.deepEqual(analysis.constraints, ['1500 words', 'Friendly tone']);
  assert.equal(analysis.output_format, null, 'a repeating output format goes unchecked and uncounted');
  assert.deepEqual(analysis.missing_info, ['Where to?', 'x'.repeat(160), 'Fourth?']);
  assert.deepEqual(dropped, {
    count: 5,
    items: [
      { field: 'role', text: 'Travel agent', reason: 'no-evidence' },
      { field: 'context', text: 'Joined quote', reason: 'evidence-not-in-transcript' },
      { field: 'context', text: 'No quote', reason: 'no-evidence' },
      { field: 'context', text: 'Trip for 3 people', reason: 'invented-number' },
      { field: 'constraints', text: 'Budget of 200 euros', reason: 'invented-number' },
    ],
  });
});

test('the task is replaced for an invented number or a word only an attachment holds', () => {
  const invented = validateAnalysis(parsed({ task: 'Plan the 3 day trip' }), sourcesOf('plan the trip'));
  assert.equal(invented.analysis.task, 'plan the trip');
  assert.deepEqual(invented.dropped.items, [{ field: 'task', text: 'Plan the 3 day trip', reason: 'invented-number' }]);

  const task = 'Summarise the quarterly report';
  const spoken = sourcesOf('summarise the report');
  const attached = validateAnalysis(parsed({ task }), { ...spoken, attachmentTexts: ['The quarterly figures are in.'] });
  assert.equal(attached.analysis.task, 'summarise the report');
  assert.deepEqual(attached.dropped.items, [{ field: 'task', text: task, reason: 'from-attachment' }]);
  assert.equal(validateAnalysis(parsed({ task }), spoken).analysis.task, task);
  const prefix = validateAnalysis(parsed({ task: 'Summarise the reports' }), { ...spoken, attachmentTexts: ['reports'] });
  assert.equal(prefix.dropped.count, 0, 'a longer form of a spoken word is not imported');

  const blank = validateAnalysis(parsed({ task: '  ' }), sourcesOf('the  request'));
  assert.deepEqual([blank.analysis.task, blank.dropped.count], ['the request', 0]);
});

test('a question cut at 160 never splits a surrogate pair', () => {
  const q = `${'a'.repeat(159)}😀 and more`;
  const { analysis } = validateAnalysis(parsed({ missing_info: [q] }), sourcesOf('plan the trip'));
  assert.equal(analysis.missing_info[0], 'a'.repeat(159));
  assert.ok(analysis.missing_info[0].length <= 160);
  const exact = `${'a'.repeat(158)}😀 more`;
  assert.equal(validateAnalysis(parsed({ missing_info: [exact] }), sourcesOf('x')).analysis.missing_info[0], `${'a'.repeat(158)}😀`);
});

/** Validates and renders one of the worked examples against its own request. */
function renderExample(n) {
  const example = ANALYSIS_EXAMPLES[n - 1];
  const parsedExample = parseAnalysisAnswer(JSON.stringify(example.analysis));
  const { analysis, dropped } = validateAnalysis(parsedExample, sourcesOf(example.request));
  return { prompt: renderPrompt(analysis, example.attachments), dropped, analysis };
}

test('worked examples render as golden prompts', () => {
  const seven = renderExample(7);
  assert.equal(seven.dropped.count, 0);
  assert.ok(!seven.analysis.constraints.includes('Blue paint'));
  assert.equal(
    seven.prompt,
    [
      'Task: Plan repainting the living room.',
      'Context:',
      '- Two people painting the living room',
      '- The room gets little sunlight',
      '- A cat lives there',
      'Constraints:',
      '- Green paint',
      '- About 150 euros for paint and tools',
      '- Done on Saturday only',
      '- No strong-smelling products',
      'Output: A shopping list and a step-by-step plan',
    ].join('\n'),
  );

  assert.equal(
    renderExample(2).prompt,
    [
      'Task: Write a short announcement for the new dark mode feature.',
      'Constraints:',
      '- Under 80 words',
      '- Friendly tone',
      '- End with a link to the changelog',
      'If anything is missing or unclear, ask me before answering.',
      'Likely missing: What is the link to the changelog?',
    ].join('\n'),
  );

  const four = renderExample(4).prompt.split('\n');
  assert.deepEqual(four.slice(-2), ['Attachments:', '- [Attached: meeting-notes.docx (docx)]']);
});

test('bare task, role line, minimal prompt', () => {
  const only = { task_type: 'other', task: ' Name  my cat ', role: null, context: [], constraints: [], output_format: null, missing_info: [] };
  assert.equal(renderPrompt(only), 'Name my cat');
  assert.equal(renderPrompt({ ...only, role: ' Vet  nurse ' }), 'Role: Vet nurse\nTask: Name my cat');
  assert.equal(renderMinimalPrompt('fix  it'), 'fix it\nIf anything is missing or unclear, ask me before answering.');
  assert.equal(
    renderMinimalPrompt('fix it', [{ name: 'a  b.txt', type: 'text' }]),
    'Task: fix it\nAttachments:\n- [Attached: a b.txt (text)]\nIf anything is missing or unclear, ask me before answering.',
  );
});
