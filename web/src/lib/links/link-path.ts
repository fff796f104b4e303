// Turns a link the program hands over (its own scheme, the mobile app's, or an
// https address of the service) into a path of this client. Anything it does
// not understand gives null, and a path can never leave the page's origin.
import { SERVICE_ORIGIN } from '$lib/config';

const APP_PREFIX = /^(?:qnvarnolt|com\.varnolt\.qn):/i;
// The sign-in callback and the service's API are never pages of the client.
const REFUSED = /^\/(?:auth|api)(?:[/?#]|$)/i;
// The program takes no longer link either.
export const MAX_LINK_LENGTH = 8192;

function serviceHosts(origin: string): string[] {
  const host = new URL(origin).hostname.toLowerCase().replace(/^www\./, '');
  return [host, `www.${host}`];
}

const SERVICE_HOSTS = serviceHosts(SERVICE_ORIGIN);

/**
 * The path part must mean the same to every reader: the router and the
 * program's file server decode it, and the URL parser drops tabs and line
 * feeds, reads a backslash as a slash and resolves dot segments, plain or
 * percent-encoded. A path that any of them would read as another path is
 * refused rather than repaired.
 */
function samePathForEveryReader(path: string): boolean {
  let decoded: string;
  try {
    decoded = decodeURIComponent(path);
  } catch {
    return false;
  }
  if (/[\\\u0000-\u001f\u007f]/.test(decoded)) return false;
  const segments = decoded.split('/');
  if (segments.length !== path.split('/').length) return false;
  if (segments.some((s) => s === '.' || s === '..')) return false;
  return !REFUSED.test(decoded);
}

export function linkToPath(link: string, hosts: readonly string[] = SERVICE_HOSTS): string | null {
  if (typeof link !== 'string' || link === '' || link.length > MAX_LINK_LENGTH) return null;
  if (/[\u0000-\u001f\u007f]/.test(link)) return null;
  let path: string;
  const prefix = APP_PREFIX.exec(link);
  if (prefix) {
    path = '/' + link.slice(prefix[0].length).replace(/^\/+/, '');
  } else {
    let url: URL;
    try {
      url = new URL(link);
    } catch {
      return null;
    }
    if (url.protocol !== 'https:' || !hosts.includes(url.hostname.toLowerCase())) return null;
    path = url.pathname + url.search + url.hash;
  }
  const end = path.search(/[?#]/);
  const head = (end < 0 ? path : path.slice(0, end)).replace(/\/{2,}/g, '/');
  const result = head + (end < 0 ? '' : path.slice(end));
  if (REFUSED.test(result) || !samePathForEveryReader(head)) return null;
  return result;
}
