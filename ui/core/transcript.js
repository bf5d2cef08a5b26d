// @ts-check
// The session transcript: live segments, the partial text, and which segments still have
// their audio in the back end's recording (so a final pass replaces only those).

import { isBlank } from './text.js';

/**
 * @typedef {{ id: number, text: string }} Segment
 * @typedef {{ segments: Segment[], partial: string }} TranscriptSnapshot
 */

export class TranscriptModel {
  constructor() {
    /** @type {Segment[]} */
    this.segments = [];
    this.partial = '';
    /** added to the recogniser's segment numbers during the current recording */
    this.idOffset = 0;
    /** how many leading segments no longer have audio in the back end's recording */
    this.audioBase = 0;
  }

  beginRecording() {
    this.idOffset = this.nextId();
    this.partial = '';
  }

  /** @param {string} text */
  applyPartial(text) {
    this.partial = text;
  }

  /**
   * @param {number} id the recogniser's number, counted from 0 in each run
   * @param {string} text
   */
  applyFinal(id, text) {
    this.partial = '';
    const fullId = id + this.idOffset;
    const existing = this.segments.find((s) => s.id === fullId);
    if (existing) existing.text = text;
    else this.segments.push({ id: fullId, text });
  }

  /**
   * The final pass's text takes the place of every segment recorded since the audio was last freed.
   * @param {string} text
   */
  replaceRecordedAudio(text) {
    const next = this.nextId();
    this.segments = this.segments.slice(0, this.audioBase);
    this.partial = '';
    if (!isBlank(text)) this.segments.push({ id: next, text });
  }

  /** @param {number} [count] */
  markAudioFreed(count = this.segments.length) {
    this.audioBase = Math.min(count, this.segments.length);
  }

  /**
   * The user replaced the whole transcript.
   * @param {string} text
   * @returns {boolean} changed
   */
  setText(text) {
    const t = text.trim();
    if (t === this.text()) return false;
    const n = this.nextId();
    this.segments = t === '' ? [] : [{ id: n, text: t }];
    this.partial = '';
    return true;
  }

  /**
   * The user replaced one word of a segment.
   * @param {number} segmentId
   * @param {number} wordIndex
   * @param {string} text
   * @returns {boolean} changed
   */
  replaceWord(segmentId, wordIndex, text) {
    const w = text.trim();
    const segment = this.segments.find((s) => s.id === segmentId);
    if (!segment || w === '') return false;
    const words = segment.text.split(/\s+/).filter((p) => p !== '');
    if (!Number.isInteger(wordIndex) || wordIndex < 0 || wordIndex >= words.length || words[wordIndex] === w) return false;
    words[wordIndex] = w;
    segment.text = words.join(' ');
    return true;
  }

  segmentCount() {
    return this.segments.length;
  }

  clear() {
    this.segments = [];
    this.partial = '';
    this.idOffset = 0;
    this.audioBase = 0;
  }

  hasContent() {
    return this.segments.some((s) => !isBlank(s.text)) || !isBlank(this.partial);
  }

  text() {
    return [...this.segments.map((s) => s.text), this.partial]
      .map((t) => t.trim())
      .filter((t) => t !== '')
      .join(' ');
  }

  /** @returns {TranscriptSnapshot} */
  snapshot() {
    return { segments: this.segments.map((s) => ({ id: s.id, text: s.text })), partial: this.partial };
  }

  nextId() {
    return this.segments.reduce((max, s) => Math.max(max, s.id + 1), 0);
  }
}
