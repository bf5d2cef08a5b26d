// @ts-check
// Checks the model's analysis against the speaker's own words and writes the final prompt.

import { collapseSpaces, cutUtf16 } from './text.js';

/**
 * @typedef {{ text: string, evidence: string, repeats_task?: true, turned_down?: true }} ParsedItem
 * @typedef {{ task_type: string, task: string, role: { value: string, evidence: string } | null,
 *   context: ParsedItem[], constraints: ParsedItem[],
 *   output_format: { text: string, evidence: string, repeats_task?: true } | null,
 *   missing_info: string[] }} ParsedAnalysis
 * @typedef {{ task_type: string, task: string, role: string | null, context: string[],
 *   constraints: string[], output_format: string | null, missing_info: string[] }} ValidatedAnalysis
 * @typedef {'no-evidence' | 'evidence-not-in-transcript' | 'invented-number' | 'from-attachment'} DropReason
 * @typedef {{ field: 'role' | 'task' | 'context' | 'constraints' | 'output_format', text: string, reason: DropReason }} DroppedDetail
 * @typedef {{ count: number, items: DroppedDetail[] }} Dropped
 * @typedef {{ transcript: string, stage0: string, clean: string, attachmentTexts?: string[] }} ValidationSources
 * @typedef {{ name: string, type: string, preview?: string }} AttachmentSummary
 */

export const MAX_QUESTIONS = 3;
export const MAX_QUESTION_LENGTH = 160;
const MIN_ATTACHMENT_WORD = 4;
const SIMILAR_PREFIX = 5;

export const STOP_WORDS = Object.freeze(new Set([
  'a', 'an', 'the', 'and', 'or', 'but', 'of', 'to', 'for', 'from', 'in', 'on', 'at', 'by', 'with', 'as',
  'into', 'onto', 'about', 'this', 'that', 'these', 'those', 'it', 'its', "it's", 'is', 'are', 'was',
  'were', 'be', 'been', 'being', 'am', 'do', 'does', 'did', 'done', 'has', 'have', 'had', 'will',
  'would', 'can', 'could', 'should', 'shall', 'may', 'might', 'must', 'i', 'me', 'my', 'mine', 'we',
  'us', 'our', 'ours', 'you', 'your', 'yours', 'he', 'him', 'his', 'she', 'her', 'they', 'them',
  'their', 'there', 'here', 'so', 'then', 'just', 'also', 'really', 'very', 'please', 'help', 'want',
  'wants', 'wanted', 'need', 'needs', 'needed', 'like', "i'm", 'im', 's', 't', 'some', 'any', 'all',
  'assumed', 'which', 'what', 'who', 'whom', 'whose', 'when', 'where', 'how', 'make', 'sure', 'get',
  'got', 'let', 'lets', "let's", 'user', 'person', 'task', 'request', 'goal', 'keep', 'tone', 'style',
  'format', 'required', 'include', 'including', 'use', 'using',
]));

export const IRREGULAR_FORMS = Object.freeze(new Map([
  ['written', 'write'], ['wrote', 'write'], ['built', 'build'], ['made', 'make'], ['ran', 'run'],
  ['sent', 'send'], ['taken', 'take'], ['took', 'take'], ['given', 'give'], ['gave', 'give'], ['no', 'not'],
]));

const hasDigit = (/** @type {string} */ s) => /[0-9]/.test(s);

/** @param {string} text */
export function normalizeForMatch(text) {
  return collapseSpaces(text.toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, ' '));
}

/**
 * Numbers as compared strings; a comma before exactly three digits is a thousands separator.
 * @param {string} text
 * @returns {string[]}
 */
export function numbersIn(text) {
  return (text.match(/[0-9]+(?:[.,][0-9]+)*/g) || []).map((n) => n.replace(/,(?=[0-9]{3}(?![A-Za-z0-9_]))/g, ''));
}

/** @param {string} word */
export function stemWord(word) {
  const irregular = IRREGULAR_FORMS.get(word);
  if (irregular !== undefined) return irregular;
  if (hasDigit(word) || word.length <= 3) return word;
  if (word.length > 4 && word.endsWith('ies')) return `${word.slice(0, -3)}y`;
  if (!word.endsWith('ss')) {
    for (const ending of ['ing', 'ed', 'es', 's']) {
      if (word.endsWith(ending) && word.length - ending.length >= 3) return word.slice(0, -ending.length);
    }
  }
  return word;
}

