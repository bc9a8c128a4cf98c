// The Files page: the migration of the stored tabs before the library's file
// browser loads, and the file browser end to end against the real client and
// test server, on names with a blank, "#", "%", "ü" and a folder "deleted".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, chmodSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  launchBrowser, openPage, startClient, startTestServer, screenshot, tempHome, until, freezeClock,
  takeToasts, toastsShown, recordApiRequests,
  configYamlWith,
} from './harness.js';

let server;
let client;
let browser;
let local;
let home;

const ODD = 'a b#%\u00fc.txt';
const ODD_TEXT = 'hello <b>bold</b> & more\n';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const LONG = 'x'.repeat(300 * 1024);

function configYaml(serverUrl) {
  return configYamlWith(serverUrl, `- id: rel-docs
  name: docs
  remote_connection_id: conn-1
  remote_path: /docs/
  local_path: ${local}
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
  const files = { [`/docs/${ODD}`]: ODD_TEXT, '/docs/deleted/inside.txt': 'inside', '/docs/pic.png': PNG, '/docs/long.txt': LONG };
  for (const [path, body] of Object.entries(files)) await server.put(path.split('/').map(encodeURIComponent).join('/'), body);
  home = tempHome('files');
  local = join(home, 'docs');
  mkdirSync(local);
  // A synced copy, so that the file opens locally.
  writeFileSync(join(local, ODD), ODD_TEXT);
  // The desktop's opener, stubbed: it writes down its arguments.
  const bin = join(home, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$#" "$@" > '${join(home, 'opened.txt')}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  [client, browser] = await Promise.all([startClient({ home, config: configYaml(server.url), pathPrefix: bin }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await client?.stop();
  await server?.stop();
});

const serverFile = async (path) => {
  const res = await fetch(`${server.url}/files${path.split('/').map(encodeURIComponent).join('/')}`, { headers: { Authorization: `Bearer ${server.apiKey}` } });
  return res.ok ? res.text() : null;
};

// Seeds the stored tabs before any script of the page runs, and records
// every write of them.
const SEED = (value) => {
  window.__writes = [];
  if (!sessionStorage.getItem('seeded')) {
    sessionStorage.setItem('seeded', '1');
    if (value === null) localStorage.removeItem('fenndb-file-browser');
    else localStorage.setItem('fenndb-file-browser', value);
  }
  const setItem = Storage.prototype.setItem;
  Storage.prototype.setItem = function recorded(key, v) {
    if (key === 'fenndb-file-browser') window.__writes.push(v);
    return setItem.call(this, key, v);
  };
};

test('the stored tabs are brought into the current form before the browser loads', async () => {
  const current = JSON.stringify({
    tabs: [{ id: 'tab-1', name: 'docs', path: '/', view_mode: 'list', page_size: 100, preview_height: null, relationship_id: 'rel-docs', relationship_name: 'docs' }],
    active_tab_id: 'tab-1', tab_counter: 1,
  });
  const onlyOrphan = JSON.stringify({ tabs: [{ id: 'tab-1', relationship_id: 'rel-docs' }, { id: 'tab-2', name: 'lost' }], active_tab_id: 'tab-1', tab_counter: 2 });
  const old = JSON.stringify({
    tabs: [
      { id: 'tab-1', relationshipId: 'rel-docs', relationshipName: 'docs', viewMode: 'grid', pageSize: 0, view_mode: '' },
      { id: 'tab-2', viewMode: 'grid', view_mode: 'list', relationship_id: 'rel-docs' },
      { id: 'tab-3', name: 'lost' },
    ],
    activeTabId: 'tab-1', tabCounter: 3,
  });
  const cases = [
    // [stored, what stays stored (undefined: removed), written]
    ['{not json', undefined, false],
    ['null', undefined, false],
    [JSON.stringify({ tabs: [null] }), undefined, false],
    [current, current, false],
    [onlyOrphan, onlyOrphan, false],
    [old, JSON.stringify({
      tabs: [
        { id: 'tab-1', pageSize: 0, view_mode: 'grid', relationship_id: 'rel-docs', relationship_name: 'docs' },
        { id: 'tab-2', viewMode: 'grid', view_mode: 'list', relationship_id: 'rel-docs' },
      ],
      active_tab_id: 'tab-1', tab_counter: 3,
    }), true],
  ];
  // Each in a context of its own, all at once.
  await Promise.all(cases.map(async ([stored, kept, written]) => {
    const p = await openPage(browser);
    p.allow(/status of 501/);
    try {
      await p.page.addInitScript(SEED, stored);
      await p.page.goto(client.url + '/');
      await p.page.waitForFunction(() => customElements.get('fenn-file-browser'));
      const [now, writes] = await p.page.evaluate(() => [localStorage.getItem('fenndb-file-browser'), window.__writes]);
      if (kept === undefined) assert.equal(now, null, stored);
      else assert.deepEqual(JSON.parse(now), JSON.parse(kept), stored);
      assert.equal(writes.length, written ? 1 : 0, stored);
      assert.deepEqual(p.problems, [], stored);
    } finally {
      await p.close();
    }
  }));
});

test('end to end: browse, preview, upload, history and restore, search, rename, delete, open locally, drag', async () => {
  const p = await openPage(browser);
  const { page } = p;
  p.allow(/status of (501|413)/);
  const requests = [];
  try {
    recordApiRequests(page, requests);
    await page.addInitScript(SEED, null);
    await freezeClock(page);
    await page.goto(client.url + '/');
    await page.locator('.nav-item[data-page="files"]').click();
    await page.locator('.relationship-card', { hasText: 'docs' }).click();
    const entry = (name) => page.locator('.file-entry').filter({ has: page.locator('.file-entry-name', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) });
    const names = () => page.locator('.file-entry-name').allTextContents();
    await entry(ODD).waitFor();
    assert.deepEqual((await names()).sort(), [ODD, 'deleted', 'long.txt', 'pic.png'].sort());
    assert.equal(await entry(ODD).locator('.fenn-sync-dot').getAttribute('class'), 'fenn-sync-dot fenn-sync-dot--synced');
    assert.equal(await entry('long.txt').locator('.fenn-sync-dot').getAttribute('class'), 'fenn-sync-dot fenn-sync-dot--not-synced');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('fenndb-file-browser')));
    assert.deepEqual(stored.tabs.map((t) => [t.name, t.path, t.relationship_id, t.page_size]), [['docs', '/', 'rel-docs', 100]]);
    assert.equal(stored.active_tab_id, stored.tabs[0].id);

    // A folder named "deleted" lists, with its trailing "/".
    await entry('deleted').click();
    await entry('inside.txt').waitFor();
    assert.ok(requests.some((r) => r.path === '/browse/rel-docs/deleted/?limit=100&offset=0'), JSON.stringify(requests.map((r) => r.path)));
    await page.locator('.fb-crumb', { hasText: 'docs' }).click();
    await entry(ODD).waitFor();

    // Text as text, a long text cut and marked, an image.
    await entry(ODD).click();
    await until(async () => (await page.locator('.preview-text').textContent()) === ODD_TEXT, 'the text preview');
    assert.equal(await page.locator('.preview-content b').count(), 0);
    assert.equal(await page.locator('.preview-cut').count(), 0);
    await screenshot(page, 'files-preview');
    await entry('long.txt').click();
    await until(async () => (await page.locator('.preview-text').textContent()).length === 256 * 1024, 'the cut text');
    assert.equal(await page.locator('.preview-cut').textContent(), 'Showing the first 256 KiB of 300.0 KB.');
    await entry('pic.png').click();
    await until(() => page.locator('img.preview-image').evaluate((img) => img.complete && img.naturalWidth === 1), 'the image');

    // Open Locally: the opener gets the local path as its one argument.
    await entry(ODD).click();
    await page.locator('.preview-open-local').click();
    await until(() => existsSync(join(home, 'opened.txt')), 'the opener to run');
    assert.equal(readFileSync(join(home, 'opened.txt'), 'utf8'), `1\n${join(local, ODD)}\n`);
    // The drag carries the local link of the entry.
    const link = await entry(ODD).evaluate((el) => {
      const dataTransfer = new DataTransfer();
      el.dispatchEvent(new DragEvent('dragstart', { dataTransfer, bubbles: true }));
      return dataTransfer.getData('text/uri-list');
    });
    assert.equal(link, `file://${local}/a%20b%23%25%C3%BC.txt`);

    // Too large: refused before any request.
    const putsBefore = requests.filter((r) => r.method === 'PUT').length;
    await page.locator('.fb-upload-input').setInputFiles({ name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(2097153) });
    assert.deepEqual(await toastsShown(page), [['error', 'big.bin is larger than 2 MiB, the most the client accepts for an upload']]);
    assert.equal(requests.filter((r) => r.method === 'PUT').length, putsBefore);

    // Upload one name twice; the second asks first.
    const UP = 'up \u00fc#.txt';
    await page.locator('.fb-upload-input').setInputFiles({ name: UP, mimeType: 'text/plain', buffer: Buffer.from('v1') });
    await entry(UP).waitFor();
    assert.deepEqual(await takeToasts(page), [['success', 'Uploaded 1 file']]);
    await page.locator('.fb-upload-input').setInputFiles({ name: UP, mimeType: 'text/plain', buffer: Buffer.from('v22') });
    await page.locator('.fenn-confirm-dialog__message', { hasText: 'already exists' }).waitFor();
    await page.locator('.fenn-confirm-dialog__actions .primary').click();
    await until(async () => (await serverFile(`/docs/${UP}`)) === 'v22', 'the second upload');
    assert.ok(requests.some((r) => r.method === 'PUT' && r.path === `/files/rel-docs/${encodeURIComponent(UP)}`));

    // History lists both; Restore of the first brings its bytes back.
    await until(async () => (await entry(UP).locator('td:nth-child(3)').textContent()) === '3 B', 'the new size listed');
    await entry(UP).click();
    await page.locator('.preview-history').click();
    await until(async () => (await page.locator('.fb-version').count()) === 2, 'two versions');
    await screenshot(page, 'files-history');
    assert.deepEqual((await page.locator('.fb-version td:nth-child(2)').allTextContents()).sort(), ['2 B', '3 B']);
    assert.deepEqual(await page.locator('.fb-version td:nth-child(3)').evaluateAll((cells) => cells.map((c) => /^[0-9a-f]{64}$/.test(c.textContent))), [true, true]);
    await takeToasts(page);
    await page.locator('.fb-version', { hasText: '2 B' }).locator('.fb-restore-btn').click();
    await page.locator('.fenn-confirm-dialog__message', { hasText: 'Restore' }).waitFor();
    await page.locator('.fenn-confirm-dialog__actions .primary').click();
    assert.deepEqual(await toastsShown(page), [['success', `Restored /${UP}`]]);
    assert.equal(await serverFile(`/docs/${UP}`), 'v1');

    // Search: a hit shows its path and opens its folder.
    await page.locator('.fb-search').fill('inside');
    await page.locator('.fb-search').press('Enter');
    await page.locator('.search-hit').waitFor();
    assert.deepEqual(await page.locator('.search-hit-path').allTextContents(), ['/deleted/inside.txt']);
    assert.deepEqual(requests.filter((r) => r.path === '/search/rel-docs').map((r) => r.body), [{ query: 'inside', limit: 100 }]);
    await page.locator('.search-hit').click();
    await entry('inside.txt').waitFor();
    await page.locator('.fb-crumb', { hasText: 'docs' }).click();
    await entry(UP).waitFor();

    // Rename: bad names refused before sending.
    await entry(UP).locator('.entry-select').check();
    await page.locator('.fb-rename-btn').click();
    const renames = () => requests.filter((r) => r.path === '/files/rel-docs/rename');
    for (const bad of ['', '..', 'a/b']) {
      await page.locator('.rename-input').fill(bad);
      await page.locator('.rename-confirm').click();
      const [[type]] = await toastsShown(page);
      assert.equal(type, 'error', bad);
    }
    assert.deepEqual(renames(), []);
    await page.locator('.rename-input').fill('renamed \u00fc.txt');
    await page.locator('.rename-confirm').click();
    await entry('renamed \u00fc.txt').waitFor();
    assert.deepEqual(renames().map((r) => r.body), [{ from: `/docs/${UP}`, to: '/docs/renamed \u00fc.txt' }]);
    assert.equal(await serverFile('/docs/renamed \u00fc.txt'), 'v1');
    await takeToasts(page);

    // Delete a file and a folder, after the question that names the folder rule.
    await entry('renamed \u00fc.txt').locator('.entry-select').check();
    await entry('deleted').locator('.entry-select').check();
    assert.equal(await page.locator('.selection-count').textContent(), '2 selected');
    await page.locator('.fb-delete-btn').click();
    assert.equal(await page.locator('.fenn-confirm-dialog__message').textContent(),
      'Delete 2 items on the server? A folder is deleted with everything in it.');
    await page.locator('.fenn-confirm-dialog__actions button').last().click();
    await entry('deleted').waitFor({ state: 'detached' });
    await entry('renamed \u00fc.txt').waitFor({ state: 'detached' });
    assert.deepEqual(await takeToasts(page), [['success', 'Deleted 2 items']]);
    assert.equal(await serverFile('/docs/renamed \u00fc.txt'), null);
    assert.equal(await serverFile('/docs/deleted/inside.txt'), null);

    // Grid view, kept with the tab.
    await page.locator('.view-toggle [data-view="grid"]').click();
    await page.locator('.grid-card').first().waitFor();
    assert.equal(await page.locator('.grid-card').first().evaluate((c) => c.firstElementChild.classList.contains('fenn-sync-dot')), true);
    assert.equal((await page.evaluate(() => JSON.parse(localStorage.getItem('fenndb-file-browser')))).tabs[0].view_mode, 'grid');
    await screenshot(page, 'files-page');
    assert.deepEqual(p.problems, [], 'no page errors, failed loads or unexpected console errors');
  } finally {
    await p.close();
  }
});

