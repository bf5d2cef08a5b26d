// @ts-check
// Attachment intake of the chat page: dropped and pasted files read by the back end one after the
// other, pasted text, the page's own limits, and what the session controller is told.
import { toWellFormed } from '../common/bridge.js';
import { cutUtf16 } from '../core/text.js';

/**
 * @typedef {{ id: string, name: string, type: string, size: number, text: string, truncated?: boolean }} ChatAttachment
 * @typedef {{ id: number, message: string }} IntakeError
 * @typedef {{ name: string, type_label: string, size_bytes: number, text: string, truncated: boolean }} Attachment
 * @typedef {{ fromPath(path: string): Promise<Attachment>, fromBytes(name: string, bytes: ArrayBuffer): Promise<Attachment> }} AttachmentReader
 * @typedef {{ items: ChatAttachment[], errors: IntakeError[], dragging: boolean }} IntakeState
 * @typedef {{ names: string[], errorId: number | null }} Batch the files of one drop or paste left out by the count, and their line
 */

export const MAX_ATTACHMENTS = 10;
export const MAX_FILE_BYTES = 5242880;
export const MAX_TOTAL_BYTES = 10485760;
const MAX_ERRORS = 3;
const PREVIEW_LENGTH = 1500;

/** @param {number} n */
export function formatFileSize(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

const COUNT_LIMIT = 'You can attach up to 10 files. Remove one to add another.';
const NAMED_LEFT_OUT = 4; // more files left out than this: the first three are named, then how many more

/**
 * @param {ChatAttachment[]} items
 * @param {number} size
 */
export function attachmentLimitMessage(items, size) {
  if (items.length >= MAX_ATTACHMENTS) return COUNT_LIMIT;
  if (size > MAX_FILE_BYTES) return `This file is ${formatFileSize(size)}; the limit is 5.0 MB per file.`;
  if (items.reduce((sum, a) => sum + a.size, 0) + size > MAX_TOTAL_BYTES) return 'Attachments can add up to 10.0 MB in total. Remove one to add this.';
  return null;
}

/**
 * @param {string} id
 * @param {string} text
 * @returns {ChatAttachment | null}
 */
export function pastedTextAttachment(id, text) {
  // eslint-disable-next-line no-control-regex
  const clean = text.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g, '').replace(/\r\n?/g, '\n').trim();
  if (clean === '') return null;
  return { id, name: 'Pasted text', type: 'pasted text', size: new TextEncoder().encode(clean).length, text: clean };
}

/**
 * The one line for the files of one drop or paste that the count limit left out.
 * @param {string[]} names in the order they came
 */
export function leftOutText(names) {
  if (names.length <= 1) return COUNT_LIMIT;
  const shown = names.length <= NAMED_LEFT_OUT ? names : [...names.slice(0, 3), `${names.length - 3} more`];
  return `You can attach up to 10 files, so ${names.length} were left out: ${shown.slice(0, -1).join(', ')} and ${shown.at(-1)}.`;
}

/** @param {string} name */
export const alreadyAttachedText = (name) => `${name} is already attached.`;
/** @param {string} name */
export const replacedText = (name) => `${name} has changed; the attached copy now holds its new text.`;

/** @param {unknown} failure */
export function attachmentErrorText(failure) {
  if (failure && typeof failure === 'object' && typeof (/** @type {any} */ (failure).message) === 'string') return /** @type {any} */ (failure).message;
  if (typeof failure === 'string' && failure !== '') return failure;
  return 'This file could not be read.';
}

// Why the web host could not give the page a dropped file's path.
const REFUSED_DROPS = {
  'not-local': 'Only files on this computer can be attached. Save it here first, then drop it again.',
  'name-not-utf8': "This file's name holds characters Zuvo cannot read. Rename the file, then drop it again.",
};

/** @param {unknown} reason */
export function refusedDropText(reason) {
  return typeof reason === 'string' && Object.hasOwn(REFUSED_DROPS, reason) ? REFUSED_DROPS[/** @type {keyof typeof REFUSED_DROPS} */ (reason)] : attachmentErrorText(null);
}

