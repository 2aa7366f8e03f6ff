// The status page in Debian's headless Chromium, driven by playwright-core,
// against tests/browser/page_server.cpp: the real web UI over a real status
// store and a scripted service. Run by ctest (webui_browser_page) with
//   WEBUI_PAGE_SERVER     the page_server binary
//   WEBUI_SCREENSHOT_DIR  where the screenshots go
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import path from 'node:path';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error(`playwright-core is missing: run scripts/setup (npm install in tests/browser): ${e.message}`);
}

const CHROMIUM = '/usr/bin/chromium';
const SERVER = process.env.WEBUI_PAGE_SERVER;
const SHOTS = process.env.WEBUI_SCREENSHOT_DIR || path.join(process.cwd(), 'browser-screenshots');

const GREEN = 'rgb(4, 120, 87)'; // #047857
const RED = 'rgb(185, 28, 28)'; // #b91c1c

let server; // the page_server process
let ctlBase; // its control server
let browser;

// ---------------------------------------------------------------------------
// Helpers

async function ctl(pathname, body) {
  const res = await fetch(ctlBase + pathname, body === undefined
    ? {}
    : { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const data = await res.json();
  if (!res.ok) throw new Error(`${pathname}: ${JSON.stringify(data)}`);
  return data;
}
const store = (op, args = {}) => ctl('/ctl/state', { op, ...args });
const script = (replies) => ctl('/ctl/service', replies);
const calls = () => ctl('/ctl/calls');

// A fresh store, service and web server; returns the page's URL.
async function fresh(identity = {}) {
  const { port } = await ctl('/ctl/reset', identity);
  return `http://127.0.0.1:${port}/`;
}

// Polls cond (an async function) from here, not from the page, so that a
// page with a fake clock cannot stall the wait.
async function until(cond, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await cond();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const text = (page, sel) => page.locator(sel).textContent();
const hidden = (page, sel) => page.locator(sel).evaluate((el) => getComputedStyle(el).display === 'none');

async function untilText(page, sel, want, timeoutMs) {
  await until(async () => (await text(page, sel)) === want, `${sel} == ${JSON.stringify(want)}`, timeoutMs);
}

// Status requests still unanswered, per page.
const inFlight = new WeakMap();

// A page whose timers run on a fake clock: refreshes come only when the test
// lets time pass, so nothing waits through real 2-second intervals.
async function openPage(url, { context, viewport } = {}) {
  const ctx = context || (await browser.newContext({ viewport: viewport || { width: 1100, height: 900 } }));
  const page = await ctx.newPage();
  // Paused: time moves only when a test lets it.
  await page.clock.install({ time: new Date('2030-01-02T03:00:00Z') });
  await page.clock.pauseAt(new Date('2030-01-02T03:00:01Z'));
  const statusRequests = [];
  const isStatus = (r) => new URL(r.url()).pathname === '/api/status';
  const refreshes = { inFlight: 0 };
  inFlight.set(page, refreshes);
  page.on('request', (r) => {
    if (!isStatus(r)) return;
    statusRequests.push(r);
    refreshes.inFlight++;
  });
  const done = (r) => { if (isStatus(r)) refreshes.inFlight--; };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(url);
  return { page, ctx, statusRequests, errors };
}

// One more refresh: let the interval fire and wait for its answer to land.
async function tick(page) {
  // An earlier refresh still on its way could land after this one and show
  // older data; let it land first.
  const refreshes = inFlight.get(page);
  if (refreshes) await until(() => refreshes.inFlight === 0, 'earlier refreshes to land');
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status');
  await page.clock.runFor(2000);
  await answered;
  await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

// ---------------------------------------------------------------------------

before(async () => {
  assert.ok(SERVER && existsSync(SERVER), `WEBUI_PAGE_SERVER not set or missing: ${SERVER}`);
  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing: run scripts/setup`);
  mkdirSync(SHOTS, { recursive: true });

  server = spawn(SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout });
  const ready = await new Promise((resolve, reject) => {
    server.once('exit', (code) => reject(new Error(`page_server exited with ${code}`)));
    lines.on('line', (l) => {
      const m = /^READY (\d+)$/.exec(l);
      if (m) resolve(Number(m[1]));
    });
  });
  ctlBase = `http://127.0.0.1:${ready}`;

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // playwright gives every launch a fresh temporary profile folder.
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.exitCode === null) {
    const exited = new Promise((r) => server.once('exit', (code, signal) => r({ code, signal })));
    await ctl('/ctl/quit', {});
    const timer = setTimeout(() => server.kill('SIGKILL'), 10000);
    const { code, signal } = await exited;
    clearTimeout(timer);
    // A clean end: no crash at exit, no sanitizer report.
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
  }
});

// ---------------------------------------------------------------------------

test('the first view, before any status has arrived', async () => {
  const url = await fresh({ server_url: 'https://jobs.example' });
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  // Hold the first status request so the page stays in its initial state.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/status', async (route) => { await held; await route.continue(); });
  await page.goto(url);

  assert.equal(await page.title(), 'ferrovane status');
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.equal(await page.getAttribute('meta[name=viewport]', 'content'), 'width=device-width, initial-scale=1');
  assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
  assert.equal(await text(page, 'h1'), 'ferrovane client');
  assert.deepEqual(await page.locator('button').allTextContents(),
    ['Start', 'Stop', 'Verbindung testen', 'Neu koppeln', 'Kopieren']);
  assert.equal(await page.getAttribute('#btn-start', 'class'), 'primary');
  for (const id of ['#btn-stop', '#btn-test', '#btn-repair', '#btn-copy']) {
    assert.equal(await page.getAttribute(id, 'class'), 'secondary', id);
  }
  assert.equal(await text(page, '#action-result'), '');
  assert.equal(await hidden(page, '#pairing-card'), false);
  assert.equal(await hidden(page, '#status-card'), true);
  assert.equal(await text(page, '#pairing-card h2'), 'Client koppeln');
  const paragraphs = await page.locator('#pairing-card p').allTextContents();
  assert.equal(paragraphs[0], 'Dieser Client ist noch nicht gekoppelt. Öffne bitte diese Seite:');
  assert.equal(paragraphs[2], 'Gib dort anschließend diesen Kopplungscode ein:');
  assert.equal(await text(page, '#pairing-link'), '');
  assert.equal(await page.getAttribute('#pairing-link', 'href'), null);
  assert.equal(await page.getAttribute('#pairing-link', 'target'), '_blank');
  assert.equal(await page.getAttribute('#pairing-link', 'rel'), 'noopener noreferrer');
  assert.equal(await text(page, '#pairing-code'), '-');
  assert.equal(await text(page, '#pairing-status'), '-');
  assert.equal(await text(page, '#pairing-expiry'), '-');
  assert.match(paragraphs.join('\n'), /Status: -\nAblauf: -$/);
  assert.equal(await text(page, '#logs'), '');
  assert.deepEqual(await page.locator('#status-card dt').allTextContents(),
    ['Status', 'Server-URL', 'Client-ID', 'Letzter Poll', 'Aktueller Job', 'Letzter Download', 'Letzte Fehlermeldung']);
  assert.equal(await text(page, '#log-card .log-label'), 'Log-Auszug');

  // The page is served so that no other page can frame it.
  const res = await page.request.get(url);
  assert.equal(res.headers()['x-frame-options'], 'DENY');
  assert.match(res.headers()['content-security-policy'], /frame-ancestors 'none'/);

  release();
  await untilText(page, '#pairing-link', '-');
  assert.equal(await page.getAttribute('#pairing-link', 'href'), '#');
  await ctx.close();
});

test('refreshes at once and then every 2000 ms, whatever the answers', async () => {
  const url = await fresh();
  const { page, ctx, statusRequests } = await openPage(url);
  await until(() => statusRequests.length === 1, 'the first refresh');
  await page.clock.runFor(1999);
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(statusRequests.length, 1);
  await page.clock.runFor(1);
  await until(() => statusRequests.length === 2, 'the second refresh');
  // A failing refresh changes nothing and the next one comes on schedule.
  await store('AppendLog', { line: 'before' });
  await tick(page);
  await untilText(page, '#logs', 'before');
  await page.route('**/api/status', (route) => route.fulfill({ status: 200, body: 'not json' }));
  await page.clock.runFor(2000);
  await until(() => statusRequests.length === 4, 'the refresh with a bad body');
  await page.unroute('**/api/status');
  await page.route('**/api/status', (route) => route.abort());
  await page.clock.runFor(2000);
  await until(() => statusRequests.length === 5, 'the refresh that fails');
  await page.unroute('**/api/status');
  assert.equal(await text(page, '#logs'), 'before');
  assert.equal(await text(page, '#action-result'), '');
  await store('AppendLog', { line: 'after' });
  await tick(page);
  await untilText(page, '#logs', 'before\nafter');
  for (const r of statusRequests) assert.equal(r.method(), 'GET');
  await ctx.close();
});

test('pairing: code, link, status and expiry; approval switches to the status card', async () => {
  const url = await fresh({ server_url: 'https://jobs.example' });
  await store('StartPairing', { code: 'QX7-42P', url: 'https://jobs.example/clients/new', expiry: '2030-01-02T03:04:05Z' });
  const { page, ctx, errors } = await openPage(url);
  await untilText(page, '#pairing-code', 'QX7-42P');
  const record = await (await page.request.get(url + 'api/status')).json();
  assert.equal(await text(page, '#pairing-status'), 'Warte auf Bestätigung');
  assert.equal(await text(page, '#pairing-expiry'), record.pairing_expiry);
  assert.match(record.pairing_expiry, /^2030-01-0[12]T\d\d:\d\d:05(Z|[+-]\d\d:\d\d)$/);
  assert.equal(await text(page, '#pairing-link'), 'https://jobs.example/clients/new');
  assert.equal(await page.getAttribute('#pairing-link', 'href'), 'https://jobs.example/clients/new');
  assert.equal(await hidden(page, '#status-card'), true);

  await store('PairingPending', { status: 'Code abgelaufen, neuer Code wird erstellt' });
  await tick(page);
  await untilText(page, '#pairing-status', 'Code abgelaufen, neuer Code wird erstellt');

  // The server approves: the next refresh shows the status card instead.
  await store('PairingApproved', { client_id: 'client-42' });
  await tick(page);
  await until(async () => (await hidden(page, '#pairing-card')) && !(await hidden(page, '#status-card')),
    'the status card');
  assert.equal(await text(page, '#client_id'), 'client-42');
  assert.equal(await text(page, '#server_url'), 'https://jobs.example');

  // Re-pairing that failed: the old link, the code "-" and the error as status.
  await store('SetPaired', { value: false });
  await store('PairingFailed', { error: 'pairing failed: boom' });
  await tick(page);
  await until(async () => !(await hidden(page, '#pairing-card')), 'the pairing card again');
  assert.equal(await text(page, '#pairing-status'), 'pairing failed: boom');
  assert.equal(await text(page, '#pairing-code'), '-');
  assert.equal(await text(page, '#pairing-link'), 'https://jobs.example/clients/new');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the status word: text, class and colour', async () => {
  const url = await fresh({ server_url: 'https://jobs.example', client_id: 'client-1' });
  const { page, ctx } = await openPage(url);
  const table = [
    { connected: true, running: false, word: 'verbunden', cls: 'status online', colour: GREEN },
    { connected: true, running: true, word: 'verbunden', cls: 'status online', colour: GREEN },
    { connected: false, running: true, word: 'offline', cls: 'status offline', colour: RED },
    { connected: false, running: false, word: 'gestoppt', cls: 'status offline', colour: RED },
  ];
  for (const row of table) {
    await store('SetRunning', { value: row.running });
    await store('SetConnected', { value: row.connected });
    await tick(page);
    await untilText(page, '#connected', row.word);
    const got = await page.locator('#connected').evaluate((el) => ({
      cls: el.className, colour: getComputedStyle(el).color, weight: getComputedStyle(el).fontWeight,
    }));
    assert.deepEqual(got, { cls: row.cls, colour: row.colour, weight: '700' }, JSON.stringify(row));
  }
  await ctx.close();
});

test('"-" for empty values, the empty log block, then the values', async () => {
  const url = await fresh({ client_id: 'c-1' }); // no server URL
  const { page, ctx } = await openPage(url);
  await until(async () => !(await hidden(page, '#status-card')), 'the status card');
  for (const id of ['server_url', 'last_poll', 'current_job', 'last_download', 'last_error']) {
    assert.equal(await text(page, `#${id}`), '-', id);
  }
  assert.equal(await text(page, '#client_id'), 'c-1');
  assert.equal(await text(page, '#logs'), ''); // logs: null gives an empty block, not "-"

  await store('SetIdentity', { server_url: 'https://jobs.example/base' });
  await store('Poll', { connected: true, error: 'lease failed: http 503' });
  await store('JobLeased', { id: 'job-9', type: 'single' });
  await store('DownloadStarted', { target: 'movies/file.mkv' });
  await store('AppendLog', { line: '2030/01/02 03:04:05 first' });
  await store('AppendLog', { line: '2030/01/02 03:04:06 second' });
  await tick(page);
  await untilText(page, '#current_job', 'job-9 (single)');
  assert.equal(await text(page, '#server_url'), 'https://jobs.example/base');
  assert.equal(await text(page, '#last_download'), 'movies/file.mkv');
  assert.equal(await text(page, '#last_error'), 'lease failed: http 503');
  assert.match(await text(page, '#last_poll'), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
  assert.equal(await text(page, '#logs'), '2030/01/02 03:04:05 first\n2030/01/02 03:04:06 second');
  // A later successful poll keeps the old error on the page.
  await store('Poll', { connected: true });
  await tick(page);
  assert.equal(await text(page, '#last_error'), 'lease failed: http 503');
  await ctx.close();
});

test('markup in any value is shown as text, and only web links become targets', async () => {
  const url = await fresh({ server_url: 'https://jobs.example' });
  const evilLine = '<img src=x onerror="window.__pwned=1"><b>bold</b> & <script>window.__pwned=2</script>';
  await store('AppendLog', { line: evilLine });
  await store('StartPairing', { code: '<i>C0DE</i>', url: 'javascript:window.__pwned=3' });
  await store('PairingPending', { status: '<u>waiting</u>' });
  const { page, ctx, errors } = await openPage(url);
  await untilText(page, '#pairing-code', '<i>C0DE</i>');
  assert.equal(await text(page, '#logs'), evilLine);
  assert.equal(await page.locator('#logs *').count(), 0);
  assert.equal(await page.locator('#pairing-code *').count(), 0);
  assert.equal(await text(page, '#pairing-status'), '<u>waiting</u>');
  assert.equal(await text(page, '#pairing-link'), 'javascript:window.__pwned=3');
  assert.equal(await page.getAttribute('#pairing-link', 'href'), '#');
  // Clicking the link must not run it.
  await page.click('#pairing-link');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  for (const [target, href] of [
    ['http://jobs.example/clients/new', 'http://jobs.example/clients/new'],
    ['data:text/html,<script>alert(1)</script>', '#'],
    ['//evil.example/x', '#'],
    ['jobs.example/clients/new', '#'],
  ]) {
    await store('StartPairing', { code: 'C', url: target });
    await tick(page);
    await untilText(page, '#pairing-link', target);
    assert.equal(await page.getAttribute('#pairing-link', 'href'), href, target);
  }

  await store('SetIdentity', { client_id: '<b>id</b>' });
  await store('Error', { error: '<script>window.__pwned=4</script>' });
  await tick(page);
  await untilText(page, '#last_error', '<script>window.__pwned=4</script>');
  assert.equal(await text(page, '#client_id'), '<b>id</b>');
  assert.equal(await page.locator('#status-card script, #status-card b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('the four buttons with OK and error replies', async () => {
  const url = await fresh({ server_url: 'https://jobs.example', client_id: 'c-1' });
  const { page, ctx } = await openPage(url);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(r); });
  await until(() => page.locator('#status-card:not(.hidden)').count(), 'the first status');

  const buttons = [
    { sel: '#btn-start', op: 'start', path: '/api/start', ok: 'Start angefordert' },
    { sel: '#btn-stop', op: 'stop', path: '/api/stop', ok: 'Stop angefordert' },
    { sel: '#btn-test', op: 'test', path: '/api/test', ok: 'Verbindung erfolgreich' },
    { sel: '#btn-repair', op: 'repair', path: '/api/repair', ok: 'Neues Pairing gestartet' },
  ];
  for (const b of buttons) {
    // Slow success: "arbeite..." first, then the message, then a refresh at once.
    await script({ [b.op]: { delay_ms: 800 } });
    const before = (await calls())[b.op];
    const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status');
    await page.click(b.sel);
    await untilText(page, '#action-result', 'arbeite...', 700);
    await untilText(page, '#action-result', b.ok);
    await refreshed; // no timer ran: the press itself refreshed
    assert.equal((await calls())[b.op], before + 1, b.op);
    const post = posts.at(-1);
    assert.equal(new URL(post.url()).pathname, b.path);
    assert.equal(post.postData(), null, 'a POST without a body');

    // The service fails: the error's text.
    await script({ [b.op]: { error: `${b.op} failed: <nope> & "quoted"` } });
    await page.click(b.sel);
    await untilText(page, '#action-result', `${b.op} failed: <nope> & "quoted"`);
  }

  await script({ test: { error: 'client not paired yet' } });
  await page.click('#btn-test');
  await untilText(page, '#action-result', 'client not paired yet');

  // Replies that are not JSON: the success message, or "ok"/"fehler" by status.
  const notJSON = async (status) => page.route('**/api/*', (route) =>
    route.request().method() === 'POST' ? route.fulfill({ status, body: 'plain text' }) : route.continue());
  for (const c of [
    { status: 200, test: 'ok', sel: '#btn-start', message: 'Start angefordert' },
    { status: 503, test: 'fehler', sel: '#btn-stop', message: 'Stop angefordert' },
  ]) {
    await notJSON(c.status);
    await page.click('#btn-test');
    await untilText(page, '#action-result', c.test);
    await page.click(c.sel);
    await untilText(page, '#action-result', c.message);
    await page.unrouteAll();
  }
  // JSON without an error and "ok" false on the test route: "fehler" stays for a 5xx.
  await page.route('**/api/test', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"ok":false}' }));
  await page.click('#btn-test');
  await untilText(page, '#action-result', 'fehler');
  await page.unrouteAll();
  await ctx.close();
});

test('"arbeite..." stays when the server is gone', async () => {
  const url = await fresh({ server_url: 'https://jobs.example', client_id: 'c-1' });
  await store('AppendLog', { line: 'last words' });
  const { page, ctx } = await openPage(url);
  await untilText(page, '#logs', 'last words');
  await ctl('/ctl/down', {});
  for (const sel of ['#btn-start', '#btn-test']) {
    const failed = page.waitForEvent('requestfailed', (r) => r.method() === 'POST');
    await page.click(sel);
    await failed;
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await text(page, '#action-result'), 'arbeite...');
  }
  // Refreshes fail silently: the last view stays.
  await page.clock.runFor(4000);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await text(page, '#logs'), 'last words');
  assert.equal(await text(page, '#client_id'), 'c-1');
  assert.equal(await text(page, '#action-result'), 'arbeite...');
  await ctx.close();
});

test('the copy button: nothing before a code, then granted, refused and missing clipboards', async () => {
  // No code yet: nothing happens, no message.
  let url = await fresh();
  let { page, ctx } = await openPage(url);
  await until(() => page.locator('#pairing-link', { hasText: '-' }).count(), 'the first status');
  await page.click('#btn-copy');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await text(page, '#action-result'), '');
  await ctx.close();

  // Granted: the code lands on the clipboard.
  url = await fresh();
  await store('StartPairing', { code: 'CPY-123', url: 'https://jobs.example/clients/new' });
  const origin = new URL(url).origin;
  const granted = await browser.newContext();
  await granted.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  ({ page } = await openPage(url, { context: granted }));
  await untilText(page, '#pairing-code', 'CPY-123');
  await page.click('#btn-copy');
  await untilText(page, '#action-result', 'Kopplungscode kopiert');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'CPY-123');
  await granted.close();

  // Refused by the browser: clipboard writing denied for this origin.
  const refused = await browser.newContext();
  ({ page } = await openPage(url, { context: refused }));
  const cdp = await refused.newCDPSession(page);
  const { targetInfo } = await cdp.send('Target.getTargetInfo');
  await cdp.send('Browser.setPermission', {
    permission: { name: 'clipboard-write' },
    setting: 'denied',
    origin,
    browserContextId: targetInfo.browserContextId,
  });
  await untilText(page, '#pairing-code', 'CPY-123');
  const denied = await page.evaluate(() => navigator.clipboard.writeText('probe').then(() => 'written', (e) => e.name));
  assert.equal(denied, 'NotAllowedError');
  await page.click('#btn-copy');
  await untilText(page, '#action-result', 'Kopieren fehlgeschlagen');
  await cdp.detach();
  await refused.close();

  // Missing, as outside secure contexts: the same message, no script error.
  const missing = await browser.newContext();
  await missing.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
  });
  let errors;
  ({ page, errors } = await openPage(url, { context: missing }));
  await untilText(page, '#pairing-code', 'CPY-123');
  assert.equal(await page.evaluate(() => navigator.clipboard), undefined);
  await page.click('#btn-copy');
  await untilText(page, '#action-result', 'Kopieren fehlgeschlagen');
  assert.deepEqual(errors, []);
  await missing.close();
});

