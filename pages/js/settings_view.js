// Which settings snapshot is the newest.

// Keeps the snapshot with the highest revision (a later one of equal revision wins).
export function newer(current, candidate) {
  if (candidate === null || typeof candidate !== 'object') return current;
  if (!Number.isInteger(candidate.settings_revision)) return current;
  if (current && candidate.settings_revision < current.settings_revision) return current;
  return candidate;
}
