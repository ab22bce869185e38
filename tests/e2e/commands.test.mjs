// Every command of src/ipc/command_list.hpp has its place in the pages: called
// from the main window (a section's module, the start-up gate, or a module
// they import), or one the flows alone call (listed below with the part that
// calls it), or one whose section is still to come (pending). Also: no
// section calls a flow's command, a pending command found in a section is no
// longer pending, and the pages name no command the program lacks.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { pagesDir, root, test } from './support.mjs';

// The commands only the flows call; no control calls them.
const FLOWS = {
  'the overlay protocol (overlay_protocol.js)': [
    'activate_overlay_window_input', 'begin_overlay_window_session', 'confirm_overlay_display_painted',
    'mark_overlay_renderer_ready', 'prepare_overlay_window_state', 'present_overlay_window_state',
    'quiesce_overlay_window_state', 'validate_overlay_window_presentation'],
  'the push-to-talk controller and delivery (ptt_controller.js)': [
    'dispatch_runtime_action', 'inject_text', 'inject_enter', 'inject_text_simple', 'delete_selected_text',
    'replace_text', 'sync_hotkey_registration', 'get_runtime_snapshot', 'get_recording_status'],
  'the start-up and permission reads of onboarding': [
    'get_startup_accessibility_state', 'check_accessibility_permission', 'check_input_monitoring_permission'],
  'diagnostics and restart': ['write_diagnostic_log', 'restart_app'],
  // Older forms the pages reach through a newer command: the home buttons'
  // start, stop and reset go through dispatch_runtime_action (with the
  // controller's own bookkeeping), the sign-in through login_password (which
  // answers a verification step), the registration through
  // start_email_registration (`register` only ever answers that a code was sent).
  'older forms of a command the pages call': [
    'start_recording', 'stop_recording', 'force_reset_recording_state', 'login', 'register'],
};

// The commands whose section is still to come: none.
const PENDING = [];

function commandNames() {
  const text = readFileSync(path.join(root, 'src/ipc/command_list.hpp'), 'utf8');
  return [...text.matchAll(/^VK_IPC_COMMAND(?:_AS)?\((?:\w+, )?(\w+), (?:task|inline_call)\)$/gm)].map((m) => m[1]);
}

// The page modules the main window runs: index.html's scripts, every section,
// and what they import, each with its text.
function windowModules() {
  const js = path.join(pagesDir, 'js');
  const roots = [...readFileSync(path.join(pagesDir, 'index.html'), 'utf8').matchAll(/<script[^>]*src="(js\/[^"]+)"/g)]
    .map((m) => path.join(pagesDir, m[1]));
  for (const f of readdirSync(path.join(js, 'sections'))) roots.push(path.join(js, 'sections', f));
  const seen = new Map();
  const visit = (file) => {
    if (seen.has(file)) return;
    const text = readFileSync(file, 'utf8');
    seen.set(file, text);
    for (const m of text.matchAll(/^(?:import|export)\s[^;]*?from\s+'(\.[^']+)';/gms)) visit(path.resolve(path.dirname(file), m[1]));
  };
  roots.forEach(visit);
  return seen;
}

const literals = (text) => new Set([...text.matchAll(/'([a-z][a-z0-9_]*)'/g)].map((m) => m[1]));
const invoked = (text) => new Set([...text.matchAll(/invoke\(\s*'([^']+)'/g)].map((m) => m[1]));

test('every command is called by the main window, a flow, or is pending its section', () => {
  const commands = commandNames();
  assert.ok(commands.length > 100, `read ${commands.length} commands`);
  const flows = new Set(Object.values(FLOWS).flat());
  const pending = new Set(PENDING);
  for (const name of [...flows, ...pending]) assert.ok(commands.includes(name), `${name} is not a command`);
  for (const name of flows) assert.ok(!pending.has(name), `${name} is both a flow's and pending`);

  const modules = windowModules();
  const called = new Set();
  for (const text of modules.values()) for (const name of literals(text)) called.add(name);
  const nowhere = commands.filter((c) => !called.has(c) && !flows.has(c) && !pending.has(c));
  assert.deepEqual(nowhere, [], 'commands no control of the main window calls');

  const sections = [...modules].filter(([file]) => file.includes(`${path.sep}sections${path.sep}`));
  for (const [file, text] of sections) {
    const names = literals(text);
    const calls = invoked(text);
    const flowCalls = [...flows].filter((c) => calls.has(c));
    assert.deepEqual(flowCalls, [], `${path.basename(file)} calls a flow's command`);
    const done = PENDING.filter((c) => names.has(c));
    assert.deepEqual(done, [], `${path.basename(file)} calls these: take them off the pending list`);
  }
});

test('the pages invoke no command the program lacks', () => {
  const commands = new Set(commandNames());
  const js = path.join(pagesDir, 'js');
  const files = [...readdirSync(js).filter((f) => f.endsWith('.js')).map((f) => path.join(js, f)),
    ...readdirSync(path.join(js, 'sections')).map((f) => path.join(js, 'sections', f))];
  const unknown = [];
  for (const file of files) {
    const text = readFileSync(file, 'utf8');
    for (const name of invoked(text)) {
      if (!name.startsWith('plugin:') && !commands.has(name)) unknown.push(`${path.basename(file)}: ${name}`);
    }
  }
  assert.deepEqual(unknown, []);
});
