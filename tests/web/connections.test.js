// The Connections page and the remote folder picker against the real client
// and test server: the form rules, what the key field sends, the delete
// refusals, the preview element, and the picker on stubbed and real folders.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  launchBrowser, openPage, startClient, startTestServer, screenshot, tempHome, until, freezeClock,
  takeToasts, toastsShown, holdButton, recordApiRequests,
  configYamlWith,
} from './harness.js';

let server;
let client;
let browser;

function configYaml(serverUrl, home) {
  const rel = (id, name) => `- id: ${id}
  name: ${name}
  remote_connection_id: conn-home
  remote_path: /${name}/
  local_path: ${join(home, name)}
  direction: pull_only
  filter: null
  delete_propagation:
    local_to_remote: false
    remote_to_local: false
  enabled: false
  created_at: 2024-01-01T10:00:00Z
  updated_at: 2024-01-01T10:00:00Z
`;
  return configYamlWith(serverUrl, rel('rel-a', 'a') + rel('rel-b', 'b'), 'conn-home');
}

before(async () => {
  server = await startTestServer();
  for (const path of ['/docs/sub/b.txt', '/docs/a.txt', '/music/x.mp3']) await server.put(path, 'x');
  const home = tempHome('connections');
  for (const d of ['a', 'b']) mkdirSync(join(home, d));
  [client, browser] = await Promise.all([startClient({ home, config: configYaml(server.url, home) }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await client?.stop();
  await server?.stop();
});

async function withConnections(fn, routes) {
  const p = await openPage(browser);
  p.allow(/status of 501/);
  const requests = [];
  try {
    recordApiRequests(p.page, requests);
    if (routes) await routes(p);
    await freezeClock(p.page);
    await p.page.goto(client.url + '/');
    await p.page.locator('.nav-item[data-page="connections"]').click();
    await p.page.locator('.connection-row').first().waitFor();
    await fn({ ...p, requests });
    assert.deepEqual(p.problems, [], 'no page errors, failed loads or unexpected console errors');
  } finally {
    await p.close();
  }
}

const sent = (requests, method, prefix) => requests.filter((r) => r.method === method && r.path.startsWith(prefix));
const rowOf = (page, name) => page.locator('.connection-row').filter({ has: page.locator('td:nth-child(2)', { hasText: new RegExp(`^${name}$`) }) });
const connectionsNow = async () => (await client.api('/connections')).json();
const fill = async (page, values) => {
  for (const [cls, value] of Object.entries(values)) await page.locator(`.form-panel .${cls}`).fill(value);
};

// The picker opened from the page's own module; its answer lands in
// window.__picked.
const openPicker = (page, id) => page.evaluate(async (connId) => {
  const { showRemoteFolderPicker } = await import('/static/components/fenn-remote-folder-picker.js');
  window.__picked = undefined;
  showRemoteFolderPicker(connId).then((v) => { window.__picked = v; });
}, id);
const picked = (page) => until(() => page.evaluate(() => (window.__picked === undefined ? false : { value: window.__picked })), 'the picker\u2019s answer');
const pickerItems = (page) => page.locator('.folder-picker-item').allTextContents();

test('forms, key handling, delete refusals, the preview, the picker on stubbed folders', async () => {
  let stubSync = false;
  const routes = async ({ page, allow }) => {
    // The refused delete, and the preview of a server that is not there.
    allow(/status of (400|50\d)/);
    // A relationship check that finds none, while the client still has two.
    await page.route('**/api/v1/sync', (route) => (stubSync ? route.fulfill({ json: [] }) : route.continue()));
    await page.route('**/api/v1/connections/*/browse?*', (route) => {
      const path = new URL(route.request().url()).searchParams.get('path');
      const listing = { '/': [{ name: 'a', full_path: '/a//' }], '/a/': [{ name: 'deep', full_path: '/a/deep/' }] };
      return route.fulfill({ json: { path, entries: listing[path] ?? [] } });
    });
  };
  await withConnections(async ({ page, requests }) => {
    // Both fields empty: both marked, one notice, the focus on Name, nothing sent.
    await page.locator('.add-connection-btn').click();
    await page.locator('.connection-create-form').waitFor();
    assert.equal(await page.locator('.add-connection-btn').isHidden(), true);
    assert.equal(await page.locator('.connection-create-form .conn-key').getAttribute('type'), 'password');
    await page.locator('.connection-create-form .submit-btn').click();
    assert.deepEqual(await takeToasts(page), [['error', 'Name and URL are required.']]);
    const marked = () => page.evaluate(() => ['conn-name', 'conn-url'].map((c) => document.querySelector(`.form-panel .${c}`).classList.contains('invalid')));
    assert.deepEqual(await marked(), [true, true]);
    assert.equal(await page.evaluate(() => document.activeElement.className), 'conn-name invalid');
    await fill(page, { 'conn-name': 'lab' });
    assert.deepEqual(await marked(), [false, true]);
    await page.locator('.connection-create-form .submit-btn').click();
    assert.deepEqual(await takeToasts(page), [['error', 'URL is required.']]);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('conn-url')), true);
    assert.deepEqual(sent(requests, 'POST', '/connections'), []);

    // "Create" sends the key as typed.
    await fill(page, { 'conn-url': '  127.0.0.1:1  ', 'conn-key': '  k-1  ' });
    await page.locator('.connection-create-form .submit-btn').click();
    await rowOf(page, 'lab').waitFor();
    assert.deepEqual(sent(requests, 'POST', '/connections').map((r) => r.body),
      [{ name: 'lab', url: '127.0.0.1:1', auth_type: 'api_key', api_key: '  k-1  ', share_base_url: null }]);
    assert.equal(await page.locator('fenn-connections .form-panel').count(), 0);
    const lab = (await connectionsNow()).find((c) => c.name === 'lab');
    assert.equal(lab.url, 'http://127.0.0.1:1');

    // "Save Changes" trims it; an untouched mask keeps it; emptied: none.
    const edit = async (values) => {
      await rowOf(page, 'lab').locator('.edit-btn').click();
      await page.locator('.connection-edit-form').waitFor();
      if (values) await fill(page, values);
      const before = sent(requests, 'PATCH', '/connections/').length;
      await page.locator('.connection-edit-form .submit-btn').click();
      await page.locator('.connection-edit-form').waitFor({ state: 'detached' });
      await until(() => sent(requests, 'PATCH', '/connections/').length > before, 'the PATCH');
      return sent(requests, 'PATCH', '/connections/').at(-1).body;
    };
    assert.deepEqual(await edit({ 'conn-key': '  k-2  ', 'conn-share': ' https://share.example ' }),
      { name: 'lab', url: 'http://127.0.0.1:1', share_base_url: 'https://share.example', auth_type: 'api_key', api_key: 'k-2' });
    await rowOf(page, 'lab').locator('.edit-btn').click();
    const keyField = page.locator('.connection-edit-form .conn-key');
    assert.equal(await keyField.getAttribute('type'), 'password');
    const mask = await keyField.inputValue();
    assert.ok(mask.length > 0 && !mask.includes('k-2'));
    await page.locator('.connection-edit-form .cancel-btn').click();
    assert.deepEqual(await edit({ 'conn-name': 'lab2' }), { name: 'lab2', url: 'http://127.0.0.1:1', share_base_url: 'https://share.example' });
    await until(async () => (await connectionsNow()).some((c) => c.name === 'lab2' && c.auth_type === 'api_key'), 'the key kept');
    await rowOf(page, 'lab2').waitFor();
    await rowOf(page, 'lab2').locator('.edit-btn').click();
    await page.locator('.connection-edit-form .conn-key').fill('');
    await page.locator('.connection-edit-form .submit-btn').click();
    await until(async () => (await connectionsNow()).some((c) => c.name === 'lab2' && c.auth_type === 'none'), 'the key dropped');
    assert.deepEqual(sent(requests, 'PATCH', '/connections/').at(-1).body,
      { name: 'lab2', url: 'http://127.0.0.1:1', share_base_url: 'https://share.example', auth_type: 'none', api_key: null });
    await until(async () => (await rowOf(page, 'lab2').locator('td:nth-child(4)').textContent()) === 'none', 'the row\u2019s auth');
    assert.deepEqual(await takeToasts(page), []);

    // Used by two relationships: no DELETE at all.
    await holdButton(page, rowOf(page, 'home').locator('.delete-btn .fenn-confirm-btn'));
    assert.deepEqual(await toastsShown(page), [['warning',
      'Cannot delete "home" because 2 syncs are still set up against it. Delete those syncs first.']]);
    assert.deepEqual(sent(requests, 'DELETE', '/connections/'), []);
    // A clean check, then the client's own refusal: a warning, not an error.
    stubSync = true;
    await holdButton(page, rowOf(page, 'home').locator('.delete-btn .fenn-confirm-btn'));
    assert.deepEqual(await toastsShown(page), [['warning',
      'Cannot delete "home" while syncs are still set up against it. Delete those syncs first.']]);
    assert.equal(sent(requests, 'DELETE', '/connections/').length, 1);
    assert.ok((await connectionsNow()).some((c) => c.name === 'home'));
    // Refused: the button does not claim it was deleted.
    await until(async () => (await rowOf(page, 'home').locator('.fenn-confirm-btn-label').textContent()) === 'Delete', 'the label back');

    // One preview element, its base URL following the selection; ✕ removes it.
    await rowOf(page, 'home').locator('td:nth-child(2)').click();
    await page.locator('.connection-preview:not([hidden])').waitFor();
    assert.equal(await page.locator('fenn-connections h3.preview-title').textContent(), 'home \u2014 Dashboard');
    assert.equal(await rowOf(page, 'home').getAttribute('class'), 'connection-row selected');
    await page.evaluate(() => { window.__dash = document.querySelector('fenn-remote-dashboard'); });
    await page.locator('.fenn-server-dashboard__tile', { hasText: 'fenndb-test-server' }).waitFor();
    await screenshot(page, 'connections-page');
    await rowOf(page, 'lab2').locator('td:nth-child(2)').click();
    await until(() => page.evaluate(() => document.querySelector('fenn-connections h3.preview-title').textContent === 'lab2 \u2014 Dashboard'), 'the new title');
    assert.deepEqual(await page.evaluate(() => {
      const all = document.querySelectorAll('fenn-remote-dashboard');
      return [all.length, all[0] === window.__dash, all[0].getAttribute('base-url')];
    }), [1, true, `/api/v1/connections/${encodeURIComponent(lab.id)}/proxy`]);
    assert.equal(await page.locator('.connection-row.selected').count(), 1);
    await page.locator('fenn-connections .preview-close').click();
    await page.locator('.connection-preview').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('fenn-remote-dashboard').count(), 0);
    assert.equal(await page.locator('.connection-row.selected').count(), 0);

    // Picker: "//" gives one "/", the root gives "/", closing gives null.
    await openPicker(page, 'conn-home');
    await page.locator('.folder-picker-item', { hasText: 'a' }).click();
    await page.locator('.folder-picker-item', { hasText: 'deep' }).waitFor();
    assert.equal(await page.locator('.folder-picker-current-path').textContent(), '/a/');
    assert.deepEqual(await page.locator('.folder-picker-crumb').allTextContents(), ['/', 'a']);
    assert.equal(sent(requests, 'GET', '/connections/conn-home/browse').at(-1).path, '/connections/conn-home/browse?path=%2Fa%2F');
    await page.locator('.folder-picker-crumb', { hasText: '/' }).click();
    await page.locator('.folder-picker-item', { hasText: 'a' }).waitFor();
    await page.locator('.folder-picker-actions .primary').click();
    assert.deepEqual(await picked(page), { value: '/' });
    assert.equal(await page.locator('fenn-modal').count(), 0);
    await openPicker(page, 'conn-home');
    await page.locator('.folder-picker-item').waitFor();
    await page.locator('.fenn-modal__close').click();
    assert.deepEqual(await picked(page), { value: null });
    assert.equal(await page.locator('fenn-modal').count(), 0);
  }, routes);
});

