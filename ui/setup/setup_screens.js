// @ts-check
// The setup wizard's screens: pure views of the wizard's state; every action comes in as a callback.
import { h } from 'preact';
import { ProgressBar, formatBytes, percentOf } from '../common/progress.js';
import { NO_SUMMON } from '../common/summon_in_effect.js';
import { ShortcutRecorder } from '../views/settings/shortcut_recorder.js';
import { chordText, downloadBytes, failureHint, gibibytes, graphicsLabel, progressLine } from './setup_helpers.js';
import { NETWORK_STEPS, holdYProblem, platformTexts } from './setup_steps.js';

const DEFAULT_CHORD = 'CommandOrControl+Shift+Y';

/** The bar with the line under it; a sliding bar without text when there is no report. */
export function SetupProgressBar({ report }) {
  const percent = report && !report.finishing ? percentOf(report.received, report.total) : null;
  return h(
    'div',
    { class: 'zuvo-setup-progress' },
    h(ProgressBar, { percent, label: 'Progress' }),
    report ? h('div', { class: 'zuvo-setup-progress-line' }, progressLine(report)) : null,
  );
}

export const BACK = 'Back to Zuvo as it was';

const actions = (...buttons) => h('div', { class: 'zuvo-setup-actions' }, ...buttons);
/** A screen's own action (with its check box), kept at the bottom edge while the screen scrolls. */
const footer = (...children) => h('div', { class: 'zuvo-view-footer' }, ...children);
const button = (text, onClick, disabled = false) => h('button', { type: 'button', onClick, disabled }, text);

/**
 * The failure panel; without `onRetry` it has no buttons. `onBack`: the way back to the setup that was
 * finished before this one was started again.
 * @param {{ message: string, hint?: string | null, onRetry?: () => void, onCopy?: () => void, copied?: boolean, onBack?: () => void }} props
 */
export function FailurePanel({ message, hint, onRetry, onCopy, copied, onBack }) {
  return h(
    'div',
    { class: 'zuvo-setup-failure', role: 'alert' },
    h('p', null, message),
    hint ? h('p', { class: 'zuvo-setup-hint' }, hint) : null,
    onRetry
      ? actions(button('Try again', onRetry), button(copied ? 'Copied' : 'Copy details', onCopy), onBack ? button(BACK, onBack) : null)
      : null,
  );
}

function Welcome({ w }) {
  const { facts, tier, selection, consentBox } = w;
  const hw = facts.hardware || {};
  return h(
    'section',
    { 'aria-label': 'Welcome', class: 'zuvo-setup-screen' },
    h('h3', null, 'Welcome to Zuvo'),
    h('p', null, 'Zuvo turns what you say into a clean, short prompt. Everything runs on this computer, and your voice and prompts never leave it.'),
    h('p', null, h('strong', null, 'The internet is needed only for this setup.'), ' Afterwards Zuvo works offline.'),
    w.onOpenAbout
      ? h(
          'div',
          { class: 'zuvo-setup-licences' },
          h('p', null, 'Zuvo, the language engine and the models it downloads each come with a licence.'),
          actions(button('View all licences', w.onOpenAbout)),
        )
      : null,
    h('h4', null, 'Your computer'),
    h(
      'ul',
      null,
      h('li', null, `${gibibytes(hw.ram_bytes)} GB memory`),
      h('li', null, `${hw.cpu_cores} processor cores`),
      h('li', null, graphicsLabel(hw.gpu)),
      h('li', null, `${formatBytes(hw.free_disk_bytes)} free disk space`),
    ),
    tier
      ? [
          h('h4', null, 'What will be installed'),
          h(
            'ul',
            null,
            h('li', null, `Language model: ${tier.llm_tag}`),
            h('li', null, 'Speech models: live recognition and an accuracy pass'),
            h(
              'li',
              null,
              `About ${formatBytes(downloadBytes(tier, facts.models))} to download, ${formatBytes(tier.installed_bytes)} on disk (you need at least ${formatBytes(tier.disk_needed_bytes)} free)`,
            ),
          ),
          footer(
            h(
              'label',
              { class: 'zuvo-setup-check' },
              h('input', { type: 'checkbox', checked: consentBox, onChange: (e) => w.setConsentBox(e.currentTarget.checked) }),
              ' I agree to download these (and install Ollama if it is missing).',
            ),
            actions(button('Continue', w.onContinue, !consentBox)),
          ),
        ]
      : h(FailurePanel, {
          message: selection && selection.result === 'unsupported' && selection.reason ? selection.reason : 'This computer is not supported.',
          hint: 'Zuvo cannot run on this computer.',
        }),
  );
}

const NETWORK_TEXTS = {
  ollama: ['Setting up the language engine', 'Zuvo uses Ollama to run the language model on your computer. It is installed if it is missing, then started.'],
  llm: ['Downloading the language model', 'This is the biggest download. You can close Zuvo and come back; it continues where it stopped.'],
  stt: ['Downloading the speech models', 'One model listens while you speak, another polishes the text afterwards.'],
};

