// Shared set-up of the browser tests: the real sanitizer-built client and
// test server as child processes, Debian's Chromium through playwright-core,
// error tracking per page and screenshots under the build tree.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.FENNDB_BUILD_DIR || resolve(here, '../../build/test');

export const CLIENT_BIN = process.env.FENNDB_CLIENT_BIN || join(buildDir, 'src/app/fenndb-client');
export const TEST_SERVER_BIN =
  process.env.FENNDB_TEST_SERVER_BIN || join(buildDir, 'tools/test_server/fenndb-test-server');
export const SEED_CONFLICTS_BIN =
  process.env.FENNDB_SEED_CONFLICTS_BIN || join(buildDir, 'tests/web/fenndb-seed-conflicts');
export const ARTIFACTS = process.env.FENNDB_WEB_ARTIFACTS || join(buildDir, 'web-artifacts');
export const VIEWPORT = { width: 1200, height: 850 };

const STARTUP_MS = 60000;

// Resolves with the first capture of `pattern` in the child's stdout.
function waitForLine(child, pattern, what) {
  return new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what} did not start within ${STARTUP_MS} ms`)), STARTUP_MS);
    lines.on('line', (line) => {
      const m = pattern.exec(line);
      if (m) {
        clearTimeout(timer);
        resolvePromise(m[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited early with ${code}`));
    });
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolvePromise) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('exit', () => {
      clearTimeout(kill);
      resolvePromise();
    });
    child.kill('SIGTERM');
  });
}

// A config.yaml with one API-key connection to the test server, the given
// relationship entries and the default settings.
export function configYamlWith(serverUrl, relationships, connectionId = 'conn-1') {
  return `connections:
- id: ${connectionId}
  name: home
  url: ${serverUrl}
  auth_type: api_key
  api_key: test-api-key
  share_base_url: null
  created_at: 2024-01-01T10:00:00Z
  updated_at: 2024-01-01T10:00:00Z
relationships:
${relationships}settings:
  sync_interval_seconds: 60
  auto_start_sync: false
  auto_start_system: false
  client_name: null
`;
}

export function tempHome(tag) {
  return mkdtempSync(join(tmpdir(), `fenndb-web-${tag}-`));
}

// Writes the two conflict records of fenndb-seed-conflicts into the state
// database of `home`, before a client is started there.
export function seedConflicts(home) {
  execFileSync(SEED_CONFLICTS_BIN, [join(home, 'state.fenndb')], { stdio: ['ignore', 'ignore', 'inherit'] });
}

