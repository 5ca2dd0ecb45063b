// Loads a browser bundle into jsdom beside <div id="root"></div> and prints what
// the app rendered there once React has flushed its work. Usage: node render.mjs <bundle.js>
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const bundle = readFileSync(process.argv[2], 'utf8');
const dom = new JSDOM('<!DOCTYPE html><html><body><div id="root"></div></body></html>', {
  runScripts: 'outside-only',
});
const errors = [];
dom.window.addEventListener('error', (e) => errors.push(String(e.error ?? e.message)));
try {
  dom.window.eval(bundle);
} catch (e) {
  errors.push(String(e));
}
// createRoot renders on a later task; give it a few.
await new Promise((resolve) => setTimeout(resolve, 200));
if (errors.length > 0) {
  console.error(errors.join('\n'));
  process.exit(1);
}
process.stdout.write(dom.window.document.getElementById('root').innerHTML + '\n');
dom.window.close();
