// The shell, the component library and the style sheet against the real
// client (no data needed): what loads, navigation, drag-out, notifications,
// the hold-to-confirm button and the layout rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startClient, screenshot, freezeClock, until, FAKE_EVENT_SOURCE } from './harness.js';

let client;
let browser;

before(async () => {
  [client, browser] = await Promise.all([startClient(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await client?.stop();
});

async function withPage(fn, { init } = {}) {
  const p = await openPage(browser);
  // Every load asks for the update status, which answers 501 until the
  // client can update itself.
  p.allow(/status of 501/);
  try {
    if (init) await p.page.addInitScript(init);
    await fn(p);
    assert.deepEqual(p.problems, [], 'no page errors, failed loads or unexpected console errors');
  } finally {
    await p.close();
  }
}

const TYPES = {
  js: 'application/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
  svg: 'image/svg+xml',
  html: 'text/html; charset=utf-8',
};

test('every file the entry page and its modules reference loads with its type', async () => {
  await withPage(async ({ page }) => {
    const seen = new Map();
    page.on('response', (res) => {
      const url = new URL(res.url());
      if (url.origin === client.url) seen.set(url.pathname, { status: res.status(), type: res.headers()['content-type'] });
    });
    await page.goto(client.url + '/');
    await page.locator('fenn-dashboard .card-value').first().waitFor();
    await page.locator('.nav-item[data-page="about"]').click();
    await page.locator('.about-update-status').waitFor();
    const files = [...seen].filter(([path]) => path === '/' || path.startsWith('/static/'));
    const expected = [
      '/static/fenn/styles/tokens.css', '/static/fenn/styles/globals.css', '/static/shared/styles/components.css',
      '/static/shared/components/fenn-snapshot-card.css', '/static/shared/components/fenn-dashboard.css',
      '/static/fenn/styles/components.css', '/static/styles/main.css', '/static/components/fenn-app.js',
      '/static/components/fenn-nav.js', '/static/components/fenn-dashboard.js', '/static/components/fenn-about.js',
      '/static/components/fenn-toasts.js', '/static/components/fenn-settings.js', '/static/fenn/components/fenn-checkbox.js',
      '/static/components/fenn-conflicts.js', '/static/fenn/components/fenn-info-box.js',
      '/static/components/fenn-file-view-shared.js', '/static/fenn/utils.js',
      '/static/fenn/confirm.js', '/static/fenn/elements.js', '/static/fenn/reactive-state.js',
      '/static/fenn/components/fenn-toast.js', '/static/fenn/components/fenn-confirm-button.js',
      '/static/fenn/components/fenn-cycling-text.js', '/static/shared/components/fenn-file-view-shared.js',
      ...['modal', 'confirm-button', 'checkbox', 'info-box', 'confirm-dialog', 'toast', 'tab-view', 'select',
        'split-button', 'disclosure', 'cycling-text'].map((n) => `/static/fenn/components/fenn-${n}.css`),
    ];
    for (const path of expected) assert.ok(seen.has(path), `${path} was requested`);
    for (const [path, { status, type }] of files) {
      assert.equal(status, 200, path);
      const ext = path === '/' ? 'html' : path.split('.').pop();
      assert.equal(type, TYPES[ext], path);
    }
  });
});

test('the sidebar switches pages, ignores unknown ones and shows the version', async () => {
  await withPage(async ({ page }) => {
    await page.goto(client.url + '/');
    await page.locator('.nav-version span', { hasText: 'v0.1.3' }).waitFor();
    await page.evaluate(() => {
      const about = document.querySelector('fenn-about');
      window.__aboutRefreshes = 0;
      const original = about.refresh.bind(about);
      about.refresh = () => {
        window.__aboutRefreshes++;
        original();
      };
    });
    await page.locator('.nav-item[data-page="about"]').click();
    const shown = await page.evaluate(() =>
      [...document.querySelectorAll('.app-content > [data-page]')].map((el) => [el.dataset.page, el.style.display]),
    );
    assert.deepEqual(shown, [['dashboard', 'none'], ['connections', 'none'], ['sync', 'none'], ['files', 'none'], ['conflicts', 'none'], ['settings', 'none'], ['about', '']]);
    assert.ok(await page.evaluate(() => window.__aboutRefreshes) >= 1);
    assert.equal(await page.locator('.nav-item.active').getAttribute('data-page'), 'about');
    await screenshot(page, 'shell-about');

    await page.evaluate(() =>
      document.querySelector('fenn-about').dispatchEvent(new CustomEvent('navigate', { bubbles: true, detail: { page: 'help' } })),
    );
    assert.equal(await page.locator('.nav-item.active').getAttribute('data-page'), 'about');
    assert.equal(await page.locator('fenn-about').evaluate((el) => el.style.display), '');
  });

  await withPage(async ({ page, allow }) => {
    allow(/status of 500/);
    let calls = 0;
    await page.route('**/api/v1/status', (route) => {
      calls++;
      return route.fulfill({ status: 500, body: '' });
    });
    await page.goto(client.url + '/');
    // The sidebar's, the dashboard's and the About page's requests.
    await until(() => calls >= 3, 'the status requests');
    await page.locator('.card-value', { hasText: 'error' }).waitFor();
    assert.equal(await page.locator('.nav-version span').first().textContent(), 'v0.1.0');
  });
});

test('a drag out of the Files page carries local file links', async () => {
  await withPage(async ({ page }) => {
    const rels = [{ id: 'r1', name: 'Docs', local_path: '/home/me/Sync/' }];
    await page.route('**/api/v1/sync', (route) => route.fulfill({ json: rels }));
    const loaded = page.waitForResponse('**/api/v1/sync');
    await page.goto(client.url + '/');
    await loaded;
    await page.waitForFunction(() => Object.keys(document.querySelector('fenn-app')._relationships).length > 0);
    const drag = (relationshipId, paths) =>
      page.evaluate(([id, list]) => {
        const dataTransfer = new DataTransfer();
        const event = new DragEvent('dragstart', { dataTransfer });
        document.querySelector('fenn-dashboard').dispatchEvent(new CustomEvent('file-drag-start', {
          bubbles: true, detail: { event, adapter: { relationshipId: id }, paths: list },
        }));
        return dataTransfer.getData('text/uri-list');
      }, [relationshipId, paths]);
    assert.equal(await drag('r1', ['/docs/a b.txt']), 'file:///home/me/Sync/docs/a%20b.txt');
    // "#" and "?" are part of the name, not a fragment or a query.
    assert.equal(await drag('r1', ['/a.txt', '/b/c#?.txt']), 'file:///home/me/Sync/a.txt\r\nfile:///home/me/Sync/b/c%23%3F.txt');
    assert.equal(await drag('other', ['/a.txt']), '');
  });
});

test('sync activity bursts become one notification per relationship', async () => {
  await withPage(async ({ page }) => {
    await freezeClock(page);
    await page.goto(client.url + '/');
    await page.locator('.card-value').first().waitFor();
    const emit = (records) => page.evaluate((list) => list.forEach((r) => window.__emitEvent('sync_activity', r)), records);
    const toasts = () => page.evaluate(() =>
      [...document.querySelectorAll('.fenn-toast')].map((t) => [t.dataset.type, t.querySelector('.fenn-toast__message').textContent]));
    const clear = () => page.evaluate(() => document.querySelectorAll('.fenn-toast').forEach((t) => t.remove()));

    await emit([
      { relationship_name: 'Docs', event_type: 'pull', files_affected: 3 },
      { relationship_name: 'Docs', event_type: 'push', files_affected: 2 },
      { relationship_name: 'Docs', event_type: 'progress', files_affected: 9 },
    ]);
    await page.clock.runFor(1999);
    assert.deepEqual(await toasts(), []);
    await page.clock.runFor(1);
    assert.deepEqual(await toasts(), [['success', 'Docs: 3 pulled, 2 pushed']]);
    await screenshot(page, 'shell-toast-summary');
    await clear();

    const failing = { relationship_name: 'Docs', event_type: 'error', summary: 'server returned HTTP 503' };
    const bursts = [
      [[failing], [['error', 'Docs: server returned HTTP 503']]],
      [[failing], []],
      [[{ relationship_name: 'Docs', event_type: 'pull', files_affected: 0 }], []],
      [[failing], [['error', 'Docs: server returned HTTP 503']]],
      [[{ event_type: 'full_sync', files_affected: 4 }, { relationship_name: '', event_type: 'pull', files_affected: 1 }],
        [['success', 'Unknown: 1 pulled, 4 synced']]],
      ['not json', []],
    ];
    for (const [records, want] of bursts) {
      if (typeof records === 'string') await page.evaluate((d) => window.__emitEvent('sync_activity', d), records);
      else await emit(records);
      await page.clock.runFor(2000);
      assert.deepEqual(await toasts(), want, JSON.stringify(records));
      await clear();
    }

    // Markup in a name is shown as text and makes no element.
    await emit([{ relationship_name: '<img src=x onerror=alert(1)>', event_type: 'pull', files_affected: 1 }]);
    await page.clock.runFor(2000);
    assert.deepEqual(await toasts(), [['success', '<img src=x onerror=alert(1)>: 1 pulled']]);
    assert.equal(await page.locator('img').count(), 0);
    await clear();

    await page.evaluate(() => window.fennToast('x'));
    await page.clock.runFor(11999);
    assert.deepEqual(await toasts(), [['info', 'x']]);
    await page.clock.runFor(1);
    assert.deepEqual(await toasts(), []);
  }, { init: FAKE_EVENT_SOURCE });
});

test('the hold-to-confirm button fires once after a full hold only', async () => {
  await withPage(async ({ page }) => {
    await freezeClock(page);
    await page.goto(client.url + '/');
    await page.locator('.card-value').first().waitFor();
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'lab';
      box.innerHTML = '<fenn-confirm-button id="hold" class="mine" label="Hold" confirmed-text="Done"></fenn-confirm-button>' +
        '<fenn-confirm-button id="click" label="Click" duration="0"></fenn-confirm-button>' +
        '<fenn-confirm-button id="off" label="Off" duration="0" disabled></fenn-confirm-button>';
      document.querySelector('fenn-dashboard').prepend(box);
      window.__fired = { hold: 0, click: 0, off: 0 };
      for (const id of ['hold', 'click', 'off']) {
        document.getElementById(id).addEventListener('confirm', () => window.__fired[id]++);
      }
    });
    const fired = () => page.evaluate(() => ({ ...window.__fired }));
    const hold = page.locator('#hold .fenn-confirm-btn');
    const press = async (ms) => {
      const box = await hold.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.clock.runFor(ms);
      await page.mouse.up();
    };

    await press(500);
    assert.deepEqual(await fired(), { hold: 0, click: 0, off: 0 });
    await press(1000);
    assert.deepEqual(await fired(), { hold: 1, click: 0, off: 0 });
    assert.equal(await page.locator('#hold .fenn-confirm-btn-label').textContent(), 'Done');
    await page.evaluate(() => { document.getElementById('hold').label = 'Again'; });
    await page.clock.runFor(2000);
    assert.equal(await page.locator('#hold .fenn-confirm-btn-label').textContent(), 'Again');
    assert.equal(await page.locator('#hold').getAttribute('class'), 'mine');

    // Keyboard: holding Enter confirms, an early release does not.
    await hold.focus();
    await page.keyboard.down('Enter');
    await page.clock.runFor(999);
    await page.keyboard.up('Enter');
    await page.keyboard.down(' ');
    await page.clock.runFor(1000);
    await page.keyboard.up(' ');
    assert.equal((await fired()).hold, 2);

    await page.locator('#click .fenn-confirm-btn').click();
    await page.locator('#off .fenn-confirm-btn').click({ force: true });
    await page.evaluate(() => { document.getElementById('hold').disabled = true; });
    await press(1500);
    assert.deepEqual(await fired(), { hold: 2, click: 1, off: 0 });
  });
});

test('layout: cards wrap on a narrow window, an invalid input keeps its border', async () => {
  await withPage(async ({ page }) => {
    await page.goto(client.url + '/');
    await page.locator('.card-value', { hasText: 'running' }).waitFor();
    const rows = () => page.evaluate(() => new Set([...document.querySelectorAll('.cards .card')].map((c) => c.offsetTop)).size);
    assert.equal(await rows(), 1);
    await screenshot(page, 'dashboard-empty');
    await page.setViewportSize({ width: 900, height: 850 });
    assert.ok(await rows() > 1, 'cards wrap at 900 px');
    await page.setViewportSize({ width: 1200, height: 850 });

    const borders = await page.evaluate(() => {
      const make = (cls) => {
        const input = document.createElement('input');
        input.type = 'text';
        if (cls) input.className = cls;
        document.querySelector('.info-section').append(input);
        input.focus();
        return getComputedStyle(input).borderTopColor;
      };
      return { valid: make(''), invalid: make('invalid') };
    });
    assert.equal(borders.valid, 'rgb(249, 115, 22)');
    assert.equal(borders.invalid, 'rgb(248, 81, 73)');
  });
});