/** @param {string} text */
export function contentWords(text) {
  return normalizeForMatch(text)
    .split(' ')
    .filter((w) => w !== '' && !STOP_WORDS.has(w))
    .map(stemWord)
    .filter((w) => !STOP_WORDS.has(w));
}

/**
 * @param {string} a
 * @param {string} b
 */
export function similarWords(a, b) {
  if (a === b) return true;
  if (a.length < 4 || b.length < 4 || hasDigit(a) || hasDigit(b)) return false;
  const n = Math.min(SIMILAR_PREFIX, a.length, b.length);
  return a.slice(0, n) === b.slice(0, n) && Math.abs(a.length - b.length) <= 3;
}

/**
 * @param {string[]} words
 * @param {string[]} reference
 */
export function coveredBy(words, reference) {
  return words.every((w) => reference.some((r) => similarWords(w, r)));
}

/**
 * The items that say more than the reference and than every fuller item.
 * @param {string} referenceText
 * @param {string[]} items
 */
export function dropRepeats(referenceText, items) {
  const r = contentWords(referenceText);
  const w = items.map(contentWords);
  return items.filter((_, i) => {
    if (w[i].length === 0 || coveredBy(w[i], r)) return false;
    return !w.some((wj, j) => j !== i && (wj.length > w[i].length || (wj.length === w[i].length && j < i)) && coveredBy(w[i], wj));
  });
}

/**
 * @param {string[]} contextWords
 * @param {string[]} constraintWords
 */
export function overlapsConstraint(contextWords, constraintWords) {
  const shared = contextWords.filter((w) => constraintWords.some((c) => similarWords(w, c)));
  const rest = contextWords.filter((w) => !constraintWords.some((c) => similarWords(w, c)));
  return shared.length >= 2 && rest.length <= 1 && !rest.some(hasDigit);
}

/** @param {string} text */
export function tidyItem(text) {
  let t = collapseSpaces(text)
    .replace(/^(?:(?:and|so|but|also|oh|yeah)(?:\s*,\s*|\s+))+/i, '')
    .replace(/[\s,;]+$/, '');
  if (t === '') return '';
  const first = String.fromCodePoint(/** @type {number} */ (t.codePointAt(0)));
  return first.toUpperCase() + t.slice(first.length);
}

/** @param {string} text */
function longWords(text) {
  return [...new Set(normalizeForMatch(text).split(' ').filter((w) => w.length >= MIN_ATTACHMENT_WORD))];
}

/**
 * Words of the task that only an attachment's text holds.
 * @param {string} task
 * @param {ValidationSources} sources
 */
export function wordsFromAttachments(task, sources) {
  const attachments = sources.attachmentTexts || [];
  if (attachments.length === 0) return [];
  const spoken = [sources.transcript, sources.stage0, sources.clean].flatMap(longWords);
  const attached = attachments.map((t) => new Set(longWords(t)));
  return longWords(task).filter(
    (w) => !spoken.some((s) => s.startsWith(w) || w.startsWith(s)) && attached.some((set) => set.has(w)),
  );
}

/**
 * @param {ParsedAnalysis} parsed
 * @param {ValidationSources} sources
 * @returns {{ analysis: ValidatedAnalysis, dropped: Dropped }}
 */
