// Opens the page a deep link names, inside the page when the router can.
import { goto } from '$app/navigation';
import { linkToPath } from './link-path';

export interface Navigator {
  /** The current location's path, query and fragment written together. */
  here(): string;
  goto(path: string): Promise<void>;
  /** A full navigation of the document. */
  load(path: string): void;
}

const browserNavigator: Navigator = {
  here: () => location.pathname + location.search + location.hash,
  goto: (path) => goto(path),
  load: (path) => location.assign(path)
};

export function routeLink(link: string, nav: Navigator = browserNavigator): void {
  const path = link ? linkToPath(link) : null;
  if (path === null || path === nav.here()) return;
  let pending: Promise<void>;
  try {
    pending = nav.goto(path);
  } catch {
    pending = Promise.reject();
  }
  pending.catch(() => nav.load(path));
}