/** @param {string} text */
export function codeFence(text) {
  // One pass: a pasted text can hold hundreds of thousands of runs, too many to spread as arguments.
  let longest = 0;
  for (let i = 0, run = 0; i < text.length; i++) {
    run = text.charCodeAt(i) === 96 ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  return '`'.repeat(Math.max(3, longest + 1));
}

/** @param {ChatAttachment[]} items */
export function attachmentsCopyText(items) {
  return items
    .map((a) => {
      const fence = codeFence(a.text);
      return `Attachment: ${a.name} (${a.type})${a.truncated === true ? ' (cut, the file is longer)' : ''}\n${fence}\n${a.text}\n${fence}`;
    })
    .join('\n\n');
}

/**
 * The two back-end reads. The file name is made well-formed before it is percent-encoded (a lone
 * surrogate would make encodeURIComponent throw); the bytes always go as an ArrayBuffer.
 * @param {Pick<import('../common/bridge.js').Bridge, 'invoke'>} bridge
 * @returns {AttachmentReader}
 */
export function attachmentReader(bridge) {
  return {
    fromPath: (path) => bridge.invoke('attachment_from_path', { path }),
    fromBytes: (name, bytes) =>
      bridge.invoke('attachment_from_bytes', bytes, { headers: { 'x-file-name': encodeURIComponent(toWellFormed(name)) } }),
  };
}

/**
 * The intake's state and rules, without the DOM: the chat page feeds it the drop phases and the
 * pastes, and re-renders on `onChange`.
 * @param {{ send(action: any): void, reader: AttachmentReader, onChange(state: IntakeState): void }} options
 */
export function createIntake({ send, reader, onChange }) {
  /** @type {IntakeState} */
  let state = { items: [], errors: [], dragging: false };
  let hovering = false;
  let counter = 1;
  /** @type {Promise<void>} */
  let chain = Promise.resolve();
  /** The path each dropped attachment was read from, by id. @type {Map<string, string>} */
  const paths = new Map();

  const update = (/** @type {Partial<IntakeState>} */ change) => {
    state = { ...state, ...change };
    onChange(state);
  };
  const announce = () =>
    send({
      type: 'ATTACHMENTS_SET',
      items: state.items.map((a) => ({ name: a.name, type: a.type, preview: cutUtf16(a.text, PREVIEW_LENGTH) })),
    });
  /** @returns {number} the new error's id */
  const error = (/** @type {string} */ message) => {
    const id = counter++;
    update({ errors: [...state.errors, { id, message }].slice(-MAX_ERRORS) });
    return id;
  };
  /** @returns {boolean} whether the limits let it in */
  const add = (/** @type {ChatAttachment} */ attachment) => {
    const limit = attachmentLimitMessage(state.items, attachment.size);
    if (limit) {
      error(limit);
      return false;
    }
    update({ items: [...state.items, attachment] });
    announce();
    return true;
  };
  // A file already held, read from the same path or giving the same name and text, is not taken twice.
  const heldFrom = (/** @type {string | undefined} */ path) => (path === undefined ? undefined : state.items.find((a) => paths.get(a.id) === path));
  const sameContent = (/** @type {ChatAttachment} */ a, /** @type {ChatAttachment} */ b) => a.name === b.name && a.size === b.size && a.text === b.text;
  const heldLike = (/** @type {ChatAttachment} */ b) => state.items.find((a) => sameContent(a, b));
  /** A file read again from the path of `old`: unchanged it is refused, changed it takes the old copy's place. */
  const replace = (/** @type {ChatAttachment} */ old, /** @type {ChatAttachment} */ item) => {
    if (sameContent(old, item)) return void error(alreadyAttachedText(old.name));
    const others = state.items.filter((a) => a.id !== old.id);
    const limit = attachmentLimitMessage(others, item.size);
    const like = heldLike(item);
    if (limit) return void error(limit);
    if (like) return void error(alreadyAttachedText(like.name));
    update({ items: state.items.map((a) => (a.id === old.id ? { ...item, id: old.id } : a)) });
    announce();
    error(replacedText(item.name));
  };
  /** The files of one drop or paste that the count limit left out share one line. */
  const countRefusal = (/** @type {Batch} */ batch, /** @type {string} */ name) => {
    batch.names.push(name);
    const message = leftOutText(batch.names);
    if (batch.errorId !== null && state.errors.some((e) => e.id === batch.errorId)) {
      update({ errors: state.errors.map((e) => (e.id === batch.errorId ? { id: e.id, message } : e)) });
    } else {
      batch.errorId = error(message);
    }
  };
  const fromAnswer = (/** @type {Attachment} */ a) => {
    /** @type {ChatAttachment} */
    const item = { id: `a ${counter++}`, name: a.name, type: a.type_label, size: a.size_bytes, text: a.text };
    if (a.truncated !== undefined) item.truncated = a.truncated;
    return item;
  };
  /**
   * Each read starts once the one before it has finished, whatever its outcome.
   * @param {{ name: string, size: number, path?: string, read: () => Promise<Attachment> }} file
   * @param {Batch} batch the drop or paste it came with
   */
  const queue = (file, batch) => {
    chain = chain.then(async () => {
      const limit = attachmentLimitMessage(state.items, file.size);
      // A file held from the same path is read again: it may have changed on disk since.
      if (heldFrom(file.path)) await readAndAdd(file);
      else if (limit === COUNT_LIMIT) countRefusal(batch, file.name);
      else if (limit) error(limit);
      else await readAndAdd(file);
    });
    return chain;
  };
  const readAndAdd = async (/** @type {{ path?: string, read: () => Promise<Attachment> }} */ file) => {
    try {
      const item = fromAnswer(await file.read());
      // Looked up after the read: the chip may have been removed meanwhile.
      const held = heldFrom(file.path);
      const like = heldLike(item);
      if (held) replace(held, item);
      else if (like) error(alreadyAttachedText(like.name));
      else if (add(item) && file.path !== undefined) paths.set(item.id, file.path);
    } catch (e) {
      error(attachmentErrorText(e));
    }
  };
  /** @returns {Batch} */
  const newBatch = () => ({ names: [], errorId: null });

  return {
    get state() {
      return state;
    },
    get idle() {
      return chain;
    },
    /**
     * One phase of a file drag over the window: the paths of its files, and why each of its other
     * files has none (`refused`).
     * @param {{ type: string, paths?: unknown, refused?: unknown }} event
     * @param {boolean} enabled
     */
    drag(event, enabled) {
      const dropped = Array.isArray(event.paths) ? event.paths.filter((p) => typeof p === 'string') : [];
      const refused = Array.isArray(event.refused) ? event.refused : [];
      switch (event.type) {
        case 'enter':
          hovering = dropped.length > 0;
          return update({ dragging: enabled && hovering });
        case 'over':
          return update({ dragging: enabled && hovering });
        case 'leave':
          hovering = false;
          return update({ dragging: false });
        case 'drop':
          hovering = false;
          update({ dragging: false });
          if (dropped.length === 0 && refused.length === 0) return undefined;
          if (!enabled) return void error('Wait until the prompt is ready, then add files.');
          const batch = newBatch();
          for (const path of dropped) {
            queue({ name: path.slice(path.lastIndexOf('/') + 1) || path, size: 0, path, read: () => reader.fromPath(path) }, batch);
          }
          // Every dropped file gives a chip or an error: those without a path too, after the others.
          for (const reason of refused) chain = chain.then(() => void error(refusedDropText(reason)));
          return undefined;
      }
      return undefined;
    },
    /**
     * A paste outside editable fields; true when the page's default paste is to be suppressed.
     * @param {{ files: ArrayLike<File>, text: string }} clipboard
     */
    paste({ files, text }) {
      if (files.length > 0) {
        const batch = newBatch();
        for (const file of Array.from(files)) {
          const name = file.name || 'attachment';
          queue({ name, size: file.size, read: async () => reader.fromBytes(name, await file.arrayBuffer()) }, batch);
        }
        return true;
      }
      if (text.trim() === '') return false;
      const attachment = pastedTextAttachment(`a ${counter++}`, text);
      if (attachment) add(attachment);
      return true;
    },
    /** @param {string} id */
    remove(id) {
      paths.delete(id);
      update({ items: state.items.filter((a) => a.id !== id) });
      announce();
    },
    /** @param {number} id */
    dismissError(id) {
      update({ errors: state.errors.filter((e) => e.id !== id) });
    },
    /** `app:attachments-clear`: the controller cleared its own copy; nothing is sent. */
    clear() {
      paths.clear();
      update({ items: [], errors: [] });
    },
  };
}
