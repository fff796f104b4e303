// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
  const __QN_SERVICE_ORIGIN__: string;
  const __QN_MEDIA_HOST__: string;
  namespace App {}
}

export {};
