// The two classic boot scripts are written as plain files under src/boot and
// served from the site root. The service origin is baked in at build time, so
// the scripts stay free of imports and run before anything else on the page.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const BOOT_SCRIPTS = ['shell-boot.js', 'accent-boot.js'];
const PLACEHOLDER = '__QN_SERVICE_ORIGIN__';

/** The text of one boot script with the service origin filled in. */
export function renderBootScript(name, origin) {
  const file = fileURLToPath(new URL(`../src/boot/${name}`, import.meta.url));
  return readFileSync(file, 'utf8').split(PLACEHOLDER).join(origin);
}

/** Vite plugin: serves the boot scripts in development and emits them into the client build. */
export function bootScripts(origin) {
  return {
    name: 'qn-boot-scripts',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = (req.url ?? '').split('?')[0].slice(1);
        if (!BOOT_SCRIPTS.includes(name)) return next();
        res.setHeader('Content-Type', 'text/javascript; charset=utf-8');
        res.end(renderBootScript(name, origin));
      });
    },
    generateBundle() {
      if (this.environment && this.environment.config.consumer !== 'client') return;
      for (const name of BOOT_SCRIPTS) {
        this.emitFile({ type: 'asset', fileName: name, source: renderBootScript(name, origin) });
      }
    }
  };
}
