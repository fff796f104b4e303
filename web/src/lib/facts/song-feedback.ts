// Song feedback goes to the service on its own, at once; when that fails it
// joins the queued facts and waits for their next delivery.
import { ROUTE_PATHS, type FactEvent } from './events';
import { postFacts } from './delivery';

export const FEEDBACK_TIMEOUT_MS = 12_000;

export interface FeedbackDeps {
  /** The sign-in token, when there is one. */
  token(): string | null;
  queue: { add(route: 'playback', event: FactEvent): void };
  fetch?: typeof fetch;
}

/** Sends one feedback event; true when the service took it, false when it was queued instead. */
export async function sendSongFeedback(event: FactEvent, deps: FeedbackDeps, keepalive = false): Promise<boolean> {
  const outcome = await postFacts(ROUTE_PATHS.playback, [event], {
    token: deps.token(),
    timeoutMs: FEEDBACK_TIMEOUT_MS,
    keepalive,
    fetch: deps.fetch
  });
  if (outcome.kind === 'accepted' && outcome.ids.has(event.id)) return true;
  deps.queue.add('playback', event);
  return false;
}
