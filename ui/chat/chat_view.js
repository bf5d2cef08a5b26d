// @ts-check
// The chat view below the header and notice bar: processing, failure, result, transcript,
// attachments and the key hints.
import { h } from 'preact';
import { ProcessingView, ProcessErrorPanel } from './processing_view.js';
import { ResultCard } from './result_card.js';
import { TranscriptView } from './transcript_view.js';
import { AttachmentArea } from '../attachments/attachment_area.js';
import { attachmentsCopyText } from '../attachments/intake.js';

/**
 * @param {{ model: { state: string, editing: boolean }, progress: any, error: any, result: any,
 *   transcript: import('../core/transcript.js').TranscriptSnapshot, send: (action: any) => void,
 *   intake: ReturnType<typeof import('../attachments/attachment_area.js').AttachmentIntake>,
 *   onRepair: () => void, onSetupServer: () => void, offerVocabulary: (word: string) => boolean }} props
 */
export function ChatView({ model, progress, error, result, transcript, send, intake, onRepair, onSetupServer, offerVocabulary }) {
  const { state, editing } = model;
  const showResult = state === 'result' && result;
  const retry = () => send({ type: 'PROCESS_RETRY' });
  return [
    state === 'processing' ? h(ProcessingView, { key: 'processing', progress }) : null,
    state === 'idle' && error ? h(ProcessErrorPanel, { key: 'error', error, onRetry: retry, onRepair, onSetupServer }) : null,
    h(
      'div',
      { key: 'body', class: 'chat-body' },
      showResult
        ? h(ResultCard, {
            result,
            attachmentText: intake.items.length ? attachmentsCopyText(intake.items) : undefined,
            onRegenerate: retry,
          })
        : null,
      h(TranscriptView, { snapshot: transcript, state, editing, send, tokens: showResult ? result.tokensIn : undefined, offerVocabulary }),
    ),
    h(AttachmentArea, { key: 'attachments', ...intake }),
    h('div', { key: 'hints', class: 'hint-line' }, showResult ? 'C = copy · Y = next step · Esc = stop / hide' : 'Y = next step · Esc = stop / hide'),
  ];
}
