// Any id: the page asks the service in the browser.
export const prerender = false;
