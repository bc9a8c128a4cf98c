// The Sync page against the real client and test server. Runner states and
// health times the real client cannot be put into on the page's clock are
// rewritten in its answers; progress events come from a stubbed EventSource.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  launchBrowser, openPage, startClient, startTestServer, screenshot, tempHome, until, freezeClock,
  takeToasts, toastsShown, holdButton, recordApiRequests, FAKE_EVENT_SOURCE, COUNT_LOADS, loadsSettled,
  configYamlWith,
} from './harness.js';

let server;
let client;
let browser;
let home;
let outside;

const LIVE = 'rel-live';
const LIVE_NAME = 'Live & <b>1</b>';

function configYaml(serverUrl) {
  const rel = (id, name, enabled) => `- id: ${id}
  name: '${name}'
  remote_connection_id: conn-1
  remote_path: /docs/
  local_path: ${join(home, id)}
  direction: pull_only
  filter: null
  delete_propagation:
    local_to_remote: false
    remote_to_local: false
  enabled: ${enabled}
  created_at: 2024-01-01T10:00:00Z
  updated_at: 2024-01-01T10:00:00Z
`;
  return configYamlWith(serverUrl, rel(LIVE, LIVE_NAME, true) + rel('rel-paused', 'paused', false));
}

before(async () => {
  server = await startTestServer();
  for (const path of ['/docs/a.txt', '/docs/sub/b b.txt', '/music/x.mp3']) await server.put(path, `body of ${path}`);
  home = tempHome('sync');
  for (const d of [LIVE, 'rel-paused']) mkdirSync(join(home, d));
  [client, browser] = await Promise.all([startClient({ home, config: configYaml(server.url) }), launchBrowser()]);
  await until(async () => (await (await client.api('/sync/runner/status')).json())[0]?.connection_health === 'up',
    'the connection to be up');
});
after(async () => {
  await browser?.close();
  await client?.stop();
  await server?.stop();
  if (outside) rmSync(outside, { recursive: true, force: true });
});

async function withSync(fn, { routes, fakeEvents = false } = {}) {
  const p = await openPage(browser);
  p.allow(/status of 501/);
  const requests = [];
  try {
    recordApiRequests(p.page, requests);
    await p.page.addInitScript(COUNT_LOADS, 'fenn-sync');
    if (fakeEvents) await p.page.addInitScript(FAKE_EVENT_SOURCE);
    if (routes) await routes(p);
    await freezeClock(p.page);
    await p.page.goto(client.url + '/');
    await p.page.locator('.nav-item[data-page="sync"]').click();
    await loadsSettled(p.page);
    await fn({ ...p, requests });
    assert.deepEqual(p.problems, [], 'no page errors, failed loads or unexpected console errors');
  } finally {
    await p.close();
  }
}

const reload = async (page) => {
  const started = await page.evaluate(() => window.__loadsStarted);
  await page.evaluate(() => document.querySelector('fenn-sync').refresh());
  await loadsSettled(page, started + 1);
};
const buttonOf = (page, id) => page.locator(`.sync-row[data-id="${id}"] .sync-progress-button`);
const buttonState = (page, id) => buttonOf(page, id).evaluate((b) => [b.getAttribute('label'), b.disabled, b.getAttribute('progress')]);
const feedSummaries = (page) => page.locator('.activity-feed .activity-summary').allTextContents();
const feedTypes = (page) => page.locator('.activity-feed .activity-item').evaluateAll((items) => items.map((i) => i.dataset.type));

test('empty states: no connections, then no relationships', async () => {
  let noConnections = true;
  const routes = async ({ page }) => {
    await page.route('**/api/v1/sync', (route) => (route.request().method() === 'GET' ? route.fulfill({ json: [] }) : route.continue()));
    await page.route('**/api/v1/connections', (route) => (noConnections ? route.fulfill({ json: [] }) : route.continue()));
  };
  await withSync(async ({ page }) => {
    const add = page.locator('.add-sync-btn');
    assert.equal(await add.isDisabled(), true);
    assert.equal(await page.locator('.sync-list .empty-state').textContent(), 'You must first add a Connection before you can set up a sync.');
    await page.locator('.add-connection-link').click();
    await page.locator('fenn-connections .connection-create-form').waitFor();
    assert.equal(await page.locator('fenn-sync').evaluate((el) => el.style.display), 'none');

    noConnections = false;
    await page.locator('.nav-item[data-page="sync"]').click();
    await page.locator('.sync-list .empty-state', { hasText: 'No sync relationships configured.' }).waitFor();
    assert.equal(await add.isDisabled(), false);
  }, { routes });
});

