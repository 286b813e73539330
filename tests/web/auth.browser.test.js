// The console's access token in headless Chromium against the real tarvex
// with a token and ALLOW_SHELL false: the address with #token=... connects
// and loses the token from the address bar, the Shell tab disappears, a
// missing or wrong token shows its notice instead of a reconnect loop, and
// Settings can clear the token and take a pasted one. The token must never
// reach the server's log.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { STEP_TIMEOUT_MS, waitFor, startConsole, launchBrowser, screenshots } = require('./harness');

const SHOTS = process.env.SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'shots-'));
// Longer than the page's retry back-off: a page still retrying would have tried again.
const QUIET_MS = 3000;

test('the access token from the address to every connection', async (t) => {
  const token = crypto.randomBytes(16).toString('base64url');
  const run = await startConsole(t, { AUTH: { TOKEN: token }, ALLOW_SHELL: false });
  const base = `http://127.0.0.1:${run.httpPort}/`;
  const browser = await launchBrowser(run);

  async function newPage() {
    const context = await browser.newContext({ locale: 'en-US' }); // the texts below are the English ones
    // The page's default port is 8765; point it at this run's server.
    await context.addInitScript((url) => localStorage.setItem('server.url', url), `ws://127.0.0.1:${run.wsPort}`);
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    return { page, sockets };
  }
  const badge = (page) => page.getAttribute('#conn', 'data-state');
  const connected = (page) => waitFor(async () => (await badge(page)) === 'open', 'the connection');
  const refused = (page) => waitFor(async () => (await badge(page)) === 'refused', 'the refusal');

  async function expectReply(page, state, pattern) {
    const last = page.locator('#log li').last();
    await waitFor(async () => (await last.getAttribute('data-state')) !== 'pending', 'a reply');
    assert.strictEqual(await last.getAttribute('data-state'), state);
    assert.match(await last.locator('pre').innerText(), pattern);
  }

  await t.test('opening /#token=... connects and clears the address bar', async () => {
    const { page, sockets } = await newPage();
    const shot = screenshots(page, SHOTS, run);
    await page.goto(`${base}#token=${token}`);
    await connected(page);
    assert.strictEqual(page.url(), base);
    assert.strictEqual(await page.evaluate(() => location.hash), '');
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('auth.token')), token);
    // Sent as a subprotocol entry, so not in the request target either.
    assert.ok(sockets.every((u) => !u.includes(token)), sockets.join(' '));
    // The server said the shell is off: no Shell tab.
    await waitFor(() => page.locator('.tabs button[data-mode="shell"]').isHidden(), 'the Shell tab to go');
    await page.click('.tabs button[data-mode="at"]'); // the page opens on its status view
    await page.click('#quick button[data-cmd="AT"]');
    await expectReply(page, 'ok', /OK\s*$/);
    await shot('auth-connected');

    // A reload keeps the token: it is stored, not only in the address.
    await page.reload();
    await connected(page);
  });

  await t.test('no token, a wrong one, clearing and pasting in Settings', async () => {
    const { page, sockets } = await newPage();
    const shot = screenshots(page, SHOTS, run);
    await page.goto(base);
    await refused(page);
    assert.strictEqual(await page.innerText('#conn'), 'token required');
    assert.ok(await page.isVisible('#auth-state'));
    assert.match(await page.innerText('#auth-state'), /access token/);
    const tries = sockets.length;
    await page.waitForTimeout(QUIET_MS);
    assert.strictEqual(sockets.length, tries, 'the page kept reconnecting after a refusal');
    await shot('auth-required');

    // The address with the token, in the same tab.
    await page.goto(`${base}#token=${token}`);
    await connected(page);
    assert.ok(!(await page.isVisible('#auth-state')));
    assert.strictEqual(page.url(), base);

    await page.click('#settings-toggle');
    await page.fill('#auth-token', `${token.slice(0, -1)}x`);
    await page.click('#settings-apply');
    await refused(page);
    assert.strictEqual(await page.innerText('#conn'), 'wrong token');
    assert.match(await page.innerText('#auth-state'), /refused this access token/);
    await shot('auth-wrong');

    await page.click('#settings-toggle');
    await page.click('#auth-clear');
    await refused(page);
    assert.strictEqual(await page.innerText('#conn'), 'token required');
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('auth.token')), null);

    await page.fill('#auth-token', token);
    await page.click('#settings-apply');
    await connected(page);
    await page.click('.tabs button[data-mode="at"]');
    await page.click('#quick button[data-cmd="ATI"]');
    await expectReply(page, 'ok', /OK\s*$/);
    await shot('auth-pasted');
  });

  await t.test('the token is nowhere in the server log', () => {
    const log = run.log();
    assert.ok(log.includes('WebSocket握手被拒绝 (缺少访问令牌): 127.0.0.1:'), 'no refusal line');
    assert.ok(log.includes('WebSocket握手被拒绝 (访问令牌错误): 127.0.0.1:'), 'no wrong-token line');
    assert.ok(!log.includes(token), 'the token is in the log');
    assert.ok(!log.includes(token.slice(0, -1)), 'most of the token is in the log');
  });
});
