// The Conflicts page against the real client and its conflict routes, with
// two records written into the state database before the client starts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, startClient, screenshot, tempHome, until, freezeClock, seedConflicts, COUNT_LOADS, loadsSettled,
} from './harness.js';

const REPORT = '/docs/Report <b>1</b>.txt';
const PLAN = '/notes/plan.md';
const CREATED = 1767225600000;

let clients;
let browser;

async function seededClient() {
  const home = tempHome('conflicts');
  seedConflicts(home);
  return startClient({ home });
}

before(async () => {
  let a;
  let b;
  [a, b, browser] = await Promise.all([seededClient(), seededClient(), launchBrowser()]);
  clients = [a, b];
});
after(async () => {
  await browser?.close();
  for (const c of clients || []) await c.stop();
});

async function withConflicts(client, fn) {
  const p = await openPage(browser);
  p.allow(/status of 501/);
  try {
    await p.page.addInitScript(COUNT_LOADS, 'fenn-conflicts');
    await freezeClock(p.page);
    await p.page.goto(client.url + '/');
    await p.page.locator('.nav-item[data-page="conflicts"]').click();
    // Each of the first loads draws the table again: act after the last.
    await loadsSettled(p.page);
    await p.page.locator('.conflict-row').first().waitFor();
    await fn(p);
    assert.deepEqual(p.problems, [], 'no page errors, failed loads or unexpected console errors');
  } finally {
    await p.close();
  }
}

async function hold(page, locator) {
  const box = await until(() => locator.boundingBox(), 'the button laid out');
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(1000);
  await page.mouse.up();
}

const row = (page, path) => page.locator('.conflict-row').filter({ has: page.locator('.conflict-path-name', { hasText: path }) });
const rowCount = (page) => page.locator('.conflict-row').count();
const acceptAllShown = (page) => page.locator('.accept-all-btn').isVisible();
const rowTexts = (page, path) => row(page, path).locator('td').allInnerTexts();
const panelRows = (page, side) =>
  page.locator(`.conflict-${side} .info-row`).evaluateAll((rows) => rows.map((r) => [r.children[0].textContent, r.children[1].textContent]));

test('rows, the comparison panel, and accepting and picking one by one', async () => {
  await withConflicts(clients[0], async ({ page }) => {
    const detected = await page.evaluate((ms) => new Date(ms).toLocaleString(), CREATED);
    assert.equal(await rowCount(page), 2);
    assert.equal(await acceptAllShown(page), true);
    // Paths are text: no markup from a record reaches the list.
    assert.equal(await page.locator('.conflicts-list b').count(), 0);
    assert.deepEqual((await rowTexts(page, REPORT)).slice(0, 4).map((t) => t.replace(/\s+/g, ' ').trim()),
      [`${REPORT} modify/modify`, 'Winner 25 B', 'Loser 17 B', detected]);
    assert.equal(await row(page, PLAN).locator('.conflict-type-label').textContent(), 'delete/modify');
    assert.equal(await page.locator('.conflict-preview').isHidden(), true);

    // A click on a row opens its comparison; a second closes it.
    await row(page, REPORT).locator('.conflict-path-name').click();
    await page.locator('.conflict-preview:not([hidden])').waitFor();
    assert.equal(await row(page, REPORT).getAttribute('class'), 'conflict-row selected');
    assert.equal(await page.locator('.conflict-preview-title').textContent(), REPORT);
    const winner = await panelRows(page, 'winner');
    assert.deepEqual(winner.slice(1), [['Size', '25 B'], ['Content Type', 'text/plain'], ['Node ID', '1'], ['Version Clock', '7']]);
    assert.match(winner[0][1], /^[0-9a-f]{64}$/);
    const loser = await panelRows(page, 'loser');
    assert.deepEqual(loser.slice(1), [['Size', '17 B'], ['Content Type', 'Unknown'], ['Node ID', '2'], ['Version Clock', '?']]);
    assert.equal(await page.locator('.conflict-info').textContent(), `Conflict type: modify/modify \u00b7 Detected: ${detected}`);
    assert.equal(await page.locator('.conflict-info b').textContent(), 'modify/modify');
    await screenshot(page, 'conflicts-page');
    await row(page, REPORT).locator('.conflict-path-name').click();
    await page.locator('.conflict-preview').waitFor({ state: 'hidden' });
    assert.equal(await row(page, REPORT).getAttribute('class'), 'conflict-row');
    // The close button closes it too.
    await row(page, REPORT).locator('.conflict-path-name').click();
    await page.locator('.conflict-preview:not([hidden])').waitFor();
    await page.locator('.conflict-close').click();
    await page.locator('.conflict-preview').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.conflict-row.selected').count(), 0);

    // Accepting the selected conflict from its row closes the panel: one left.
    await row(page, REPORT).locator('.conflict-path-name').click();
    await page.locator('.conflict-preview:not([hidden])').waitFor();
    await hold(page, row(page, REPORT).locator('.dismiss-btn .fenn-confirm-btn'));
    await until(async () => (await rowCount(page)) === 1, 'one conflict left');
    assert.equal(await page.locator('.conflict-preview').isHidden(), true);
    assert.equal(await acceptAllShown(page), false);
    assert.equal(await row(page, PLAN).count(), 1);

    // Picking the loser of the last one empties the list.
    await hold(page, row(page, PLAN).locator('.resolve-btn .fenn-confirm-btn'));
    await page.locator('.conflicts-list .empty-state').waitFor();
    assert.deepEqual(await page.locator('.conflicts-list .empty-state').evaluate((e) => [...e.children].map((c) => c.textContent)),
      ['\u2713', 'No conflicts. Everything is in sync.']);
    assert.equal(await acceptAllShown(page), false);
    assert.deepEqual(await (await clients[0].api('/conflicts')).json(), []);
    await screenshot(page, 'conflicts-empty');
  });
});

