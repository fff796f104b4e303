// Sign-in changes arrive in bursts (a sign-out followed by a sign-in, another
// tab writing the token): the page reloads the account once per burst.
import { TOKEN_KEY } from './token';

/** Calls `reload` once after each burst of sign-in changes; returns the stop function. */
export function watchAuthChanges(reload: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const schedule = () => {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      reload();
    }, 0);
  };
  // Another document changed the token (a null key: it cleared the storage).
  const onStorage = (e: StorageEvent) => {
    if (e.key === TOKEN_KEY || e.key === null) schedule();
  };
  window.addEventListener('qn:auth-change', schedule);
  window.addEventListener('storage', onStorage);
  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    window.removeEventListener('qn:auth-change', schedule);
    window.removeEventListener('storage', onStorage);
  };
}