test('end to end: create, test, edit, walk real folders, delete', async () => {
  await withConnections(async ({ page }) => {
    await page.locator('.add-connection-btn').click();
    await fill(page, { 'conn-name': 'lab-e2e', 'conn-url': server.url, 'conn-key': server.apiKey });
    await page.locator('.connection-create-form .submit-btn').click();
    await rowOf(page, 'lab-e2e').waitFor();
    await rowOf(page, 'lab-e2e').locator('.test-btn').click();
    const [[type, text]] = await toastsShown(page);
    assert.equal(type, 'success');
    assert.match(text, /^Connected! \(\d+ms\)$/);

    // Renamed to "home" too; the rows are told apart by id.
    const id = (await connectionsNow()).find((c) => c.name === 'lab-e2e').id;
    const row = page.locator(`.connection-row[data-id="${id}"]`);
    await row.locator('.edit-btn').click();
    await fill(page, { 'conn-name': 'home' });
    await page.locator('.connection-edit-form .submit-btn').click();
    await until(async () => (await row.locator('td:nth-child(2)').textContent()) === 'home', 'the new name');

    await openPicker(page, id);
    await until(async () => (await pickerItems(page)).join() === '\u{1F4C1}docs,\u{1F4C1}music', 'the root folders');
    await page.locator('.folder-picker-item', { hasText: 'docs' }).click();
    await until(async () => (await pickerItems(page)).join() === '\u{1F4C1}sub', 'the docs folders');
    await screenshot(page, 'remote-folder-picker');
    await page.locator('.folder-picker-item', { hasText: 'sub' }).click();
    await page.locator('.folder-picker-status', { hasText: 'No subfolders' }).waitFor();
    await page.locator('.folder-picker-actions .primary').click();
    assert.deepEqual(await picked(page), { value: '/docs/sub/' });

    await holdButton(page, row.locator('.delete-btn .fenn-confirm-btn'));
    assert.deepEqual(await toastsShown(page), [['success', 'Successfully deleted connection "home".']]);
    await row.waitFor({ state: 'detached' });
    assert.ok(!(await connectionsNow()).some((c) => c.id === id));
  });
});
