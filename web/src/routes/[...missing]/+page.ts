import { error } from '@sveltejs/kit';

// Every other path stays inside the client and shows its "not found" page.
export const prerender = false;

export function load(): never {
  error(404, 'Not Found');
}
