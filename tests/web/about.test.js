// The About page: the real client's version and its update routes (its
// update service unreachable, so never an offer), then offers and progress
// streams the real client cannot produce, stubbed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startClient, screenshot, until, freezeClock } from './harness.js';

let client;
let browser;

before(async () => {
  [client, browser] = await Promise.all([startClient(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await client?.stop();
});

const OFFER = { available: true, latest_version: '0.2.0', current_version: '0.1.3', error: null };

// Lets a test feed the apply answer line by line: `window.__apply.push(text)`
// and `.end()` once the page has sent the request.
const STREAMED_APPLY = () => {
  const realFetch = window.fetch.bind(window);
  window.__apply = null;
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (window.__streamApply && url.endsWith('/api/v1/update/apply')) {
      let controller;
      const body = new ReadableStream({ start(c) { controller = c; } });
      const enc = new TextEncoder();
      window.__apply = { push: (t) => controller.enqueue(enc.encode(t)), end: () => controller.close() };
      return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'application/x-ndjson' } }));
    }
    return realFetch(input, init);
  };
};

async function withAbout(fn, { offer = null, streamed = false } = {}) {
  const p = await openPage(browser);
  p.allow(/status of 501/);
  p.allow(/\[update\] apply failed/);
  try {
    await p.page.addInitScript(STREAMED_APPLY);
    if (streamed) await p.page.addInitScript(() => { window.__streamApply = true; });
    if (offer) await p.page.route('**/api/v1/update/status', (route) => route.fulfill({ json: offer }));
    await freezeClock(p.page);
    await p.page.goto(client.url + '/');
    await p.page.locator('.nav-item[data-page="about"]').click();
    await p.page.locator('fenn-about h2', { hasText: 'FennDB Client v0.1.3' }).waitFor();
    await fn(p);
    assert.deepEqual(p.problems, [], 'no page errors, failed loads or unexpected console errors');
  } finally {
    await p.close();
  }
}

const widget = (page) => page.evaluate(() => {
  const b = document.querySelector('.about-update-btn');
  const line = document.querySelector('.about-update-status');
  return { label: b.getAttribute('label'), disabled: b.disabled, progress: b.progress,
    status: line.style.display === 'none' ? null : line.textContent, failed: b.classList.contains('about-update-btn-error') };
});

async function hold(page) {
  const box = await page.locator('.about-update-btn .fenn-confirm-btn').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(1000);
  await page.mouse.up();
}

const LONG_ERROR = 'upstream answered 502 Bad Gateway while fetching https://fenndb.example/releases/'
  + 'fenndb-client-0.2.0-linux-x86_64.tar.zst.sig after 3 attempts (connection reset by peer)';

// What of the label lies outside its button, or of the button outside the page.
const overflow = (page) => page.evaluate(() => {
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5
    && a.bottom <= b.bottom + 0.5;
  const label = document.querySelector('.about-update-btn .fenn-confirm-btn-label').getBoundingClientRect();
  const button = document.querySelector('.about-update-btn .fenn-confirm-btn').getBoundingClientRect();
  const pageBox = document.querySelector('.about-page').getBoundingClientRect();
  const out = [];
  if (!inside(label, button)) out.push('label outside its button');
  if (!inside(button, pageBox)) out.push('button outside the page');
  return out;
});

const labelIs = (page, text) => page.waitForFunction((t) => document.querySelector('.about-update-btn').getAttribute('label') === t, text);

test('the real client: version, and an update status without an offer', async () => {
  await withAbout(async ({ page }) => {
    const res = await client.api('/update/status');
    assert.equal(res.status, 200);
    const { available, current_version } = await res.json();
    assert.deepEqual({ available, current_version }, { available: false, current_version: '0.1.3' });
    await page.locator('.about-update-status', { hasText: "You're up to date." }).waitFor();
    assert.deepEqual(await widget(page), {
      label: 'Update', disabled: true, progress: 0, status: "You're up to date.", failed: false,
    });
    await screenshot(page, 'about-up-to-date');
  });
});

test('an offer, and the real apply refusing it', async () => {
  await withAbout(async ({ page, allow }) => {
    allow(/status of 409/);
    await labelIs(page, 'Update to v0.2.0');
    assert.deepEqual(await widget(page), {
      label: 'Update to v0.2.0', disabled: false, progress: 0, status: 'Version 0.2.0 is available.', failed: false,
    });
    assert.equal(await page.locator('.about-update-btn').getAttribute('aria-label'), 'Hold to update FennDB Client to v0.2.0');
    await screenshot(page, 'about-offer');
    const apply = await client.api('/update/apply', { method: 'POST' });
    assert.equal(apply.status, 409);
    assert.equal(await apply.text(), 'no update available');
    await hold(page);
    await labelIs(page, 'Update failed: HTTP 409: no update available');
    assert.deepEqual(await widget(page), {
      label: 'Update failed: HTTP 409: no update available', disabled: false, progress: 0, status: null, failed: true,
    });
    await page.clock.runFor(2000);
    await screenshot(page, 'about-apply-failed');
  }, { offer: OFFER });
});