export function validateAnalysis(parsed, sources) {
  const spoken = [sources.transcript, sources.stage0, sources.clean];
  const normalized = spoken.map(normalizeForMatch);
  const sourceNumbers = new Set(spoken.flatMap(numbersIn));
  const invents = (/** @type {string} */ text) => numbersIn(text).some((n) => !sourceNumbers.has(n));
  /** @type {DroppedDetail[]} */
  const dropped = [];

  /**
   * @param {DroppedDetail['field']} field
   * @param {string} text collapsed
   * @param {string} evidence
   */
  const checkEvidence = (field, text, evidence) => {
    if (evidence.trim() === '') {
      dropped.push({ field, text, reason: 'no-evidence' });
      return false;
    }
    const quote = normalizeForMatch(evidence);
    if (quote !== '' && normalized.some((n) => n.includes(quote))) {
      if (!invents(text)) return true;
      dropped.push({ field, text, reason: 'invented-number' });
      return false;
    }
    dropped.push({ field, text, reason: 'evidence-not-in-transcript' });
    return false;
  };

  let role = null;
  if (parsed.role) {
    const t = collapseSpaces(parsed.role.value);
    if (t !== '' && checkEvidence('role', t, parsed.role.evidence)) role = t;
  }

  let task = collapseSpaces(parsed.task);
  const fromAttachments = task !== '' ? wordsFromAttachments(task, sources) : [];
  if (task === '' || invents(task) || fromAttachments.length > 0) {
    if (task !== '') dropped.push({ field: 'task', text: task, reason: fromAttachments.length > 0 ? 'from-attachment' : 'invented-number' });
    task = collapseSpaces(sources.clean);
  }
  const taskNumbers = new Set(numbersIn(task));
  /** @param {{ repeats_task?: boolean, turned_down?: boolean }} item @param {string} text */
  const labelled = (item, text) =>
    item.turned_down === true || (item.repeats_task === true && numbersIn(text).every((n) => taskNumbers.has(n)));

  /** @param {'context' | 'constraints'} field */
  const items = (field) => {
    /** @type {string[]} */
    const kept = [];
    for (const item of parsed[field]) {
      const t = collapseSpaces(item.text);
      if (t === '' || labelled(item, t)) continue;
      if (!checkEvidence(field, t, item.evidence)) continue;
      if (kept.some((k) => k.toLowerCase() === t.toLowerCase())) continue;
      kept.push(t);
    }
    return kept;
  };
  const context = items('context');
  const constraints = items('constraints');

  let outputFormat = null;
  if (parsed.output_format) {
    const t = collapseSpaces(parsed.output_format.text);
    if (t !== '' && !labelled({ repeats_task: parsed.output_format.repeats_task }, t) && checkEvidence('output_format', t, parsed.output_format.evidence)) {
      outputFormat = t;
    }
  }

  /** @type {string[]} */
  const questions = [];
  for (const q of parsed.missing_info) {
    if (questions.length >= MAX_QUESTIONS) break;
    const t = cutUtf16(collapseSpaces(q), MAX_QUESTION_LENGTH);
    if (t !== '' && !questions.some((k) => k.toLowerCase() === t.toLowerCase())) questions.push(t);
  }

  return {
    analysis: {
      task_type: parsed.task_type,
      task,
      role,
      context,
      constraints,
      output_format: outputFormat,
      missing_info: questions,
    },
    dropped: { count: dropped.length, items: dropped },
  };
}

const ASK_LINE = 'If anything is missing or unclear, ask me before answering.';

/**
 * @param {ValidatedAnalysis} analysis
 * @param {AttachmentSummary[]} [attachments]
 * @param {boolean} [askAlways]
 */
export function renderPrompt(analysis, attachments = [], askAlways = false) {
  const task = collapseSpaces(analysis.task);
  const constraints = dropRepeats(task, analysis.constraints.map(tidyItem).filter((t) => t !== ''));
  const constraintWords = constraints.map(contentWords);
  const context = dropRepeats(task, analysis.context.map(tidyItem).filter((t) => t !== '')).filter(
    (item) => !constraintWords.some((c) => overlapsConstraint(contentWords(item), c)),
  );
  let output = null;
  if (analysis.output_format !== null && analysis.output_format !== undefined) {
    const tidy = tidyItem(analysis.output_format);
    const kept = tidy === '' ? [] : dropRepeats([task, ...constraints].join(' '), [tidy]);
    output = kept.length > 0 ? kept[0] : null;
  }

  const lines = [];
  if (analysis.role) lines.push(`Role: ${collapseSpaces(analysis.role)}`);
  lines.push(`Task: ${task}`);
  if (context.length > 0) lines.push('Context:', ...context.map((c) => `- ${c}`));
  if (constraints.length > 0) lines.push('Constraints:', ...constraints.map((c) => `- ${c}`));
  if (output !== null) lines.push(`Output: ${output}`);
  if (attachments.length > 0) {
    lines.push('Attachments:', ...attachments.map((a) => `- [Attached: ${collapseSpaces(a.name)} (${collapseSpaces(a.type)})]`));
  }
  if (lines.length === 1) lines[0] = task;

  const questions = analysis.missing_info.map(collapseSpaces).filter((q) => q !== '');
  if (questions.length > 0) lines.push(ASK_LINE, `Likely missing: ${questions.join('; ')}`);
  else if (askAlways) lines.push(ASK_LINE);
  return lines.join('\n');
}

/**
 * The prompt made when no usable analysis exists.
 * @param {string} task
 * @param {AttachmentSummary[]} [attachments]
 */
export function renderMinimalPrompt(task, attachments = []) {
  return renderPrompt(
    { task_type: 'other', task, role: null, context: [], constraints: [], output_format: null, missing_info: [] },
    attachments,
    true,
  );
}
