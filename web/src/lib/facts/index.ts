// The listening facts of this page: the player's songs become facts, queued in
// the origin's local storage (a later visit, after the program or the browser
// was closed, still finds them) and delivered with the sign-in token, else the
// guest token.
import { signInToken } from '$lib/auth/token';
import { readItem, removeItem, writeItem } from '$lib/storage';
import { FactQueue, readStoredFacts } from './fact-queue';
import { watchListening, type SongSource } from './listen-facts';
import { sendSongFeedback } from './song-feedback';

export const QUEUE_KEY = 'qn-listen-facts';
export const GUEST_TOKEN_KEY = 'guest_token';

/** The token facts carry: the sign-in token, else the guest token. */
export function factsToken(): string | null {
  return signInToken() || readItem('localStorage', GUEST_TOKEN_KEY) || null;
}

function writeQueue(text: string | null): boolean {
  if (text !== null) return writeItem('localStorage', QUEUE_KEY, text);
  removeItem('localStorage', QUEUE_KEY);
  return true;
}

/**
 * Earlier clients kept the queue in the tab's session storage: facts a page of
 * such a client left there join the stored queue once (the queue drops
 * repeats by id and keeps its cap).
 */
function adoptTabQueue(queue: FactQueue): void {
  const text = readItem('sessionStorage', QUEUE_KEY);
  if (text === null) return;
  queue.keep(readStoredFacts(text));
  removeItem('sessionStorage', QUEUE_KEY);
}

/** Starts the facts of `player` on this page; returns the function that stops them. */
export function startListeningFacts(player: SongSource): () => void {
  const queue = new FactQueue({
    token: factsToken,
    read: () => readItem('localStorage', QUEUE_KEY),
    write: writeQueue
  });
  adoptTabQueue(queue);
  const stopSongs = watchListening(player, {
    fact: (event) => queue.add('listen', event),
    feedback: (event) => void sendSongFeedback(event, { token: signInToken, queue })
  });
  const onLeave = () => queue.leave();
  const onNetwork = () => queue.networkBack();
  window.addEventListener('pagehide', onLeave);
  window.addEventListener('online', onNetwork);
  // Inside the desktop program: an answer of the service came through the local proxy.
  window.addEventListener('qn:desktop-online', onNetwork);
  // Facts an earlier visit could not deliver.
  queue.kick();
  return () => {
    stopSongs();
    queue.stop();
    window.removeEventListener('pagehide', onLeave);
    window.removeEventListener('online', onNetwork);
    window.removeEventListener('qn:desktop-online', onNetwork);
  };
}