test('Accept All Winners: a refusal is told, then it empties the list; a load answered after the page left is dropped', async () => {
  await withConflicts(clients[1], async ({ page, allow }) => {
    assert.equal(await rowCount(page), 2);
    // A refusal is told and changes nothing.
    allow(/status of 500/);
    await page.route('**/api/v1/conflicts/dismiss-all', (route) => route.fulfill({ status: 500, json: { error: 'disk full' } }));
    await hold(page, page.locator('.accept-all-btn .fenn-confirm-btn'));
    await page.locator('.fenn-toast').waitFor();
    assert.equal(await page.locator('.fenn-toast').getAttribute('data-type'), 'error');
    assert.equal(await page.locator('.fenn-toast__message').textContent(), 'Failed to dismiss all conflicts: Request failed: 500');
    assert.equal(await rowCount(page), 2);
    await page.unroute('**/api/v1/conflicts/dismiss-all');

    await hold(page, page.locator('.accept-all-btn .fenn-confirm-btn'));
    await page.locator('.conflicts-list .empty-state').waitFor();
    assert.equal(await acceptAllShown(page), false);
    assert.deepEqual(await (await clients[1].api('/conflicts')).json(), []);

    // The next load is held until the page has been taken out of the document.
    let release;
    const gate = new Promise((r) => { release = r; });
    const stray = [{ path: '/late.txt', conflict_type: 'modify/modify', created_at: CREATED, winner: {}, loser: {} }];
    await page.route('**/api/v1/conflicts', async (route) => {
      await gate;
      await route.fulfill({ json: stray });
    });
    const asked = page.waitForRequest('**/api/v1/conflicts');
    await page.evaluate(() => document.querySelector('fenn-conflicts').refresh());
    await asked;
    await page.evaluate(() => {
      window.__conflicts = document.querySelector('fenn-conflicts');
      window.__conflicts.remove();
    });
    release();
    await until(() => page.evaluate(() => window.__conflicts._state.loading === false), 'the held load to end');
    assert.deepEqual(await page.evaluate(() => [window.__conflicts._state.conflicts.length,
      window.__conflicts.querySelectorAll('.conflict-row').length]), [0, 0]);
  });
});
