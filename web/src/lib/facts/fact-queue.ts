// The queue of facts waiting for the service, kept in storage that outlives
// the page (a reload, the program's end) so none is lost, and its delivery
// rhythm: a delivery as soon as a fact arrives; after a clean one the next
// batch 2 s later; after a failed or partly accepted one the next 4 s later,
// doubling up to 60 s; a return of the network cuts a wait short that a
// failure to reach the service began. Only one scheduled delivery is on its
// way at a time; leaving the page sends what is not already on its way.
import { ROUTE_PATHS, readQueuedFact, type FactEvent, type FactRoute, type QueuedFact } from './events';
import { postFacts, type Delivery } from './delivery';

export const BATCH_SIZE = 50;
export const DELIVERY_TIMEOUT_MS = 20_000;
export const NEXT_BATCH_MS = 2_000;
export const FIRST_RETRY_MS = 4_000;
export const LONGEST_RETRY_MS = 60_000;
/** A long spell without the service must not fill the origin's storage: past this, the oldest facts go. */
export const MOST_QUEUED = 1_000;

export interface QueueDeps {
  /** The token deliveries carry, read afresh for each. */
  token(): string | null;
  /** The stored queue, as written last (by this page or another of the origin). */
  read(): string | null;
  /** Stores the queue, null when it is empty; false when it could not be stored. */
  write(text: string | null): boolean | void;
  fetch?: typeof fetch;
}

/** The wait before the next delivery after `failures` failed or partly accepted ones in a row. */
export function retryDelay(failures: number): number {
  return Math.min(LONGEST_RETRY_MS, FIRST_RETRY_MS * 2 ** Math.max(0, failures - 1));
}

/** The well-formed facts of a stored queue, oldest first, without repeats, at most MOST_QUEUED. */
export function readStoredFacts(text: string | null): QueuedFact[] {
  if (!text) return [];
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(stored)) return [];
  const seen = new Set<string>();
  const facts: QueuedFact[] = [];
  for (const item of stored) {
    const fact = readQueuedFact(item);
    if (fact && !seen.has(fact.event.id)) {
      seen.add(fact.event.id);
      facts.push(fact);
    }
  }
  return facts.slice(-MOST_QUEUED);
}

interface Batch {
  route: FactRoute;
  events: FactEvent[];
}

// The stored queue is the truth: every change reads it afresh and writes it
// back at once, so pages that share it (a later visit, another tab) neither
// lose each other's facts nor send again one that another has delivered. What
// storage refuses (full, or blocked) this page keeps in memory, on top of what
// is stored, until a write takes it.
export class FactQueue {
  /** Facts queued here that storage has not taken. */
  private unsaved: QueuedFact[] = [];
  /** Facts the service took that storage may still hold. */
  private delivered = new Set<string>();
  /** Ids of the facts on their way to the service. */
  private sending = new Set<string>();
  /** The scheduled delivery is on its way. */
  private busy = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** Failed or partly accepted deliveries in a row. */
  private failures = 0;
  /** The running wait began because the service could not be reached. */
  private waitingForNetwork = false;
  private stopped = false;

  constructor(private readonly deps: QueueDeps) {}

  /** The facts not yet accepted, oldest first. */
  pending(): QueuedFact[] {
    return this.current().slice();
  }

  add(route: FactRoute, event: FactEvent): void {
    if (this.keep([{ route, event }])) this.kick();
  }

  /**
   * Queues facts after those stored, in one write, without starting a
   * delivery; those queued already are left out. False when none was new.
   */
  keep(added: readonly QueuedFact[]): boolean {
    const facts = this.current();
    const ids = new Set(facts.map((f) => f.event.id));
    const fresh = added.filter((f) => !ids.has(f.event.id) && ids.add(f.event.id));
    if (fresh.length === 0) return false;
    facts.push(...fresh);
    if (facts.length > MOST_QUEUED) facts.splice(0, facts.length - MOST_QUEUED);
    if (!this.save(facts)) this.unsaved = this.unsaved.concat(fresh).slice(-MOST_QUEUED);
    return true;
  }

  /** Delivers now unless a delivery is on its way or a wait is running. */
  kick(): void {
    if (!this.stopped && !this.busy && this.timer === null) void this.deliver();
  }

  /** The network is back: a wait for it ends now. */
  networkBack(): void {
    if (this.busy || this.timer === null || !this.waitingForNetwork) return;
    this.stopWaiting();
    void this.deliver();
  }

  /** The page goes away: what is not already on its way leaves now (every delivery is keepalive). */
  leave(): void {
    const batch = this.nextBatch();
    if (batch) void this.send(batch);
  }

  /** Stops the waits; facts stay stored for the next page. */
  stop(): void {
    this.stopped = true;
    this.stopWaiting();
  }

  private stopWaiting(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.waitingForNetwork = false;
  }

  private wait(ms: number, forNetwork: boolean): void {
    this.stopWaiting();
    if (this.stopped) return;
    this.waitingForNetwork = forNetwork;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.waitingForNetwork = false;
      void this.deliver();
    }, ms);
  }

  /** The oldest facts not on their way that share the oldest one's endpoint. */
  private nextBatch(): Batch | null {
    const free = this.current().filter((f) => !this.sending.has(f.event.id));
    if (free.length === 0) return null;
    const route = free[0].route;
    const events = free
      .filter((f) => f.route === route)
      .slice(0, BATCH_SIZE)
      .map((f) => f.event);
    return { route, events };
  }

  private async deliver(): Promise<void> {
    const batch = this.nextBatch();
    if (!batch) {
      this.failures = 0;
      return;
    }
    this.busy = true;
    let outcome: Delivery;
    try {
      outcome = await this.send(batch);
    } finally {
      this.busy = false;
    }
    const clean = outcome.kind === 'accepted' && outcome.ids.size === batch.events.length;
    if (clean) {
      this.failures = 0;
      if (this.nextBatch()) this.wait(NEXT_BATCH_MS, false);
      return;
    }
    this.failures += 1;
    this.wait(retryDelay(this.failures), outcome.kind === 'failed' && outcome.unreachable);
  }

  private async send(batch: Batch): Promise<Delivery> {
    for (const e of batch.events) this.sending.add(e.id);
    let outcome: Delivery;
    try {
      outcome = await postFacts(ROUTE_PATHS[batch.route], batch.events, {
        token: this.deps.token(),
        timeoutMs: DELIVERY_TIMEOUT_MS,
        keepalive: true,
        fetch: this.deps.fetch
      });
    } finally {
      for (const e of batch.events) this.sending.delete(e.id);
    }
    if (outcome.kind === 'accepted' && outcome.ids.size > 0) {
      const taken = outcome.ids;
      this.unsaved = this.unsaved.filter((f) => !taken.has(f.event.id));
      for (const id of taken) this.delivered.add(id);
      this.save(this.current());
    }
    return outcome;
  }

  /** The stored queue as this page knows it: less what the service took, plus what storage refused. */
  private current(): QueuedFact[] {
    const facts = readStoredFacts(this.deps.read()).filter((f) => !this.delivered.has(f.event.id));
    const ids = new Set(facts.map((f) => f.event.id));
    return facts.concat(this.unsaved.filter((f) => !ids.has(f.event.id))).slice(-MOST_QUEUED);
  }

  /** Stores `facts`, which hold what was only in memory; false when storage refused them. */
  private save(facts: QueuedFact[]): boolean {
    if (this.deps.write(facts.length === 0 ? null : JSON.stringify(facts)) === false) return false;
    this.unsaved = [];
    this.delivered.clear();
    return true;
  }
}