test('refusals of the apply request', async () => {
  await withAbout(async ({ page, allow }) => {
    allow(/status of (409|500|502)/);
    let answer;
    await page.route('**/api/v1/update/apply', (route) => route.fulfill(answer));
    await labelIs(page, 'Update to v0.2.0');
    const cases = [
      [{ status: 409, contentType: 'text/plain', body: 'no update available' }, 'Update failed: HTTP 409: no update available'],
      [{ status: 500, body: '' }, 'Update failed: HTTP 500'],
      [{ status: 502, contentType: 'text/plain', body: LONG_ERROR }, `Update failed: HTTP 502: ${LONG_ERROR}`],
    ];
    for (const [reply, want] of cases) {
      answer = reply;
      await hold(page);
      await labelIs(page, want);
      assert.equal((await widget(page)).disabled, false);
      await page.clock.runFor(2000);  // past the confirmed text, to the label
      assert.equal(await page.locator('.about-update-btn .fenn-confirm-btn-label').textContent(), want);
      assert.deepEqual(await overflow(page), [], want);
    }
    await screenshot(page, 'about-long-failure');
  }, { offer: OFFER });
});

test('progress lines drive the button; an error line fails at the end', async () => {
  await withAbout(async ({ page }) => {
    await labelIs(page, 'Update to v0.2.0');
    await hold(page);
    await page.waitForFunction(() => window.__apply);
    const push = (text) => page.evaluate((t) => window.__apply.push(t), text);
    assert.equal((await widget(page)).status, null);

    const steps = [
      ['{"phase":"downloading","bytes":5242880,"total":10485760}\n', 'Updating\u2026 5.0 / 10.0 MB', 50],
      ['{"phase":"downloading","bytes":5242880}\n', 'Updating\u2026 5.0 MB', 0],
      ['{"phase":"downloading","bytes":20971520,"total":10485760}\n', 'Updating\u2026 20.0 / 10.0 MB', 100],
      ['not json\n\n{"phase":"later"}\n{"phase":"verifying"}\n', 'Verifying signature\u2026', 100],
      ['{"phase":"stag', 'Verifying signature\u2026', 100],
      ['ing"}\n', 'Staging update\u2026', 100],
    ];
    for (const [text, label, progress] of steps) {
      await push(text);
      await labelIs(page, label);
      assert.equal((await widget(page)).progress, progress, text);
    }
    await page.clock.runFor(2000);
    await screenshot(page, 'about-progress');
    await push('{"phase":"error","message":"signature check failed"}\n{"phase":"downloading","bytes":1,"total":2}\n');
    await labelIs(page, 'Updating\u2026 0.0 / 0.0 MB');
    await page.evaluate(() => window.__apply.end());
    await labelIs(page, 'Update failed: signature check failed');
    assert.equal((await widget(page)).failed, true);
  }, { offer: OFFER, streamed: true });
});

test('after "complete" the page waits for the new version, or gives up after 60 s', async () => {
  // The relaunched client answers with a new version: the page reloads.
  await withAbout(async ({ page }) => {
    let version = '0.1.3';
    let polls = 0;
    await page.route('**/api/v1/status', (route) => {
      polls++;
      return route.fulfill({ json: { status: 'running', version, uptime: 1 } });
    });
    await labelIs(page, 'Update to v0.2.0');
    await hold(page);
    await page.waitForFunction(() => window.__apply);
    const start = polls;
    await page.evaluate(() => { window.__beforeReload = true; window.__apply.push('{"phase":"complete"}\n'); window.__apply.end(); });
    await labelIs(page, 'Restarting\u2026');
    await until(() => polls > start, 'the first poll');
    // The next poll is set once the last answer has been read, which a busy
    // machine may delay: step the page's clock until it comes.
    await until(async () => { await page.clock.runFor(100); return polls > start + 1; }, 'a second poll');
    assert.equal(await page.evaluate(() => window.__beforeReload), true, 'the old version keeps polling');
    version = '0.2.0';
    let reloaded = false;
    page.once('load', () => { reloaded = true; });
    // A step that meets the reload's navigation may fail: the next one goes on.
    await until(async () => { if (!reloaded) await page.clock.runFor(100).catch(() => {}); return reloaded; }, 'the reload');
    assert.equal(await page.evaluate(() => window.__beforeReload), undefined);
  }, { offer: OFFER, streamed: true });

  await withAbout(async ({ page }) => {
    let polls = 0;
    await page.route('**/api/v1/status', (route) => {
      polls++;
      return route.fulfill({ json: { status: 'running', version: '0.1.3', uptime: 1 } });
    });
    await labelIs(page, 'Update to v0.2.0');
    await hold(page);
    await page.waitForFunction(() => window.__apply);
    const start = polls;
    await page.evaluate(() => { window.__apply.push('{"phase":"complete"}\n'); window.__apply.end(); });
    await labelIs(page, 'Restarting\u2026');
    // Step the page's clock 500 ms at a time, letting each poll be answered.
    const timeout = 'Restart took too long. Please relaunch fenndb-client manually.';
    const gaveUp = () => page.evaluate((t) => document.querySelector('.about-update-btn').getAttribute('label') === t, timeout);
    const t0 = await page.evaluate(() => Date.now());
    let elapsed = 0;
    for (let i = 0; i < 200 && !(await gaveUp()); i++) {
      elapsed = (await page.evaluate(() => Date.now())) - t0;
      const seen = polls;
      await page.clock.runFor(500);
      await until(async () => polls > seen || (await gaveUp()), `poll ${i}`, 2000).catch(() => {});
    }
    assert.ok(elapsed >= 59500, `gave up after ${elapsed} ms of the page's clock`);
    assert.ok(polls - start > 100, `${polls - start} polls`);
    await labelIs(page, timeout);
    const w = await widget(page);
    assert.equal(w.disabled, true);
    await page.clock.runFor(2000);
    await screenshot(page, 'about-restart-timeout');
  }, { offer: OFFER, streamed: true });
});