test('rows, health age and polling, progress events, the feed, already running, an incomplete create', async () => {
  const state = { healthAge: 30001, running: false, healthRequests: 0 };
  const routes = async ({ page }) => {
    // Times of the page's clock, so that ages are those the test sets.
    const pageNow = () => page.evaluate(() => Date.now());
    await page.route('**/api/v1/health/connections', async (route) => {
      state.healthRequests++;
      const [res, now] = await Promise.all([route.fetch(), pageNow()]);
      const list = (await res.json()).map((h) => ({ ...h, checked_at: now - state.healthAge }));
      return route.fulfill({ json: list });
    });
    await page.route('**/api/v1/sync/runner/status', async (route) => {
      const [res, now] = await Promise.all([route.fetch(), pageNow()]);
      const list = (await res.json()).map((r) => ({
        ...r, connection_checked_at: now - state.healthAge, running: state.running && r.relationship_id === LIVE,
      }));
      return route.fulfill({ json: list });
    });
    await page.route(`**/api/v1/sync/${LIVE}/trigger`, (route) => route.fulfill({
      json: { already_running: true, message: `sync already in progress for '${LIVE_NAME}'`, pull: null, push: null },
    }));
  };
  let seq = 0;
  const emit = (page, type, extra = {}) => page.evaluate(([t, x, id]) => window.__emitEvent('sync_activity', {
    id, relationship_id: 'rel-live', relationship_name: 'Live', event_type: t, summary: `${t} ${id}`, files_affected: 0,
    bytes_transferred: 0, duration_ms: 0, errors: [], progress_percent: null, timestamp: Date.now(), ...x,
  }), [type, extra, ++seq]);

  await withSync(async ({ page, requests }) => {
    assert.equal(await page.locator(`.sync-row[data-id="${LIVE}"] .sync-name`).textContent(), LIVE_NAME);
    assert.equal(await page.locator('.sync-list b').count(), 0);
    // A snapshot 30001 ms old: "Checking..."; a disabled one: "Sync", always.
    assert.deepEqual(await buttonState(page, LIVE), ['Checking...', true, '0']);
    assert.deepEqual(await buttonState(page, 'rel-paused'), ['Sync', true, '0']);
    assert.equal(await page.locator('.sync-row[data-id="rel-paused"] .badge').textContent(), 'disabled');
    state.healthAge = 0;
    await reload(page);
    assert.deepEqual(await buttonState(page, LIVE), ['Sync', false, '0']);
    assert.deepEqual(await buttonState(page, 'rel-paused'), ['Sync', true, '0']);

    // Open 60 s on the page's clock: the health list is fetched again, so
    // the row patched by a selection is still healthy.
    const polled = state.healthRequests;
    await page.clock.runFor(60000);
    await until(() => state.healthRequests >= polled + 6, 'six health polls');
    await page.locator(`.sync-row[data-id="${LIVE}"] .sync-name`).click();
    await page.locator('.activity-feed .empty-state', { hasText: 'No sync activity recorded yet.' }).waitFor();
    assert.equal(await page.locator('.activity-title').textContent(), `${LIVE_NAME} \u2014 Activity`);
    assert.deepEqual(await buttonState(page, LIVE), ['Sync', false, '0']);
    // Hidden, it stops polling.
    await page.locator('.nav-item[data-page="about"]').click();
    await page.clock.runFor(10000);
    const hidden = state.healthRequests;
    await page.clock.runFor(30000);
    assert.equal(state.healthRequests, hidden);
    await page.locator('.nav-item[data-page="sync"]').click();
    await until(() => state.healthRequests > hidden, 'the load on return');

    // Neither running nor synced by hand: not shown, not in the feed.
    await emit(page, 'progress', { progress_percent: 40 });
    assert.deepEqual(await buttonState(page, LIVE), ['Sync', false, '0']);
    assert.deepEqual(await feedTypes(page), []);

    state.running = true;
    await reload(page);
    // Older than five minutes: executing, but no progress.
    await emit(page, 'progress', { progress_percent: 40, timestamp: await page.evaluate(() => Date.now() - 300001) });
    assert.deepEqual(await buttonState(page, LIVE), ['Syncing...', true, '0']);
    // Fifty progress events patch one and the same button.
    await page.evaluate((id) => { window.__button = document.querySelector(`.sync-row[data-id="${id}"] .sync-progress-button`); }, LIVE);
    for (let i = 1; i <= 50; i++) await emit(page, 'progress', { progress_percent: i });
    assert.deepEqual(await buttonState(page, LIVE), ['Syncing...', true, '50']);
    assert.equal(await buttonOf(page, LIVE).evaluate((b) => b === window.__button), true);
    await screenshot(page, 'sync-progress');
    await emit(page, 'pull');
    assert.deepEqual(await buttonState(page, LIVE), ['Sync', false, '0']);

    // The feed: 50 kept; progress replaces progress; a heartbeat keeps it.
    for (let i = 0; i < 51; i++) await emit(page, 'pull');
    assert.equal((await feedTypes(page)).length, 50);
    await emit(page, 'progress');
    await emit(page, 'progress');
    let types = await feedTypes(page);
    assert.deepEqual([types.length, types[0], types.filter((t) => t === 'progress').length], [50, 'progress', 1]);
    const newestProgress = (await feedSummaries(page))[0];
    await emit(page, 'scan_heartbeat');
    types = await feedTypes(page);
    assert.deepEqual([types.length, types[0], types[1], types.filter((t) => t === 'progress').length], [50, 'scan_heartbeat', 'progress', 1]);
    assert.equal((await feedSummaries(page))[1], newestProgress);

    // The push summary, and durations.
    await emit(page, 'push', {
      summary: 'push progress: processed=1200, pushed=3, skipped=1197, failed=0, deleted=0',
      progress_percent: 41.6, bytes_transferred: 2048, duration_ms: 5000,
    });
    assert.equal((await feedSummaries(page))[0],
      'Uploading 1,200 entries (42%) \u00b7 3 committed \u00b7 totaling 2.0 KB \u00b7 1,197 unchanged');
    for (const ms of [999, 59999, 61000, 3600000]) await emit(page, 'full_sync', { summary: 'done', duration_ms: ms });
    assert.deepEqual((await feedSummaries(page)).slice(0, 4),
      ['done \u00b7 1h 00m', 'done \u00b7 1m 01s', 'done \u00b7 60.0s', 'done \u00b7 999ms']);
    await emit(page, 'error', { summary: 'pull failed <i>x</i>', errors: ['a.txt: <b>denied</b>'] });
    assert.deepEqual(await page.locator('.activity-item').first().locator('.activity-error').allTextContents(), ['a.txt: <b>denied</b>']);
    assert.match(await page.locator('.activity-time').first().textContent(), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$/);
    await screenshot(page, 'sync-page');
    await page.clock.runFor(2000);
    await takeToasts(page);

    // Already running: the server's message as "info", nothing else.
    await buttonOf(page, LIVE).locator('.fenn-confirm-btn').click();
    assert.deepEqual(await toastsShown(page), [['info', `sync already in progress for '${LIVE_NAME}'`]]);

    // An empty local path: nothing sent; the field marked and named.
    await page.locator('.add-sync-btn').click();
    await page.locator('.sync-create-form .sync-name-input').fill('half');
    await page.locator('.sync-create-form .sync-remote-input').fill('/docs/');
    await page.locator('.sync-create-form .submit-btn').click();
    assert.deepEqual(await toastsShown(page), [['error', 'Local Path is required.']]);
    assert.equal(await page.locator('.sync-create-form .sync-local-input').evaluate((f) => f.classList.contains('invalid') && f === document.activeElement), true);
    await page.locator('.sync-create-form .sync-name-input').fill('');
    await page.locator('.sync-create-form .submit-btn').click();
    assert.deepEqual(await toastsShown(page), [['error', 'Name and Local Path are required.']]);
    await page.clock.runFor(100);
    assert.deepEqual(requests.filter((r) => r.method === 'POST' && r.path === '/sync'), []);
    assert.equal(await page.locator('.sync-create-form').count(), 1);
  }, { routes, fakeEvents: true });
});

