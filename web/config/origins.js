// Where the client sends what must not pass through the local API proxy
// (song streams, the chat socket, telemetry). The native build has the same
// value as QN_SERVICE_ORIGIN; the two must agree.
export const DEFAULT_SERVICE_ORIGIN = 'https://qn.varnolt.example';
export const DEFAULT_MEDIA_HOST = 'media.varnolt.example';

/** Returns the configured service origin, refusing anything but a bare https origin. */
export function serviceOrigin(env = process.env) {
  const value = (env.PUBLIC_QN_SERVICE_ORIGIN ?? '').trim() || DEFAULT_SERVICE_ORIGIN;
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`PUBLIC_QN_SERVICE_ORIGIN is not a URL: ${value}`);
  }
  if (url.protocol !== 'https:' || url.origin !== value) {
    throw new Error(`PUBLIC_QN_SERVICE_ORIGIN must be a bare https origin such as ${DEFAULT_SERVICE_ORIGIN}, not ${value}`);
  }
  return value;
}

/** Returns the configured media host (a host name, for the connection hints). */
export function mediaHost(env = process.env) {
  const value = (env.PUBLIC_QN_MEDIA_HOST ?? '').trim() || DEFAULT_MEDIA_HOST;
  if (!/^[a-z0-9.-]+(:\d+)?$/i.test(value)) {
    throw new Error(`PUBLIC_QN_MEDIA_HOST must be a host name, not ${value}`);
  }
  return value;
}
