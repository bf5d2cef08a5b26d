// @ts-check
// The settings view: edits a local copy of the settings and sends it whole on Save; the word list,
// start at login, setup re-runs, updates and the reset act at once.
import { h } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../../common/bridge.js';
import { errorText } from '../../common/error_text.js';
import { useSummonInEffect } from '../../common/summon_in_effect.js';
import { chordLabel, chordTakenText, isChordTaken } from './chord.js';
import { HoldTimeTester } from './hold_time_tester.js';
import { ShortcutRecorder } from './shortcut_recorder.js';
import { UpdatePanel } from './update_panel.js';
import { WordListSection } from './word_list.js';

// Model sizes in binary gigabytes under the decimal name, independent of the locale.
export const modelSize = (bytes) => `${((Number(bytes) || 0) / 1073741824).toFixed(1)} GB`;

/** A copy of the settings with one field of one section replaced. */
const withField = (settings, section, field, value) => ({
  ...settings,
  [section]: { ...(settings[section] || {}), [field]: value },
});

/**
 * The value as shown: a change that comes while a pointer is pressed in the view waits until that
 * click is over, so nothing moves between the press and the release. Gives the shown value and
 * the pointer-down handler for the view.
 * @template T
 * @param {T} value
 * @returns {[T, (e: PointerEvent) => void]}
 */