test('screenshots on a phone and on a desktop', async () => {
  const shots = [];
  const views = [
    { name: 'narrow', viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    { name: 'wide', viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 },
  ];
  // The pairing view.
  let url = await fresh({ server_url: 'https://jobs.example' });
  await store('StartPairing', { code: 'K7QF-29XD', url: 'https://jobs.example/clients/new', expiry: '2030-01-02T03:04:05Z' });
  await store('AppendLog', { line: '2030/01/02 03:00:00 ferrovane main starting' });
  await store('AppendLog', { line: '2030/01/02 03:00:00 local ui listening on http://127.0.0.1:23324' });
  await store('AppendLog', { line: '2030/01/02 03:00:01 pairing code K7QF-29XD, waiting for approval' });
  for (const v of views) {
    const ctx = await browser.newContext(v);
    const { page } = await openPage(url, { context: ctx });
    await untilText(page, '#pairing-code', 'K7QF-29XD');
    const file = path.join(SHOTS, `pairing-${v.name}.png`);
    await page.screenshot({ path: file, fullPage: true });
    shots.push(file);
    // Nothing sticks out sideways.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${v.name} overflows`);
    await ctx.close();
  }
  // The status view with a job in hand and a long log.
  url = await fresh({ server_url: 'https://jobs.example', client_id: 'c0ffee-4711-desk' });
  await store('SetRunning', { value: true });
  await store('Poll', { connected: true, error: 'heartbeat failed: Post "https://jobs.example/api/client/v1/heartbeat": context deadline exceeded' });
  await store('JobLeased', { id: 'job-20300102-0042', type: 'single' });
  await store('DownloadStarted', { target: 'Linux-Distributions/debian-12.5.0-amd64-netinst-with-an-exceptionally-long-file-name.iso' });
  for (let i = 0; i < 30; i++) {
    await store('AppendLog', { line: `2030/01/02 03:${String(10 + i).padStart(2, '0')}:00 heartbeat ok for job-20300102-0042: ${i * 3}% of 631242752 bytes` });
  }
  for (const v of views) {
    const ctx = await browser.newContext(v);
    const { page } = await openPage(url, { context: ctx });
    await untilText(page, '#connected', 'verbunden');
    await page.click('#btn-test');
    await untilText(page, '#action-result', 'Verbindung erfolgreich');
    // The newest log line is in sight.
    assert.ok(await page.locator('#logs').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 8));
    const file = path.join(SHOTS, `status-${v.name}.png`);
    await page.screenshot({ path: file, fullPage: true });
    shots.push(file);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${v.name} overflows`);
    await ctx.close();
  }
  for (const f of shots) assert.ok(existsSync(f), f);
  console.log(`screenshots: ${shots.join(' ')}`);
});
