// After the user changes something, reads of it must bypass the browser's and
// the local proxy's caches for a while, or the old answer would come back.
import { readItem, writeItem } from '$lib/storage';

const KEY = 'qn-fresh-reads';

type Marks = Record<string, number>;

function normalise(path: string): string {
  return path.split(/[?#]/)[0].toLowerCase().replace(/\/+$/, '') || '/';
}

function load(): Marks {
  const text = readItem('sessionStorage', KEY);
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
    const marks: Marks = {};
    for (const [path, until] of Object.entries(parsed)) {
      if (typeof until === 'number' && Number.isFinite(until)) marks[path] = until;
    }
    return marks;
  } catch {
    return {};
  }
}

/** Reads of `path` and everything below it bypass caches for `ms` milliseconds. */
export function markFresh(path: string, ms: number, now = Date.now()): void {
  const marks = load();
  for (const [p, until] of Object.entries(marks)) if (until <= now) delete marks[p];
  const key = normalise(path);
  marks[key] = Math.max(marks[key] ?? 0, now + ms);
  writeItem('sessionStorage', KEY, JSON.stringify(marks));
}

/** True while a live mark covers the path. */
export function mustReadFresh(path: string, now = Date.now()): boolean {
  const target = normalise(path);
  for (const [p, until] of Object.entries(load())) {
    if (until > now && (target === p || target.startsWith(p === '/' ? '/' : p + '/'))) return true;
  }
  return false;
}

export const markNewsChanged = () => markFresh('/api/news', 20_000);
export const markPlaylistChanged = (id: string) => markFresh(`/api/playlists/${encodeURIComponent(id)}`, 60_000);
export const markProfileChanged = (name: string) => markFresh(`/api/users/${encodeURIComponent(name)}`, 360_000);
