// The Dashboard against the real client and test server, with a pull-only
// relationship whose runner is not started, so a force sync pulls every file.
// Runner states the real client cannot be put into are stubbed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  launchBrowser, openPage, startClient, startTestServer, screenshot, tempHome, until, freezeClock, COUNT_LOADS, loadsSettled,
  configYamlWith,
} from './harness.js';

let server;
let client;
let browser;
let syncDir;

const REL = 'rel-docs';
const FILES = { '/docs/a.txt': 'alpha', '/docs/sub/b b.txt': 'beta' };

function configYaml(serverUrl, localPath) {
  return configYamlWith(serverUrl, `- id: ${REL}
  name: Docs & <b>more</b>
  remote_connection_id: conn-1
  remote_path: /docs/
  local_path: ${localPath}
  direction: pull_only
  filter: null
  delete_propagation:
    local_to_remote: false
    remote_to_local: false
  enabled: true
  created_at: 2024-01-01T10:00:00Z
  updated_at: 2024-01-01T10:00:00Z
`);
}

before(async () => {
  server = await startTestServer();
  for (const [path, body] of Object.entries(FILES)) await server.put(path, body);
  const home = tempHome('dashboard');
  syncDir = join(home, 'sync');
  mkdirSync(syncDir);
  [client, browser] = await Promise.all([startClient({ home, config: configYaml(server.url, syncDir) }), launchBrowser()]);
  // The health check of the connection runs at start; wait for its record.
  await until(async () => {
    const res = await client.api('/sync/runner/status');
    const list = await res.json();
    return list[0]?.connection_health === 'up';
  }, 'the connection to be up');
});
after(async () => {
  await browser?.close();
  await client?.stop();
  await server?.stop();
});

async function withPage(fn) {
  const p = await openPage(browser);
  p.allow(/status of 501/);
  try {
    await p.page.addInitScript(COUNT_LOADS, 'fenn-dashboard');
    await fn(p);
    assert.deepEqual(p.problems, [], 'no page errors, failed loads or unexpected console errors');
  } finally {
    await p.close();
  }
}

const cardTexts = (page) => page.locator('.cards .card-value').allTextContents();
const infoTexts = (page) => page.locator('.info-section .info-value').allTextContents();
const toasts = (page) => page.evaluate(() =>
  [...document.querySelectorAll('.fenn-toast')].map((t) => [t.dataset.type, t.querySelector('.fenn-toast__message').textContent]));

async function holdButton(page, locator, ms = 1000) {
  // A refresh may draw the button again just now: wait until it has a box.
  const box = await until(() => locator.boundingBox(), 'the button laid out');
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(ms);
  await page.mouse.up();
}

test('first load, the cards, and a force sync that pulls the files', async () => {
  await withPage(async ({ page }) => {
    // Hold the first status answer back to see the page before any load.
    let release;
    const gate = new Promise((r) => { release = r; });
    await page.route('**/api/v1/status', async (route) => {
      await gate;
      await route.continue();
    });
    await freezeClock(page);
    await page.goto(client.url + '/');
    await page.locator('.info-section .info-value').first().waitFor();
    assert.deepEqual(await cardTexts(page), ['...', '...', '...', '...']);
    assert.deepEqual(await infoTexts(page), ['-', '-', '-', '-', '-', '-']);
    await screenshot(page, 'dashboard-before-load');
    release();

    await page.locator('.card-value', { hasText: 'running' }).waitFor();
    await loadsSettled(page);
    assert.deepEqual(await cardTexts(page), ['1', '1', '0', 'running']);
    assert.equal(await page.locator('.cards .card-value').nth(2).getAttribute('class'), 'card-value');
    const info = await infoTexts(page);
    assert.equal(info[0], '0.1.3');
    assert.equal(info[5], client.home + '');
    const card = page.locator('.sync-status-card');
    assert.equal(await card.count(), 1);
    assert.equal(await card.locator('.sync-status-name').textContent(), 'Docs & <b>more</b>');
    assert.equal(await page.locator('.sync-status-card b').count(), 0);
    assert.deepEqual(await card.locator('.sync-status-detail').allTextContents(), ['Pull only', '/docs/', 'Stopped']);
    const button = card.locator('fenn-confirm-button');
    assert.equal(await button.locator('.fenn-confirm-btn-label').textContent(), 'Force Sync');
    assert.equal(await button.evaluate((b) => b.disabled), false);
    await screenshot(page, 'dashboard-cards');

    const answer = page.waitForResponse((r) => r.url().endsWith(`/api/v1/sync/${REL}/force-resync`));
    await holdButton(page, button.locator('.fenn-confirm-btn'));
    const body = await (await answer).json();
    assert.equal(body.pull.files_pulled, Object.keys(FILES).length);
    await page.locator('.fenn-toast').first().waitFor();
    assert.deepEqual(await toasts(page), [['success', `\u2713 Force sync complete \u2014 ${body.pull.files_pulled} pulled, 0 pushed`]]);
    for (const [path, text] of Object.entries(FILES)) {
      const local = join(syncDir, path.slice('/docs/'.length));
      assert.ok(existsSync(local), local);
      assert.equal(readFileSync(local, 'utf8'), text);
    }
    await page.locator('.force-sync-btn .fenn-confirm-btn-label', { hasText: 'Force Sync' }).waitFor();
    await screenshot(page, 'dashboard-force-sync-done');
  });
});