// The real client, headless on a free loopback port, with its own XDG folders.
// `config`: the text of config.yaml to start with (none: the client's default);
// `pathPrefix`: a folder searched before the system's on the client's PATH.
export async function startClient({ home = tempHome('client'), config, pathPrefix } = {}) {
  for (const d of ['xdg-config', 'xdg-data']) mkdirSync(join(home, d), { recursive: true });
  const configPath = join(home, 'config.yaml');
  if (config !== undefined) writeFileSync(configPath, config);
  const env = {
    PATH: pathPrefix ? `${pathPrefix}:/usr/bin:/bin` : '/usr/bin:/bin',
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'xdg-config'),
    XDG_DATA_HOME: join(home, 'xdg-data'),
    NO_COLOR: '1',
    // An update service on a closed loopback port: nothing reaches out.
    FENNDB_UPDATE_ENDPOINT: 'http://127.0.0.1:1',
  };
  for (const keep of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[keep]) env[keep] = process.env[keep];
  const child = spawn(
    CLIENT_BIN,
    ['start', '--headless', '--port', '0', '--config', configPath, '--database', join(home, 'state.fenndb')],
    { env, stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const address = await waitForLine(child, /fenndb-client listening on (\S+)/, 'fenndb-client');
  const url = `http://${address}`;
  return {
    url,
    home,
    api: (path, init) => fetch(`${url}/api/v1${path}`, init),
    async stop() {
      await stopChild(child);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The FennDB test server on a free loopback port; `put` stores a file.
export async function startTestServer() {
  const child = spawn(TEST_SERVER_BIN, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await waitForLine(child, /FENNDB_TEST_SERVER_PORT=(\d+)/, 'fenndb-test-server');
  const url = `http://127.0.0.1:${port}`;
  const auth = { Authorization: 'Bearer test-api-key' };
  return {
    url,
    apiKey: 'test-api-key',
    async put(path, body) {
      const res = await fetch(`${url}/files${path}`, { method: 'PUT', headers: auth, body });
      if (!res.ok) throw new Error(`PUT ${path}: HTTP ${res.status}`);
    },
    stop: () => stopChild(child),
  };
}

// Debian's Chromium from PATH, with nothing reaching out beyond loopback.
export async function launchBrowser() {
  const args = [
    '--disable-gpu',
    '--disable-dev-shm-usage',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-default-apps',
    '--disable-sync',
    '--disable-extensions',
    '--no-first-run',
    '--no-default-browser-check',
    '--metrics-recording-only',
    '--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,AutofillServerCommunication',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), args, headless: true });
}

function findChromium() {
  for (const dir of (process.env.PATH || '/usr/bin:/bin').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  throw new Error('chromium is not on PATH (tools/setup-deps.sh installs it)');
}

// A page at 1200x850 that records uncaught errors, console errors and failed
// requests; `allow(regex)` names the console errors a test expects.
export async function openPage(browser) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const problems = [];
  const allowed = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (!allowed.some((re) => re.test(text))) problems.push(`console error: ${text}`);
  });
  page.on('requestfailed', (req) => {
    const failure = req.failure()?.errorText || '';
    // A closed event stream or an aborted stub is not a load failure.
    if (/ERR_ABORTED/.test(failure)) return;
    problems.push(`request failed: ${req.url()} ${failure}`);
  });
  return {
    page,
    context,
    problems,
    allow(re) {
      allowed.push(re);
    },
    close: () => context.close(),
  };
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const path = join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// Polls `fn` until it returns a truthy value, within `ms`.
export async function until(fn, what, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Stubs `window.EventSource` before any script runs; `emit(name, data)` in
// the page sends an event to every stream opened since.
export const FAKE_EVENT_SOURCE = () => {
  const sources = [];
  class FakeEventSource extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.readyState = 1;
      sources.push(this);
    }
    close() {
      this.readyState = 2;
    }
  }
  window.EventSource = FakeEventSource;
  window.__emitEvent = (name, data) => {
    for (const s of sources) {
      if (s.readyState !== 2) s.dispatchEvent(new MessageEvent(name, { data: typeof data === 'string' ? data : JSON.stringify(data) }));
    }
  };
};

// An init script that counts the loads of the page element `tag` (its
// `_load` calls): `page.addInitScript(COUNT_LOADS, 'fenn-dashboard')`.
export const COUNT_LOADS = (tag) => {
  window.__loadsStarted = 0;
  window.__loadsDone = 0;
  const define = customElements.define.bind(customElements);
  customElements.define = (name, cls, options) => {
    if (name === tag) {
      const load = cls.prototype._load;
      cls.prototype._load = async function countedLoad(...args) {
        window.__loadsStarted++;
        try {
          return await load.apply(this, args);
        } finally {
          window.__loadsDone++;
        }
      };
    }
    return define(name, cls, options);
  };
};

// Until at least `min` loads have started and every one has ended. A page
// shown for the first time starts three (its connection and the shell's
// two showings), and each redraws what it shows when it ends.
export const loadsSettled = (page, min = 3) => until(() => page.evaluate((n) =>
  window.__loadsStarted >= n && window.__loadsDone === window.__loadsStarted, min), 'the page loads');

console.log(`web-artifacts: ${ARTIFACTS}`);

// Fake timers that stand still until the test moves them (runFor). The
// installed clock runs until it is paused, so the pause lies far enough
// ahead that a slow machine cannot pass it first; before a page is loaded
// no timer is due on the way.
export async function freezeClock(page) {
  await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-01-01T01:00:00Z'));
}

// The notifications shown so far as [type, text], removed from the page.
export const takeToasts = (page) => page.evaluate(() => {
  const list = [...document.querySelectorAll('.fenn-toast')].map((t) => [t.dataset.type, t.querySelector('.fenn-toast__message').textContent]);
  for (const t of document.querySelectorAll('.fenn-toast')) t.remove();
  return list;
});

// Until at least `n` notifications are shown, then takes them.
export async function toastsShown(page, n = 1) {
  await until(() => page.evaluate((count) => document.querySelectorAll('.fenn-toast').length >= count, n), `${n} notification(s)`);
  return takeToasts(page);
}

// Holds a hold-to-confirm button for `ms` on the page's clock.
export async function holdButton(page, locator, ms = 1000) {
  const box = await until(() => locator.boundingBox(), 'the button laid out');
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(ms);
  await page.mouse.up();
}

// Records the page's requests under /api/v1 (method, path with query, JSON
// body) in `log`, as they leave the page.
export function recordApiRequests(page, log) {
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/v1/')) return;
    let body = req.postData();
    try {
      body = body === null ? null : JSON.parse(body);
    } catch {
      // not JSON: kept as text
    }
    log.push({ method: req.method(), path: url.pathname.slice('/api/v1'.length) + url.search, body });
  });
}
