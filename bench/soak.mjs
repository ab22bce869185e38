// What the soaks in bench/ share: their command line and the figures they read
// off the running program.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

// Options from `argv` over `defaults`: each default's name as a flag
// (`buildDir` as --build-dir), its value a path when the default is a string
// or null, else a count.
export function soakOptions(argv, defaults) {
  const options = { ...defaults };
  const flags = new Map(Object.keys(defaults).map((k) => [`--${k.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`, k]));
  for (let i = 0; i < argv.length; ++i) {
    const key = flags.get(argv[i]);
    if (key === undefined) throw new Error(`unknown option ${argv[i]}`);
    if (i + 1 >= argv.length) throw new Error(`missing value after ${argv[i]}`);
    const value = argv[++i];
    if (typeof defaults[key] === 'number') {
      options[key] = Number(value);
      if (!(options[key] >= 0)) throw new Error(`${argv[i - 1]} is a count`);
    } else {
      options[key] = path.resolve(value);
    }
  }
  return options;
}

// Resident memory, its peak and the threads (from /proc/<pid>/status), and the
// open descriptors.
export function processFigures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
  return { rssKb: field('VmRSS'), hwmKb: field('VmHWM'), threads: field('Threads'),
    fds: readdirSync(`/proc/${pid}/fd`).length };
}
