// By hand, not in CI: `node tests/web/bench/ui_bench.js` (after building
// fenndb-client). Against the real client with stubbed answers:
// - the Sync page with 200 relationships and 20 progress events a second
//   for 30 s: handling time per event in the page (p50, p99) and whether the
//   table was built again;
// - the file browser over a folder of 10,000 entries: time to the first
//   rows, then to all pages while scrolling.
import { launchBrowser, openPage, startClient, FAKE_EVENT_SOURCE } from '../harness.js';

const RELS = 200;
const EVENTS_PER_S = 20;
const SECONDS = Number(process.env.UI_BENCH_SECONDS || 30);
const ENTRIES = 10000;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function syncPage(client, browser) {
  const p = await openPage(browser);
  const { page } = p;
  const rels = Array.from({ length: RELS }, (_, i) => ({
    id: `rel-${i}`, name: `rel ${i}`, remote_connection_id: 'conn-1', remote_path: `/r${i}/`, local_path: `/tmp/r${i}`,
    direction: 'pull_only', filter: null, delete_propagation: { local_to_remote: false, remote_to_local: false }, enabled: true,
  }));
  await page.addInitScript(FAKE_EVENT_SOURCE);
  await page.route('**/api/v1/sync', (r) => r.fulfill({ json: rels }));
  await page.route('**/api/v1/connections', (r) => r.fulfill({ json: [{ id: 'conn-1', name: 'home', url: 'http://x' }] }));
  await page.route('**/api/v1/sync/runner/status', (r) => r.fulfill({
    json: rels.map((rel) => ({ relationship_id: rel.id, running: true, executing: false, remote_connection_id: 'conn-1' })),
  }));
  await page.route('**/api/v1/health/connections', (r) => r.fulfill({
    json: [{ connection_id: 'conn-1', status: 'up', checked_at: Date.now() + 3600000 }],
  }));
  await page.goto(client.url + '/');
  await page.locator('.nav-item[data-page="sync"]').click();
  await page.locator('.sync-row').nth(RELS - 1).waitFor();
  const result = await page.evaluate(async ([perSecond, seconds, count]) => {
    const el = document.querySelector('fenn-sync');
    const firstRow = el.querySelector('.sync-row');
    const times = [];
    const handle = el._onActivity.bind(el);
    el._onActivity = (event) => {
      const t0 = performance.now();
      handle(event);
      // The patch runs on the microtask after the change: time it too.
      queueMicrotask(() => times.push(performance.now() - t0));
    };
    const total = perSecond * seconds;
    for (let i = 0; i < total; i++) {
      window.__emitEvent('sync_activity', {
        id: i, relationship_id: `rel-${i % count}`, event_type: 'progress', summary: `step ${i}`,
        progress_percent: (i % 100), timestamp: Date.now(),
      });
      await new Promise((r) => setTimeout(r, 1000 / perSecond));
    }
    times.sort((a, b) => a - b);
    return { events: times.length, times, rebuilt: el.querySelector('.sync-row') !== firstRow };
  }, [EVENTS_PER_S, SECONDS, RELS]);
  await p.close();
  const { times } = result;
  return { events: result.events, p50_ms: percentile(times, 50), p99_ms: percentile(times, 99), table_rebuilt: result.rebuilt };
}

async function fileBrowser(client, browser) {
  const p = await openPage(browser);
  const { page } = p;
  await page.route('**/api/v1/sync', (r) => r.fulfill({ json: [{ id: 'rel-1', name: 'big', remote_path: '/big/', local_path: '/tmp/big' }] }));
  await page.route('**/api/v1/browse/rel-1?*', (route) => {
    const q = new URL(route.request().url()).searchParams;
    const [limit, offset] = [Number(q.get('limit')), Number(q.get('offset'))];
    const entries = [];
    for (let i = offset; i < Math.min(ENTRIES, offset + limit); i++) {
      entries.push({ name: `file-${String(i).padStart(5, '0')}.txt`, entry_type: 2, size: i, content_type: 'text/plain',
        created_at: 0, updated_at: 1767225600000, sync_status: 'synced', has_local: false, effective_permissions: null });
    }
    return route.fulfill({ json: { relationship_id: 'rel-1', relationship_name: 'big', remote_path: '/big/', local_path: '/tmp/big',
      entries, total: ENTRIES, limit, offset } });
  });
  await page.addInitScript(() => localStorage.removeItem('fenndb-file-browser'));
  await page.goto(client.url + '/');
  await page.locator('.nav-item[data-page="files"]').click();
  const t0 = Date.now();
  await page.locator('.relationship-card').click();
  await page.locator('.file-entry').first().waitFor();
  const firstRows = Date.now() - t0;
  // Scrolled to the end as each page arrives, inside the page, so that the
  // figure holds no round trips of the test driver.
  const rest = await page.evaluate(async () => {
    const started = performance.now();
    while (document.querySelector('.scroll-loading')) {
      const count = document.querySelector('.entry-count');
      const grown = new Promise((resolve) => {
        const mo = new MutationObserver(() => { mo.disconnect(); resolve(); });
        mo.observe(count, { childList: true, characterData: true, subtree: true });
      });
      const listing = document.querySelector('.tab-listing');
      listing.scrollTop = listing.scrollHeight;
      await grown;
    }
    return performance.now() - started;
  });
  const all = firstRows + Math.round(rest);
  const rows = await page.locator('.file-entry').count();
  await p.close();
  return { entries: rows, first_rows_ms: firstRows, all_pages_ms: all };
}

const [client, browser] = await Promise.all([startClient(), launchBrowser()]);
try {
  if (process.env.UI_BENCH_ONLY !== 'files') console.log(JSON.stringify({ sync_page: await syncPage(client, browser) }));
  console.log(JSON.stringify({ file_browser: await fileBrowser(client, browser) }));
} finally {
  await browser.close();
  await client.stop();
}
