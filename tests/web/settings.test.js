// The Settings page against the real client: the one-second save on the
// page's clock, the interval check, load failures, the name placeholder,
// clearing the name, and a pending change sent as the page goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, startClient, screenshot, until, freezeClock } from './harness.js';

let client;
let browser;

const NAME = 'Desk & <b>1</b>';

before(async () => {
  const config = `settings:
  sync_interval_seconds: 60
  auto_start_sync: false
  auto_start_system: false
  client_name: '${NAME}'
`;
  [client, browser] = await Promise.all([startClient({ config }), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await client?.stop();
});

// Records the page's saves and counts its settings loads, passing every
// request on unchanged.
const RECORD = () => {
  window.__saves = [];
  window.__loadsStarted = 0;
  window.__loadsDone = 0;
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const url = typeof input === 'string' ? input : input.url;
    if (!url.endsWith('/api/v1/settings')) return realFetch(input, init);
    if (init.method === 'PATCH') {
      window.__saves.push({ ...JSON.parse(init.body), keepalive: Boolean(init.keepalive) });
      return realFetch(input, init);
    }
    window.__loadsStarted++;
    return realFetch(input, init).then((res) => {
      const json = res.json.bind(res);
      res.json = () => json().finally(() => window.__loadsDone++);
      return res;
    }, (err) => {
      window.__loadsDone++;
      throw err;
    });
  };
};

async function withSettings(fn, { routes, loaded = true } = {}) {
  const p = await openPage(browser);
  p.allow(/status of 501/);
  try {
    await p.page.addInitScript(RECORD);
    if (routes) await routes(p);
    await freezeClock(p.page);
    await p.page.goto(client.url + '/');
    await p.page.locator('.nav-item[data-page="settings"]').click();
    // The connect's load and the two of the navigation all refill the
    // fields: wait for the last before typing.
    await until(() => p.page.evaluate(() => window.__loadsStarted >= 3 && window.__loadsDone === window.__loadsStarted),
      'the settings loads');
    if (loaded) await p.page.locator('.settings-form:not([hidden])').waitFor();
    await fn(p);
    assert.deepEqual(p.problems, [], 'no page errors, failed loads or unexpected console errors');
  } finally {
    await p.close();
  }
}

const saves = (page) => page.evaluate(() => window.__saves);
const takeToasts = (page) => page.evaluate(() => {
  const list = [...document.querySelectorAll('.fenn-toast')].map((t) => [t.dataset.type, t.querySelector('.fenn-toast__message').textContent]);
  for (const t of document.querySelectorAll('.fenn-toast')) t.remove();
  return list;
});
const settingsNow = async () => (await client.api('/settings')).json();
const fields = (page) => page.evaluate(() => {
  const q = (s) => document.querySelector(s);
  return {
    name: q('.settings-client-name').value,
    interval: q('.settings-interval').value,
    autoSync: q('.settings-auto-start-sync').checked,
    autoSystem: q('.settings-auto-start-system').checked,
  };
});

test('saving: the one-second timer, the interval check, clearing the name, a change sent at pagehide', async () => {
  await withSettings(async ({ page }) => {
    assert.deepEqual(await fields(page), { name: NAME, interval: '60', autoSync: false, autoSystem: false });
    assert.equal(await page.locator('fenn-settings b').count(), 0);
    assert.deepEqual(await page.locator('.dir-path').allTextContents(), [client.home, client.home]);
    assert.equal(await page.locator('.settings-loading').isHidden(), true);
    assert.equal(await page.locator('.error-banner').isHidden(), true);
    await screenshot(page, 'settings-page');

    // One tick: one save 1000 ms later, with the other fields as they stand.
    await page.locator('.settings-auto-start-system input').click();
    await page.clock.runFor(999);
    assert.deepEqual(await saves(page), []);
    await page.clock.runFor(1);
    assert.deepEqual(await saves(page), [
      { client_name: NAME, sync_interval_seconds: 60, auto_start_sync: false, auto_start_system: true, keepalive: false },
    ]);
    await until(async () => (await settingsNow()).auto_start_system === true, 'the stored switch');

    // Five changes 200 ms apart: one save, 1000 ms after the last.
    for (const value of ['20', '30', '40', '50', '61']) {
      await page.locator('.settings-interval').fill(value);
      await page.clock.runFor(200);
    }
    await page.clock.runFor(799);
    assert.equal((await saves(page)).length, 1);
    await page.clock.runFor(1);
    assert.deepEqual((await saves(page)).map((v) => v.sync_interval_seconds), [60, 61]);
    await until(async () => (await settingsNow()).sync_interval_seconds === 61, 'the stored interval');
    assert.deepEqual(await takeToasts(page), []);

    const field = page.locator('.settings-interval');
    const invalid = () => field.evaluate((f) => f.classList.contains('invalid'));
    const refusal = [['error', 'Sync interval must be between 10 and 3600 seconds.']];
    // A number field takes no letters from the keyboard: "abc" leaves it empty.
    const cases = [
      ['10', 10], ['9', null], ['3600', 3600], ['', null], ['12.5', 12], ['abc', null], ['3601', null], ['-20', null],
    ];
    for (const [typed, saved] of cases) {
      const before = (await saves(page)).length;
      await field.fill('');
      await field.pressSequentially(typed);
      await page.clock.runFor(1000);
      const sent = (await saves(page)).slice(before);
      if (typed === '-20') await screenshot(page, 'settings-invalid-interval');
      if (saved === null) {
        assert.deepEqual(sent, [], typed);
        assert.deepEqual(await takeToasts(page), refusal, typed);
        assert.equal(await invalid(), true, typed);
      } else {
        assert.deepEqual(sent.map((v) => v.sync_interval_seconds), [saved], typed);
        await until(async () => (await settingsNow()).sync_interval_seconds === saved, `${typed} stored`);
        assert.deepEqual(await takeToasts(page), [], typed);
        assert.equal(await invalid(), false, typed);
      }
    }
    // A change elsewhere tries again: nothing sent, nothing told.
    const sentBefore = (await saves(page)).length;
    await page.locator('.settings-auto-start-sync input').click();
    await page.clock.runFor(1000);
    assert.equal((await saves(page)).length, sentBefore);
    assert.deepEqual(await takeToasts(page), []);
    // Typing in the field again clears the mark; still refused, told again.
    await field.fill('5');
    assert.equal(await invalid(), false);
    await page.clock.runFor(1000);
    assert.deepEqual(await takeToasts(page), refusal);

    // An emptied name clears the stored one.
    await field.fill('60');
    await page.locator('.settings-client-name').fill('   ');
    await page.clock.runFor(1000);
    assert.deepEqual((await saves(page)).slice(sentBefore).map((v) => [v.client_name, v.sync_interval_seconds, v.auto_start_sync]),
      [['', 60, true]]);
    await until(async () => (await settingsNow()).client_name === hostname(), 'the host name answered');
    const yaml = readFileSync(join(client.home, 'config.yaml'), 'utf8');
    assert.match(yaml, /client_name: null/);
    assert.ok(!yaml.includes('Desk'), yaml);

    // A change still waiting for its timer goes out as the page is left.
    await field.fill('45');
    await page.clock.runFor(500);
    const waiting = (await saves(page)).length;
    await page.reload();
    await until(async () => (await settingsNow()).sync_interval_seconds === 45, 'the interval sent at pagehide');
    assert.equal(waiting, sentBefore + 1);
    // The reloaded page shows the host name as the name.
    await page.locator('.nav-item[data-page="settings"]').click();
    await until(async () => (await fields(page)).name === hostname() && (await fields(page)).interval === '45', 'the reloaded fields');
  });
});

test('loading: failures in the banner before any form; without a stored name, the placeholder', async () => {
  let settingsAnswer = { status: 500, json: { error: 'config.yaml is unreadable', category: 'configuration' } };
  let statusFails = true;
  const routes = async ({ page, allow }) => {
    allow(/status of 50[03]/);
    await page.route('**/api/v1/settings', async (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      if (settingsAnswer) return route.fulfill(settingsAnswer);
      // The real answer without a stored name.
      const res = await route.fetch();
      return route.fulfill({ response: res, json: { ...(await res.json()), client_name: null } });
    });
    await page.route('**/api/v1/status', (route) => (statusFails ? route.fulfill({ status: 500, body: '' }) : route.continue()));
  };
  const reload = (page) => page.evaluate(() => {
    window.__loadsStarted = 0;
    window.__loadsDone = 0;
    document.querySelector('fenn-settings').refresh();
  });
  const settled = (page) => until(() => page.evaluate(() => window.__loadsStarted === 1 && window.__loadsDone === 1), 'the reload');
  const status = await (await client.api('/status')).json();
  assert.ok(status.client_name);

  await withSettings(async ({ page }) => {
    const banner = page.locator('.error-banner');
    const loading = page.locator('.settings-loading');
    const shown = async () => [await banner.isVisible(), await banner.textContent(), await loading.isVisible(),
      await loading.textContent(), await page.locator('.settings-form').isVisible()];
    assert.deepEqual(await shown(), [true, 'config.yaml is unreadable', true, 'Loading settings...', false]);
    await screenshot(page, 'settings-load-failed');
    settingsAnswer = { status: 503, body: 'busy' };
    await reload(page);
    await settled(page);
    assert.deepEqual(await shown(), [true, 'Failed to load settings (503)', true, 'Loading settings...', false]);
    assert.deepEqual(await takeToasts(page), []);

    // No stored name, no status: "my-machine".
    settingsAnswer = null;
    await reload(page);
    await page.locator('.settings-form:not([hidden])').waitFor();
    assert.deepEqual(await shown(), [false, '', false, 'Loading settings...', true]);
    const name = page.locator('.settings-client-name');
    assert.equal(await name.inputValue(), '');
    assert.equal(await name.getAttribute('placeholder'), 'my-machine');
    // With the status answering: its name.
    statusFails = false;
    await reload(page);
    await until(async () => (await name.getAttribute('placeholder')) === status.client_name, 'the status name as placeholder');
    // The untouched empty field leaves the stored name alone: null.
    await page.clock.runFor(1000);
    await page.locator('.settings-auto-start-system input').click();
    await page.clock.runFor(1000);
    assert.deepEqual((await saves(page)).map((v) => v.client_name), [null]);
  }, { loaded: false, routes });
});
