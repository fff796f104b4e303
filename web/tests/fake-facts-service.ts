// The service's side of the listening facts and the usage report, as the
// tests play it: it takes every fact it is sent, answers with the ids it took,
// and keeps each visit report.
import type { Answer } from './fake-auth-service';

export interface TakenFact {
  path: string;
  authorization: string | undefined;
  event: { id: string; type: string; trackId: string; playId: string; [key: string]: unknown };
}

const FACT_PATHS = ['/api/me/listen-events', '/api/events/playback'];

export class FakeFactsService {
  /** Every fact taken, in the order it arrived (a repeat shows twice). */
  taken: TakenFact[] = [];
  /** The body of each delivery. */
  deliveries: { path: string; schemaVersion: unknown; count: number }[] = [];
  /** The usage reports. */
  visits: Record<string, unknown>[] = [];

  /** The answer for one request, or null when it is neither a fact delivery nor a usage report. */
  answer(method: string, path: string, body: string, authorization?: string): Answer | null {
    const route = path.split('?')[0];
    if (method === 'POST' && FACT_PATHS.includes(route)) {
      const batch = JSON.parse(body) as { schemaVersion?: unknown; events?: TakenFact['event'][] };
      const events = Array.isArray(batch.events) ? batch.events : [];
      this.deliveries.push({ path: route, schemaVersion: batch.schemaVersion, count: events.length });
      for (const event of events) this.taken.push({ path: route, authorization, event });
      return { status: 200, type: 'application/json', body: JSON.stringify({ accepted: events.map((e) => e.id) }) };
    }
    if (method === 'POST' && route === '/api/me/session') {
      this.visits.push(JSON.parse(body) as Record<string, unknown>);
      return { status: 204, type: 'application/json', body: '' };
    }
    return null;
  }
}