function failureOf(w, step) {
  if (!w.failure || w.failure.step !== step) return null;
  return h(FailurePanel, {
    message: w.failure.message,
    hint: NETWORK_STEPS.includes(step) ? failureHint(w.failure.message) : null,
    onRetry: w.onRetry,
    onCopy: w.onCopy,
    copied: w.copied,
    onBack: w.onBack,
  });
}

function NetworkStep({ w, step, label }) {
  const [title, text] = NETWORK_TEXTS[step];
  const runs = w.running === step;
  return h(
    'section',
    { 'aria-label': label, class: 'zuvo-setup-screen' },
    h('h3', null, title),
    h('p', null, text),
    failureOf(w, step) || [
      h(SetupProgressBar, { report: runs ? w.report : null }),
      runs && step !== 'ollama' ? footer(actions(button('Cancel', w.onCancel))) : null,
    ],
  );
}

function Microphone({ w }) {
  const runs = w.running === 'microphone';
  return h(
    'section',
    { 'aria-label': 'Microphone', class: 'zuvo-setup-screen' },
    h('h3', null, 'Allow the microphone'),
    h('p', null, 'Zuvo listens only while you are recording, on this computer. Your computer will ask for permission.'),
    failureOf(w, 'microphone') || footer(actions(button(runs ? 'Waiting for your answer…' : 'Allow microphone', w.onRunCurrent, runs))),
  );
}

const key = (name) => h('kbd', null, name);

function Summon({ w }) {
  const runs = w.running === 'summon';
  const busy = runs || w.skipping;
  const os = w.facts.hardware && w.facts.hardware.os;
  const chord = chordText(os, w.facts.chord);
  const parts = chord.split('+');
  // Each key of the chord as a key cap; a text that is no chord as it is.
  const keys = parts.includes('') ? [key(chord)] : parts.flatMap((part, i) => (i ? ['+', key(part)] : [key(part)]));
  return h(
    'section',
    { 'aria-label': 'Summon key', class: 'zuvo-setup-screen' },
    h('h3', null, 'How you call Zuvo'),
    h(
      'p',
      null,
      'Hold the ', key('Y'), ` key anywhere to summon Zuvo. ${platformTexts(os, w.facts.chord, holdYProblem(w.keyboard)).holdYNeeds} If you prefer, use `,
      ...keys, ' instead.',
    ),
    failureOf(w, 'summon'),
    // Neither Hold-Y nor that chord: another chord, recorded here, or none for now.
    w.chordRefused
      ? h(
          'div',
          { class: 'zuvo-setup-other-chord' },
          h('p', null, 'Choose another shortcut: press Change, then the keys together.'),
          h(ShortcutRecorder, { chord: w.failure && w.failure.chord ? w.failure.chord : w.facts.chord || DEFAULT_CHORD, onChange: w.onChord, host: w.recorderHost }),
        )
      : null,
    // One choice at a time: each waits while the other is out with the back end.
    footer(
      actions(
        button(runs ? 'Waiting…' : 'Turn on hold-Y', w.onRunCurrent, busy),
        button(`Skip and use ${chord} instead`, w.onSkip, busy),
        w.chordRefused ? button('Go on without a summon', w.onGoOnWithout, busy) : null,
      ),
    ),
  );
}

function Done({ w }) {
  return h(
    'section',
    { 'aria-label': 'Done', class: 'zuvo-setup-screen' },
    h('h3', null, 'Zuvo is ready'),
    h('p', null, 'Summon Zuvo with: ', h('strong', null, w.summonText ?? '…')),
    w.summonText === NO_SUMMON
      ? h('p', null, 'Until then, open Zuvo from its icon in the tray (Show / Hide), or start Zuvo from your applications menu.')
      : null,
    h(
      'ol',
      null,
      h('li', null, 'Press Y and speak your thoughts, however messy.'),
      h('li', null, 'Press Y again: Zuvo cleans them up into a short prompt.'),
      h('li', null, 'Press Copy and paste it into your AI tool.'),
    ),
    footer(
      h(
        'label',
        { class: 'zuvo-setup-check' },
        h('input', { type: 'checkbox', checked: w.autostart, onChange: (e) => w.setAutostart(e.currentTarget.checked) }),
        ' Start Zuvo when I log in',
      ),
      actions(button('Start using Zuvo', w.onFinish, w.finishing), w.onOpenAbout ? button('About and licences', w.onOpenAbout) : null),
    ),
  );
}

/** The current step's screen. */
export function StepScreen({ w, current, labels }) {
  if (current === 'welcome') return h(Welcome, { w });
  if (current === 'microphone') return h(Microphone, { w });
  if (current === 'summon') return h(Summon, { w });
  if (current === 'done') return h(Done, { w });
  return h(NetworkStep, { w, step: current, label: labels[current] });
}