test('end to end: create with the picker, sync, activity, edit, pause and resume, delete', async () => {
  await withSync(async ({ page, requests }) => {
    // Outside the client's data folder, which the client refuses to sync.
    outside = tempHome('sync-local');
    const local = join(outside, 'docs');
    await page.locator('.add-sync-btn').click();
    const form = page.locator('.sync-create-form');
    await form.locator('.sync-name-input').fill('docs');
    await form.locator('.browse-remote-btn').click();
    await page.locator('.folder-picker-item', { hasText: 'docs' }).click();
    await page.locator('.folder-picker-item', { hasText: 'sub' }).waitFor();
    await page.locator('.folder-picker-actions .primary').click();
    assert.equal(await form.locator('.sync-remote-input').inputValue(), '/docs/');
    await form.locator('.sync-local-input').fill(local);
    await form.locator('.submit-btn').click();
    const rel = await until(async () => (await (await client.api('/sync')).json()).find((r) => r.name === 'docs'), 'the new relationship');
    assert.deepEqual([rel.remote_connection_id, rel.remote_path, rel.direction, rel.filter], ['conn-1', '/docs/', 'pull_only', null]);
    const row = page.locator(`.sync-row[data-id="${rel.id}"]`);
    await row.waitFor();
    // The runner's first pass, before the one started by hand.
    await until(async () => existsSync(join(local, 'sub/b b.txt')) &&
      !(await (await client.api('/sync/runner/status')).json()).find((r) => r.relationship_id === rel.id)?.executing, 'the first pass');
    await reload(page);
    assert.deepEqual(await buttonState(page, rel.id), ['Sync', false, '0']);

    const answer = page.waitForResponse((res) => res.url().endsWith(`/sync/${rel.id}/trigger`));
    await buttonOf(page, rel.id).locator('.fenn-confirm-btn').click();
    const body = await (await answer).json();
    await until(async () => (await page.locator('.fenn-toast').allTextContents()).some((t) => t.startsWith('Sync complete')), 'the notice');
    const shown = (await takeToasts(page)).filter(([, t]) => t.startsWith('Sync'));
    assert.deepEqual(shown, [['success', `Sync complete: ${body.pull.files_pulled} pulled, 0 pushed`]]);

    await row.locator('.sync-name').click();
    await page.locator('.activity-feed .activity-item').first().waitFor();
    assert.ok((await feedTypes(page)).includes('full_sync'));
    assert.equal(await page.locator('.activity-title').textContent(), 'docs \u2014 Activity');
    await screenshot(page, 'sync-activity');

    // Edit: a filter set, then emptied, which clears it.
    const stored = async () => (await (await client.api(`/sync/${rel.id}`)).json()).filter;
    for (const [typed, filter] of [['*.txt', '*.txt'], ['', null]]) {
      await row.locator('.edit-btn').click();
      await page.locator('.sync-edit-form .sync-filter-input').fill(typed);
      await page.locator('.sync-edit-form .submit-btn').click();
      await page.locator('.sync-edit-form').waitFor({ state: 'detached' });
      await until(async () => (await stored()) === filter, `the filter ${filter}`);
    }
    assert.deepEqual(requests.filter((r) => r.method === 'PATCH').map((r) => r.body.filter), ['*.txt', '']);

    await row.locator('.btn-toggle', { hasText: 'Pause' }).click();
    await row.locator('.btn-toggle', { hasText: 'Resume' }).waitFor();
    assert.equal(await row.locator('.badge').textContent(), 'disabled');
    assert.deepEqual(await buttonState(page, rel.id), ['Sync', true, '0']);
    assert.equal((await (await client.api(`/sync/${rel.id}`)).json()).enabled, false);
    await row.locator('.btn-toggle').click();
    await row.locator('.btn-toggle', { hasText: 'Pause' }).waitFor();
    assert.equal(await row.locator('.badge').textContent(), 'enabled');

    await holdButton(page, row.locator('.delete-btn .fenn-confirm-btn'));
    await until(async () => (await page.locator('.fenn-toast').allTextContents()).some((t) => t.startsWith('Successfully')), 'the notice');
    assert.deepEqual((await takeToasts(page)).filter(([, t]) => t.startsWith('Successfully')),
      [['success', 'Successfully deleted sync "docs".']]);
    await row.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.sync-activity-panel').isHidden(), true);
    assert.ok(!(await (await client.api('/sync')).json()).some((r) => r.id === rel.id));
  });
});
