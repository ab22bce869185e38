// The settings as the main page shows them: which values of the settings
// snapshot the page lets the user change (the scalar members of the settings
// patch), how a control's text becomes a patch value, and which snapshot is
// the newest.

// Scalar patch keys, each with the kind of control that edits it.
export const EDITABLE = Object.freeze({
  correction_mode: 'text',
  custom_style_description: 'text',
  input_mode: 'text',
  unified_hotkey: 'text',
  enter_hotkey: 'text',
  edit_hotkey: 'text',
  paste_last_hotkey: 'text',
  history_hotkey: 'text',
  overlay_enabled: 'boolean',
  overlay_live_preview: 'boolean',
  overlay_opacity: 'number',
  overlay_position: 'text',
  overlay_anchor_mode: 'text',
  enter_stops_recording: 'boolean',
  max_recording_duration_secs: 'integer',
  hotkey_mode: 'text',
});

// The snapshot's members in their order, without the revision.
export function settingEntries(snapshot) {
  return Object.entries(snapshot).filter(([key]) => key !== 'settings_revision');
}

// The patch value of a control's input, or undefined when the input is not a
// value of that kind (the page then asks for nothing).
export function patchValue(kind, input) {
  switch (kind) {
    case 'boolean': return typeof input === 'boolean' ? input : undefined;
    case 'number': {
      const n = Number(input);
      return String(input).trim() !== '' && Number.isFinite(n) ? n : undefined;
    }
    case 'integer': return /^\d+$/.test(String(input).trim()) ? Number(String(input).trim()) : undefined;
    default: return typeof input === 'string' ? input : undefined;
  }
}

// Keeps the snapshot with the highest revision (a later one of equal revision wins).
export function newer(current, candidate) {
  if (candidate === null || typeof candidate !== 'object') return current;
  if (!Number.isInteger(candidate.settings_revision)) return current;
  if (current && candidate.settings_revision < current.settings_revision) return current;
  return candidate;
}

// An IPC error as one line of text.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return '操作失败';
}
