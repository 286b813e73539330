// A busy router is not a dead one, in headless Chromium against the real
// tarvex and the simulated modem, with the page's own timings: while a
// second page's 55-second shell command holds the router, the first page
// (its Status view asking every second) stays connected and says the router
// is busy; a server that is stopped (SIGSTOP, its sockets left open) is said
// to give no answer within the probe's deadline, with a counting countdown
// and the retry button throughout, and the page comes back by itself once
// the server runs again.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { STEP_TIMEOUT_MS, env, waitFor, startConsole, launchBrowser, screenshots } = require('./harness');

const SHOTS = process.env.SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'shots-'));
const SAMPLE_MS = 250;
const LONG_COMMAND = 'sleep 55; echo slept';
// The page asks SERVER_INFO after 3 s without a frame while a request waits,
// and takes 5 s without one after it for a stopped server.
const PROBE_DEADLINE_MS = 3000 + 5000;

test('a busy router and a stopped one', async (t) => {
  const run = await startConsole(t);
  const sim = (...words) => execFileSync(env('MODEM_SIM'), ['--send', run.control, ...words], { encoding: 'utf8' }).trim();
  assert.strictEqual(sim('radio', 'quectel-lte'), 'ok');
  const browser = await launchBrowser(run);
  const open = async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'en-US' });
    await context.addInitScript((port) => localStorage.setItem('server.url', `ws://127.0.0.1:${port}`), run.wsPort);
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    await page.goto(`http://127.0.0.1:${run.httpPort}/`);
    await waitFor(async () => (await page.getAttribute('#conn', 'data-state')) === 'open', 'the connection');
    return page;
  };
  const page = await open();
  const shot = screenshots(page, SHOTS, run);
  const samples = async () => Number(await page.getAttribute('#st-chart', 'data-samples'));
  await waitFor(async () => (await samples()) >= 2, 'the status view reading');

  // What the first page shows, every SAMPLE_MS, until done() says enough.
  async function watch(done) {
    const seen = [];
    while (!(await done())) {
      seen.push(await page.evaluate(() => ({
        at: Date.now(),
        state: document.getElementById('conn').dataset.state,
        badge: document.getElementById('conn').textContent,
        retry: getComputedStyle(document.getElementById('conn-retry')).visibility !== 'hidden',
        alert: document.getElementById('st-alert').textContent,
        header: document.querySelector('header').getBoundingClientRect().height,
      })));
      await new Promise((r) => setTimeout(r, SAMPLE_MS));
    }
    return seen;
  }

  await t.test('a 55-second shell command from a second page leaves the first connected, saying busy', async () => {
    const other = await open();
    await other.click('.tabs [data-mode="shell"]');
    await other.fill('#input-shell', LONG_COMMAND);
    await other.press('#input-shell', 'Enter');
    const replied = async () => (await other.locator('#log li').last().getAttribute('data-state')) === 'ok';
    let shown = false;
    const seen = await watch(async () => {
      if (!shown && (await page.getAttribute('#conn', 'data-state')) === 'busy') {
        shown = true;
        await shot('busy-en');
      }
      return replied();
    });
    assert.match(await other.locator('#log li').last().innerText(), /slept\nOK/);
    const lasted = seen[seen.length - 1].at - seen[0].at;
    assert.ok(lasted >= 50000, `the command held the router ${lasted} ms`);
    const dropped = seen.filter((s) => !['open', 'busy'].includes(s.state));
    assert.deepStrictEqual(dropped, [], 'the first page lost its connection');
    const busy = seen.filter((s) => s.state === 'busy');
    assert.ok(busy.length > 0 && busy.every((s) => s.badge === 'router busy'), 'the badge said busy');
    // Busy from early on to near the end: the page asked and was answered throughout.
    assert.ok(busy[0].at - seen[0].at < 15000, `busy said only after ${busy[0].at - seen[0].at} ms`);
    assert.ok(seen[seen.length - 1].at - busy[busy.length - 1].at < 15000, 'busy not said towards the end');
    const said = seen.map((s) => /^router busy: another client's shell command has run for (\d+) s/.exec(s.alert)).filter(Boolean);
    assert.ok(said.length > 0, 'the status view said why no figures came');
    assert.ok(Number(said[said.length - 1][1]) > Number(said[0][1]), 'the seconds counted');
    // And the figures come again.
    await waitFor(async () => (await page.getAttribute('#conn', 'data-state')) === 'open', 'not busy any more');
    const n = await samples();
    await waitFor(async () => (await samples()) > n, 'new figures');
    await other.context().close();
  });

  await t.test('a stopped server: "no answer" within the probe\'s deadline, a countdown and retry throughout', async () => {
    const stoppedAt = Date.now();
    process.kill(run.serverPid, 'SIGSTOP');
    let resumed = false;
    run.onCleanup(() => {
      if (!resumed) process.kill(run.serverPid, 'SIGCONT');
    });
    try {
      await waitFor(async () => /^no answer/.test(await page.innerText('#conn')), 'no answer', 30000);
      const noticed = Date.now() - stoppedAt;
      t.diagnostic(`no answer said ${noticed} ms after the stop`);
      assert.ok(noticed <= PROBE_DEADLINE_MS + 3000, `no answer said only after ${noticed} ms`);
      await shot('no-answer-en');
      // Through the countdown, an attempt that hangs, and the next countdown.
      const until = Date.now() + 24000;
      const seen = await watch(async () => Date.now() > until);
      const wrong = seen.filter((s) => !/^no answer, reconnecting (in \d+ s|\(\d+ s\))$/.test(s.badge) || !s.retry);
      assert.deepStrictEqual(wrong, [], 'said otherwise, or without the retry button');
      const counts = seen.map((s) => Number(/(\d+) s/.exec(s.badge)[1]));
      assert.ok(new Set(counts).size >= 5, `the countdown did not count: ${counts.join(' ')}`);
      assert.strictEqual(new Set(seen.map((s) => s.header)).size, 1, 'the header moved');
      assert.ok(seen.some((s) => /reconnecting \(/.test(s.badge)) && seen.some((s) => /reconnecting in/.test(s.badge)),
        'both an attempt and a wait between attempts were seen');
    } finally {
      process.kill(run.serverPid, 'SIGCONT');
      resumed = true;
    }
    await waitFor(async () => (await page.getAttribute('#conn', 'data-state')) === 'open', 'connected again', 30000);
    const n = await samples();
    await waitFor(async () => (await samples()) > n, 'new figures');
  });
});