function useStillWhilePressed(value) {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  latest.current = value;
  const pressed = useRef(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  useEffect(() => {
    if (!pressed.current) setShown(value);
  }, [value]);
  const onPointerDown = (e) => {
    if (pressed.current) return;
    const win = /** @type {Element} */ (e.currentTarget).ownerDocument.defaultView;
    if (!win) return;
    pressed.current = true;
    const release = () => {
      win.removeEventListener('pointerup', release, true);
      win.removeEventListener('pointercancel', release, true);
      // After the click that this release makes.
      win.setTimeout(() => {
        pressed.current = false;
        if (alive.current) setShown(latest.current);
      }, 0);
    };
    win.addEventListener('pointerup', release, true);
    win.addEventListener('pointercancel', release, true);
  };
  return [shown, onPointerDown];
}

// How often the microphone list is asked again while the view is open.
const DEVICE_POLL_MS = 2000;

/**
 * A refused save's line: a chord that another program holds in plain words, named by its keys; any
 * other refusal the back end's text.
 * @param {unknown} err
 * @param {any} sent the settings of that save
 */
const saveRefusal = (err, sent) =>
  isChordTaken(err) ? `${chordTakenText(chordLabel(sent.summon.chord))} Choose another shortcut and press Save.` : errorText(err);

/** @param {any[]} a @param {any[]} b */
const sameDevices = (a, b) =>
  a.length === b.length && a.every((d, i) => d && b[i] && d.name === b[i].name && d.is_default === b[i].is_default);

/**
 * @param {{ onBack: () => void, onRerunSetup: (repair: boolean) => Promise<void>, onOpenAbout: () => void, host?: Pick<import('../../common/bridge.js').Bridge, 'invoke' | 'listen' | 'dialog' | 'autostart' | 'getVersion'>, devicePollMs?: number }} props
 */
export function SettingsView({ onBack, onRerunSetup, onOpenAbout, host = bridge, devicePollMs = DEVICE_POLL_MS }) {
  const [settings, setSettings] = useState(/** @type {any} */ (null));
  const [loadError, setLoadError] = useState(/** @type {string | null} */ (null));
  const [devices, setDevices] = useState(/** @type {any[]} */ ([]));
  const [options, setOptions] = useState(/** @type {any[]} */ ([]));
  const [downloaded, setDownloaded] = useState(/** @type {boolean | null} */ (null));
  const [autostart, setAutostart] = useState(/** @type {boolean | null} */ (null));
  const [error, setErrorState] = useState(/** @type {string | null} */ (null));
  // Saves counted, the last one taken, and the save whose refusal the error line shows (0: the line
  // is not a save's).
  const saves = useRef({ count: 0, taken: 0, shown: 0 });
  const setError = (message, save = 0) => {
    saves.current.shown = message === null ? 0 : save;
    setErrorState(message);
  };
  const [saved, setSaved] = useState(false);
  const [confirmReset, setConfirmReset] = useState(false);
  const [reloadKey, setReloadKey] = useState(0);
  const [version, setVersion] = useState(/** @type {string | null} */ (null));
  const [shownError, onPointerDown] = useStillWhilePressed(error);
  // A footer that grows (a longer error) while the view is scrolled to its end keeps the end above
  // it, so no control is left under the footer.
  const viewRef = useRef(/** @type {HTMLElement | null} */ (null));
  const footerRef = useRef(/** @type {HTMLElement | null} */ (null));
  const footerHeight = useRef(0);
  useLayoutEffect(() => {
    const view = viewRef.current;
    const footer = footerRef.current;
    if (!view || !footer) return;
    const height = footer.offsetHeight;
    if (height === footerHeight.current) return;
    const grown = footerHeight.current === 0 ? 0 : height - footerHeight.current;
    footerHeight.current = height;
    // What is scrolled into view (a focused field, a found text) is not left under the footer.
    view.style.scrollPaddingBottom = `${height + 8}px`;
    if (grown > 0 && view.scrollTop + view.clientHeight >= view.scrollHeight - grown - 2) view.scrollTop += grown;
  });
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const inEffect = useSummonInEffect(host, null);
  // Local edits counted, with the count at each field's last edit.
  const edits = useRef({ count: 0, last: new Map() });
  const live = (fn) => (value) => alive.current && fn(value);
  const ignore = () => {};

  const readAutostart = () =>
    Promise.resolve()
      .then(() => host.autostart.isEnabled())
      .then(
        live((on) => setAutostart(on === true)),
        live(() => setAutostart(null)),
      );

  useEffect(() => {
    host.invoke('get_settings').then(live(setSettings), live((err) => setLoadError(errorText(err))));
    host.invoke('llm_options_list').then(live((list) => Array.isArray(list) && setOptions(list)), ignore);
    readAutostart();
    Promise.resolve()
      .then(() => host.getVersion())
      .then(live((v) => typeof v === 'string' && setVersion(v)), ignore);
  }, []);

  // Microphones come and go while the view is open: the list is asked again after each answer.
  useEffect(() => {
    /** @type {any} */
    let timer = null;
    const look = () =>
      host.invoke('audio_list_devices')
        .then(live((list) => Array.isArray(list) && setDevices((old) => (sameDevices(old, list) ? old : list))), ignore)
        .then(() => {
          if (alive.current) timer = setTimeout(look, devicePollMs);
        });
    look();
    return () => clearTimeout(timer);
  }, []);

  const modelId = settings?.llm?.model_id || '';
  const chosen = options.find((o) => o.id === modelId) || null;
  const tag = chosen ? chosen.tag : null;
  const tagRef = useRef(tag);
  tagRef.current = tag;
  useEffect(() => {
    setDownloaded(null);
    if (!tag) return;
    host.invoke('ollama_has', { tag }).then(
      // An answer for a tag that is no longer chosen is dropped.
      live((has) => tagRef.current === tag && setDownloaded(has === true ? true : has === false ? false : null)),
      ignore,
    );
  }, [tag]);

  if (!settings) {
    return h('section', { class: 'zuvo-settings', 'aria-label': 'Settings', ref: viewRef }, h('p', null, loadError ?? 'Loading…'));
  }

  const edit = (section, field, value) => {
    edits.current.count += 1;
    edits.current.last.set(`${section}.${field}`, edits.current.count);
    setSettings((now) => withField(now, section, field, value));
    setSaved(false);
  };

  // The form stays open while a save is out: the stored answer replaces only the fields the user
  // has not changed since the press, and "Saved." shows only when nothing was changed meanwhile.
  // A taken save clears the refusal of one before it; a refusal that comes after a later save was
  // taken is old news and not shown.
  const save = async () => {
    setError(null);
    setSaved(false);
    const pressed = edits.current.count;
    const n = ++saves.current.count;
    try {
      const stored = await host.invoke('set_settings', { settings });
      if (!alive.current) return false;
      saves.current.taken = Math.max(saves.current.taken, n);
      if (saves.current.shown !== 0 && saves.current.shown < n) setError(null);
      const since = [...edits.current.last].filter(([, at]) => at > pressed).map(([key]) => key.split('.'));
      setSettings((now) => since.reduce((next, [section, field]) => withField(next, section, field, now[section]?.[field]), stored));
      setSaved(since.length === 0);
      return true;
    } catch (err) {
      if (alive.current && n > saves.current.taken) setError(saveRefusal(err, settings), n);
      return false;
    }
  };

  // A setup that cannot start now (a take runs) says why on the error line.
  const rerun = async (/** @type {boolean} */ repair) => {
    setError(null);
    try {
      await onRerunSetup(repair);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
  };
  // The re-run pulls the model of the stored settings, so an unsaved choice is saved first.
  const downloadModel = async () => {
    if (await save()) await rerun(false);
  };

  const switchAutostart = async (on) => {
    setError(null);
    try {
      await (on ? host.autostart.enable() : host.autostart.disable());
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
    await readAutostart();
  };

  // The reset's steps run to the end whether or not the view is still shown; only the display waits
  // for it being there.
  const reset = async () => {
    setError(null);
    setConfirmReset(false);
    let defaults;
    try {
      defaults = await host.invoke('reset_everything');
    } catch (err) {
      if (alive.current) setError(errorText(err));
      return;
    }
    if (alive.current) setSettings(defaults);
    try {
      await host.autostart.disable();
    } catch {
      // the switch shows what is true after the read below
    }
    await readAutostart();
    if (!alive.current) return;
    setReloadKey((k) => k + 1);
    setSaved(false);
  };

  const summon = settings.summon || {};
  // The summon set does not work: the back end says why and what stands in, under the choice it is about.
  const notInEffect =
    inEffect && inEffect.notice && inEffect.mode === summon.mode
      ? h('p', { class: 'zuvo-help', role: 'status' }, inEffect.notice)
      : null;
  const device = settings.microphone?.device || '';
  const missing = device !== '' && !devices.some((d) => d.name === device);

  return h(
    'section',
    { class: 'zuvo-settings', 'aria-label': 'Settings', ref: viewRef, onPointerDownCapture: onPointerDown },
    h(
      'header',
      { class: 'zuvo-view-header' },
      h('button', { type: 'button', class: 'zuvo-back', 'aria-label': 'Back to chat', onClick: onBack }, '←'),
      h('h2', null, 'Settings'),
    ),
    group(
      'Summon Zuvo with',
      radio('longpress-y', 'Hold the Y key', summon.mode, (v) => edit('summon', 'mode', v)),
      summon.mode === 'longpress-y' ? notInEffect : null,
      radio('chord', 'A keyboard shortcut', summon.mode, (v) => edit('summon', 'mode', v)),
      summon.mode === 'chord'
        ? [h(ShortcutRecorder, { chord: summon.chord, host, onChange: (c) => edit('summon', 'chord', c) }), notInEffect]
        : [
            h(
              'label',
              { class: 'zuvo-row' },
              h('span', null, `Hold time: ${summon.threshold_ms} ms`),
              h('input', {
                type: 'range',
                class: 'zuvo-grow',
                min: 250,
                max: 900,
                step: 50,
                'aria-label': 'Hold time in milliseconds',
                value: summon.threshold_ms,
                onInput: (e) => edit('summon', 'threshold_ms', Number(e.currentTarget.value)),
              }),
            ),
            h(HoldTimeTester, { thresholdMs: summon.threshold_ms }),
          ],
    ),
    group(
      'Microphone',
      choice('Record from', 'Microphone', device, (v) => edit('microphone', 'device', v || null), [
        h('option', { value: '' }, 'System default'),
        missing ? h('option', { value: device }, `${device} (not connected)`) : null,
        devices.map((d) => h('option', { value: d.name }, d.is_default ? `${d.name} (default)` : d.name)),
      ]),
      missing ? h('p', { class: 'zuvo-help', role: 'status' }, 'That microphone is not connected, so the system default is used.') : null,
    ),
    group(
      'Language model',
      choice('Write prompts with', 'Language model', modelId, (v) => edit('llm', 'model_id', v || null), [
        h('option', { value: '' }, 'Automatic (best for this computer)'),
        options.map((o) =>
          h(
            'option',
            { value: o.id },
            `${o.tag} · ${modelSize(o.size_bytes)}${o.recommended ? ' · recommended' : ''}${o.fits ? '' : ' · may not fit'}`,
          ),
        ),
      ]),
      chosen && !chosen.tested ? h('p', { class: 'zuvo-help' }, 'This model has not been tested with Zuvo yet.') : null,
      chosen && chosen.warning ? h('p', { class: 'zuvo-error', role: 'alert' }, String(chosen.warning)) : null,
      chosen && downloaded === false
        ? h(
            'div',
            { class: 'zuvo-row' },
            h('span', null, 'This model is not downloaded yet.'),
            h('button', { type: 'button', onClick: downloadModel }, 'Download it'),
          )
        : null,
    ),
    group(
      'General',
      check('Polish the transcript after recording (more accurate, a few seconds slower)', settings.finalPass?.enabled !== false, (on) =>
        edit('finalPass', 'enabled', on),
      ),
      autostart === null ? null : check('Start Zuvo when I log in', autostart, switchAutostart),
      check('Animate the mascot', settings.appearance?.animations !== false, (on) => edit('appearance', 'animations', on)),
    ),
    h(WordListSection, { reloadKey, host, onError: (m) => alive.current && setError(m) }),
    group(
      'Setup and about',
      h(
        'div',
        { class: 'zuvo-row zuvo-wrap' },
        h('button', { type: 'button', onClick: () => rerun(false) }, 'Re-run setup'),
        h('button', { type: 'button', title: 'Downloads the models again', onClick: () => rerun(true) }, 'Repair models'),
        h('button', { type: 'button', onClick: onOpenAbout }, 'About and licences'),
      ),
    ),
    h(UpdatePanel, { version, host }),
    group(
      'Reset',
      confirmReset
        ? h(
            'div',
            { role: 'alertdialog', 'aria-label': 'Confirm reset', class: 'zuvo-confirm' },
            h('p', null, 'Reset all settings and delete your words and your token savings history? Downloaded models are kept.'),
            h(
              'div',
              { class: 'zuvo-row' },
              h('button', { type: 'button', class: 'zuvo-danger', onClick: reset }, 'Yes, reset everything'),
              h('button', { type: 'button', onClick: () => setConfirmReset(false) }, 'Cancel'),
            ),
          )
        : h('div', { class: 'zuvo-row' }, h('button', { type: 'button', onClick: () => setConfirmReset(true) }, 'Reset everything')),
    ),
    // Save and the one error line stay at the bottom edge while the groups scroll under them. The
    // error line keeps its place when empty, so an error coming or going moves nothing.
    h(
      'footer',
      { class: 'zuvo-view-footer', ref: footerRef },
      shownError ? h('p', { class: 'zuvo-error', role: 'alert' }, shownError) : h('p', { class: 'zuvo-error', 'aria-hidden': 'true' }),
      h(
        'div',
        { class: 'zuvo-row' },
        h('button', { type: 'button', class: 'zuvo-primary', onClick: save }, 'Save'),
        saved ? h('p', { role: 'status' }, 'Saved.') : null,
      ),
    ),
  );
}

function group(legend, ...children) {
  return h('fieldset', { class: 'zuvo-group' }, h('legend', null, legend), ...children);
}

function choice(text, name, value, onPick, items) {
  return h(
    'label',
    { class: 'zuvo-row' },
    h('span', null, text),
    h(
      'select',
      {
        class: 'zuvo-grow',
        'aria-label': name,
        value,
        onChange: (/** @type {import('preact').TargetedEvent<HTMLSelectElement>} */ e) => onPick(e.currentTarget.value),
      },
      ...items,
    ),
  );
}

function radio(value, label, current, onPick) {
  return h(
    'label',
    { class: 'zuvo-row' },
    h('input', { type: 'radio', name: 'summon-mode', value, checked: current === value, onChange: () => onPick(value) }),
    label,
  );
}

function check(label, checked, onToggle) {
  return h(
    'label',
    { class: 'zuvo-row' },
    h('input', { type: 'checkbox', checked, onChange: (e) => onToggle(e.currentTarget.checked) }),
    label,
  );
}
