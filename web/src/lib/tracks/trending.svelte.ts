// The service's trending list as a page shows it: loading, failed (the page
// offers a retry) or loaded.
import type { Track } from '$lib/player.svelte';
import { fetchTrending } from './service';

export class TrendingList {
  tracks = $state<Track[] | null>(null);
  failed = $state(false);

  /** Asks the service (again); a failure leaves `failed` set and no tracks. */
  load = async (): Promise<void> => {
    this.failed = false;
    this.tracks = null;
    try {
      this.tracks = await fetchTrending();
    } catch {
      this.failed = true;
    }
  };
}