test('a long folder is fetched a page at a time as it is scrolled', async () => {
  const p = await openPage(browser);
  const { page } = p;
  p.allow(/status of 501/);
  const offsets = [];
  try {
    await page.addInitScript(SEED, null);
    // 250 entries, answered page by page as the route would.
    await page.route('**/api/v1/browse/rel-docs?*', (route) => {
      const q = new URL(route.request().url()).searchParams;
      const [limit, offset] = [Number(q.get('limit')), Number(q.get('offset'))];
      offsets.push([limit, offset]);
      const entries = [];
      for (let i = offset; i < Math.min(250, offset + limit); i++) {
        entries.push({ name: `f${String(i).padStart(3, '0')}.txt`, entry_type: 2, size: i, content_type: 'text/plain',
          created_at: 0, updated_at: 0, sync_status: 'pending_push', has_local: false, effective_permissions: null });
      }
      return route.fulfill({ json: { relationship_id: 'rel-docs', relationship_name: 'docs', remote_path: '/docs/', local_path: local,
        entries, total: 250, limit, offset } });
    });
    await page.goto(client.url + '/');
    await page.locator('.nav-item[data-page="files"]').click();
    await page.locator('.relationship-card').click();
    await page.locator('.entry-count', { hasText: '100 of 250 entries' }).waitFor();
    assert.deepEqual(offsets, [[100, 0]]);
    assert.equal(await page.locator('.file-entry .fenn-sync-dot--pending').count(), 100);
    await page.evaluate(() => { window.__firstRow = document.querySelector('.file-entry'); });
    for (const shown of [200, 250]) {
      await page.locator('.tab-listing').evaluate((el) => { el.scrollTop = el.scrollHeight; });
      await page.locator('.entry-count', { hasText: `${shown} of 250 entries` }).waitFor();
    }
    assert.deepEqual(offsets, [[100, 0], [100, 100], [100, 200]]);
    assert.equal(await page.locator('.scroll-loading').count(), 0);
    // Later pages add rows; the first ones were not built again.
    assert.equal(await page.evaluate(() => document.querySelector('.file-entry') === window.__firstRow), true);
    assert.equal(await page.locator('.file-entry').count(), 250);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});