test('each runner state gives its dot, text and button', async () => {
  await withPage(async ({ page }) => {
    let runner = null; // null: no entry for the relationship
    await page.route('**/api/v1/sync/runner/status', (route) =>
      route.fulfill({ json: runner ? [{ relationship_id: REL, ...runner }] : [] }));
    await page.goto(client.url + '/');
    const card = page.locator('.sync-status-card');
    // Each load rebuilds the cards: clear them first, so the card read is
    // the one of this answer.
    const show = async (state) => {
      runner = state;
      await page.evaluate(() => {
        document.querySelector('.sync-status-section').replaceChildren();
        document.querySelector('fenn-dashboard').refresh();
      });
      await card.waitFor();
      return card.evaluate((c) => {
        const b = c.querySelector('fenn-confirm-button');
        return [
          c.querySelector('.sync-badge').className,
          c.querySelector('.sync-status-state').className,
          c.querySelector('.sync-status-state').textContent,
          b.label,
          b.disabled,
        ];
      });
    };
    await card.waitFor();
    await loadsSettled(page);
    const up = { connection_health: 'up' };
    const rows = [
      [{ ...up, running: true, executing: true }, ['sync-badge synced', 'sync-status-detail sync-status-state success', 'Syncing', 'Force Sync', false]],
      [{ ...up, running: false, executing: true }, ['sync-badge pending', 'sync-status-detail sync-status-state', 'Syncing', 'Force Sync', false]],
      [{ ...up, running: true, executing: false }, ['sync-badge synced', 'sync-status-detail sync-status-state success', 'Running', 'Force Sync', false]],
      [{ ...up, running: false, executing: false }, ['sync-badge pending', 'sync-status-detail sync-status-state', 'Stopped', 'Force Sync', false]],
      [{ connection_health: 'down', running: true, executing: true }, ['sync-badge not-synced', 'sync-status-detail sync-status-state', 'Waiting for database', 'Offline', true]],
      [{ connection_health: 'down', running: true, executing: false }, ['sync-badge not-synced', 'sync-status-detail sync-status-state', 'Offline', 'Offline', true]],
      [{ connection_health: 'unknown', running: true, executing: false }, ['sync-badge pending', 'sync-status-detail sync-status-state', 'Checking database', 'Checking...', true]],
      [null, ['sync-badge pending', 'sync-status-detail sync-status-state', 'Checking database', 'Checking...', true]],
    ];
    for (const [state, want] of rows) {
      assert.deepEqual(await show(state), want, JSON.stringify(state));
      if (state && state.connection_health === 'down' && state.executing) await screenshot(page, 'dashboard-waiting-for-database');
    }

    // A disabled relationship, whatever its runner.
    assert.equal((await client.api(`/sync/${REL}/disable`, { method: 'POST' })).status, 200);
    assert.deepEqual(await show({ ...up, running: true, executing: true }),
      ['sync-badge not-synced', 'sync-status-detail sync-status-state', 'Disabled', 'Force Sync', true]);
    assert.equal((await client.api(`/sync/${REL}/enable`, { method: 'POST' })).status, 200);
  });
});

test('an already running pass is reported as info; a second confirm sends nothing', async () => {
  await withPage(async ({ page }) => {
    await page.route('**/api/v1/sync/runner/status', (route) =>
      route.fulfill({ json: [{ relationship_id: REL, connection_health: 'up', running: true, executing: false }] }));
    let forceRequests = 0;
    let answerForce;
    const message = "sync already in progress for 'Docs'";
    await page.route(`**/api/v1/sync/${REL}/force-resync`, async (route) => {
      forceRequests++;
      await new Promise((r) => { answerForce = r; });
      await route.fulfill({ json: { already_running: true, message, pull: null, push: null } });
    });
    await freezeClock(page);
    await page.goto(client.url + '/');
    const button = page.locator('.force-sync-btn');
    await page.locator('.force-sync-btn .fenn-confirm-btn-label', { hasText: 'Force Sync' }).waitFor();
    await loadsSettled(page);
    await holdButton(page, button.locator('.fenn-confirm-btn'));
    await until(() => forceRequests === 1, 'the force-resync request');
    assert.equal(await button.evaluate((b) => [b.label, b.disabled].join()), 'Syncing...,true');
    // The button is disabled; a confirm that still arrives sends nothing.
    await button.evaluate((b) => b.dispatchEvent(new CustomEvent('confirm', { bubbles: true })));
    const reloaded = page.waitForResponse('**/api/v1/sync/runner/status');
    await page.evaluate(() => document.querySelector('fenn-dashboard').refresh());
    await reloaded;
    await page.locator('.force-sync-btn .fenn-confirm-btn-label', { hasText: 'Syncing...' }).waitFor();
    assert.equal(forceRequests, 1);
    answerForce();
    await page.locator('.fenn-toast').first().waitFor();
    assert.deepEqual(await toasts(page), [['info', message]]);
    assert.equal(forceRequests, 1);
  });
});
