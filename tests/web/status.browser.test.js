// The Status view in headless Chromium at phone size, served by the real
// tarvex, reading the simulated modem in each of its radio profiles: the
// figures fill in and move, the chart gains points, the operator format is
// left as found, unsupported answers show as a dash, polling pauses when the
// view or the page is hidden and never sends a round before the last is
// answered. The rhythm is shortened to one second through the page's seam.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { STEP_TIMEOUT_MS, env, waitFor, startConsole, launchBrowser, screenshots } = require('./harness');

const SHOTS = process.env.SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'shots-'));
const POLL_MS = 1000;
const ROUND = ['AT+CREG?', 'AT+CEREG?', 'AT+C5GREG?', 'AT+COPS?', 'AT+CSQ', 'AT+CESQ'];
const IDENTITY = ['AT+CPIN?', 'AT+CIMI', 'AT+CCID', 'AT+CGSN', 'AT+CGMM', 'AT+CGMR'];

test('the status view reads the simulated modem', async (t) => {
  const run = await startConsole(t);
  const sim = (...words) => execFileSync(env('MODEM_SIM'), ['--send', run.control, ...words], { encoding: 'utf8' }).trim();
  assert.strictEqual(sim('radio', 'lte'), 'ok');
  const browser = await launchBrowser(run);
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'en-US' });
  await context.addInitScript(({ port, poll }) => {
    localStorage.setItem('server.url', `ws://127.0.0.1:${port}`);
    sessionStorage.setItem('status.pollMs', String(poll));
  }, { port: run.wsPort, poll: POLL_MS });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const shot = screenshots(page, SHOTS, run);

  // Every command the page sends and every reply, in order, with the time.
  const wire = [];
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      const m = JSON.parse(String(f.payload));
      wire.push({ dir: 'out', id: m.msg_id, cmd: m.cmd_to_send, at: Date.now() });
    });
    ws.on('framereceived', (f) => {
      const m = JSON.parse(String(f.payload));
      wire.push({ dir: 'in', id: m.msg_id, at: Date.now() });
    });
  });
  // What the rest of the page sends by itself (its liveness check, the inbox
  // and the SMS centre) is not the status view's.
  const OTHERS = new Set(['SERVER_INFO', 'SMS_LIST', 'AT+CSCA?']);
  const sentStatus = () => wire.filter((w) => w.dir === 'out' && !OTHERS.has(w.cmd)).map((w) => w.cmd);
  const text = (sel) => page.innerText(sel);
  const samples = async () => Number(await page.getAttribute('#st-chart', 'data-samples'));

  await page.goto(`http://127.0.0.1:${run.httpPort}/`);

  await t.test('opens on the status view and fills it in', async () => {
    assert.strictEqual(await page.getAttribute('.tabs button[data-mode="status"]', 'aria-selected'), 'true');
    assert.ok(await page.isVisible('#pane-status'));
    assert.ok(!(await page.isVisible('#pane-at')));
    await waitFor(async () => (await text('#st-oper')) === 'CHINA MOBILE', 'the operator');
    assert.strictEqual(await text('#st-reg'), 'registered, home');
    assert.strictEqual(await text('#st-tech'), 'LTE');
    assert.match(await text('#st-rsrp .value'), /^-\d+ dBm$/);
    assert.match(await text('#st-rsrp .word'), /^(excellent|good|fair|poor)$/);
    assert.match(await text('#st-rsrq .value'), /^-\d+(\.5)? dB$/);
    assert.match(await text('#st-rssi .value'), /^-\d+ dBm$/);
    assert.strictEqual(await text('#st-sssinr .value'), '—', 'no NR figures on LTE');
    assert.strictEqual(await text('#st-cereg-area'), '5A1F\n23071');
    assert.strictEqual(await text('#st-cereg-cell'), '0B3C2D1\n11780817');
    assert.strictEqual(await text('#st-c5greg-state'), 'not registered');
    await waitFor(async () => (await text('#st-revision')) === '1.0', 'the identities');
    assert.strictEqual(await text('#st-cpin'), 'ready');
    assert.strictEqual(await text('#st-imsi'), '460001234567890');
    assert.strictEqual(await text('#st-iccid'), '89860012345678901234');
    assert.strictEqual(await text('#st-imei'), '861234567890123');
    assert.strictEqual(await text('#st-model'), 'Modem Simulator');
    // The identities once, then rounds of the same six commands.
    const sent = sentStatus();
    assert.deepStrictEqual(sent.slice(0, 12), [...IDENTITY, ...ROUND]);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than a phone screen`);
  });

  await t.test('the figures move and the chart gains points', async () => {
    const before = await samples();
    const rsrp = new Set([await text('#st-rsrp .value')]);
    await waitFor(async () => {
      rsrp.add(await text('#st-rsrp .value'));
      return (await samples()) >= before + 3 && rsrp.size >= 2;
    }, 'new samples with another RSRP');
    assert.deepStrictEqual(sentStatus().slice(12), ROUND.concat(ROUND, ROUND, ROUND, ROUND).slice(0, sentStatus().length - 12),
      'a round is the same six commands, identities not read again');
    await page.click('#st-hold');
    assert.strictEqual(await page.getAttribute('#st-hold', 'aria-pressed'), 'true');
    assert.match(await text('#st-held'), /^Held, last minute of RSRP: best -\d+, worst -\d+ dBm$/);
    await shot('status-en-lte-held');
    await page.click('#st-hold');
    assert.strictEqual(await text('#st-held'), '');
  });

  await t.test('polling pauses while the view or the page is hidden', async () => {
    const quiet = async (what) => {
      // Let a round that is out finish, then nothing more may go out.
      await waitFor(async () => wire.length > 0 && wire[wire.length - 1].dir === 'in', 'the last reply');
      await new Promise((r) => setTimeout(r, 300));
      const n = sentStatus().length;
      await new Promise((r) => setTimeout(r, 3 * POLL_MS));
      assert.strictEqual(sentStatus().length, n, `commands sent while ${what}`);
    };
    await page.click('.tabs button[data-mode="at"]');
    await quiet('another tab is shown');
    const n = await samples();
    await page.click('.tabs button[data-mode="status"]');
    await waitFor(async () => (await samples()) > n, 'polling to resume');

    const setVisibility = (v) => page.evaluate((state) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      document.dispatchEvent(new Event('visibilitychange'));
    }, v);
    await setVisibility('hidden');
    await quiet('the page is in the background');
    const m = await samples();
    await setVisibility('visible');
    await waitFor(async () => (await samples()) > m, 'polling to resume in the foreground');
  });

  await t.test('a slow modem never gets a second round before the first is answered', async () => {
    assert.strictEqual(sim('delay', '700'), 'ok'); // a round takes over 4 s, the rhythm is 1 s
    const from = wire.length;
    // Two rounds begun at the slow pace (about 10 s; longer on a loaded machine).
    const rounds = () => wire.slice(from).filter((w) => w.dir === 'out' && w.cmd === ROUND[0]).length;
    await waitFor(async () => rounds() >= 2, 'two rounds at the slow pace', 60000);
    assert.strictEqual(sim('delay', '0'), 'ok');
    // The status view's own commands and their replies: the rest of the page
    // (the inbox's rereading, the liveness check) may send beside them.
    const others = new Set(wire.filter((w) => w.dir === 'out' && OTHERS.has(w.cmd)).map((w) => w.id));
    const seen = wire.slice(from).filter((w) => !others.has(w.id));
    let out = 0;
    let most = 0;
    for (const w of seen) {
      if (w.dir === 'out') out += 1;
      else out = Math.max(0, out - 1);
      most = Math.max(most, out);
    }
    assert.strictEqual(most, 1, 'one command out at a time');
    // Between the answer of a round's last command and the next round: the gap.
    for (let i = 1; i < seen.length; i++) {
      if (seen[i].dir === 'out' && seen[i].cmd === ROUND[0] && seen[i - 1].dir === 'in') {
        assert.ok(seen[i].at - seen[i - 1].at >= 900, `next round ${seen[i].at - seen[i - 1].at} ms after the last`);
      }
    }
    assert.ok(seen.filter((w) => w.cmd === ROUND[0]).length >= 2, 'at least two rounds seen');
  });

  await t.test('NR: the operator is named, and its numeric format left as it was', async () => {
    assert.strictEqual(sim('radio', 'nr'), 'ok');
    await waitFor(async () => (await text('#st-tech')) === 'NR', 'the NR figures');
    await waitFor(async () => (await text('#st-sssinr .value')) !== '—', 'SS-SINR');
    assert.strictEqual(await text('#st-oper'), 'CHINA MOBILE');
    assert.strictEqual(await text('#st-rssi .value'), '—');
    assert.strictEqual(await text('#st-rsrp .value'), '—');
    assert.match(await text('#st-ssrsrp .value'), /^-\d+ dBm$/);
    // The radio may have changed in the middle of a round, after AT+C5GREG?
    // was answered: its cell shows once the next round asks again.
    await waitFor(async () => (await text('#st-c5greg-cell')) === '01A2B3C4D\n439041101', 'the 5G cell');
    const sent = sentStatus();
    const i = sent.lastIndexOf('AT+COPS=3,0');
    assert.deepStrictEqual(sent.slice(i - 1, i + 3), ['AT+COPS?', 'AT+COPS=3,0', 'AT+COPS?', 'AT+COPS=3,2']);
    await waitFor(async () => (await samples()) > 0 && (await page.evaluate(() => document.querySelector('#st-legend').textContent)).includes('SINR'), 'the SINR line');
    await shot('status-en-nr');
  });

  await t.test('roaming, and an older modem: unsupported answers show as a dash', async () => {
    assert.strictEqual(sim('radio', 'roaming'), 'ok');
    await waitFor(async () => (await text('#st-reg')) === 'registered, roaming', 'roaming');
    assert.strictEqual(await text('#st-oper'), 'Vodafone.de');
    assert.strictEqual(sim('radio', 'legacy'), 'ok');
    await page.reload(); // the identities are read once per connection
    await waitFor(async () => (await text('#st-oper')) === 'CHINA UNICOM', 'the older modem');
    await waitFor(async () => (await text('#st-model')) === 'SIM-LTE Cat4', 'its identities');
    assert.strictEqual(await text('#st-iccid'), '—');
    assert.strictEqual(await text('#st-imei'), '861234567890124');
    assert.strictEqual(await text('#st-c5greg-state'), '—');
    assert.strictEqual(await text('#st-cereg-area'), '—');
    assert.doesNotMatch(await text('#pane-status'), /ERROR/);
    await shot('status-en-legacy');
  });

  await t.test('in Chinese', async () => {
    assert.strictEqual(sim('radio', 'lte'), 'ok');
    await page.click('#settings-toggle');
    await page.selectOption('#lang', 'zh');
    await page.click('#settings-apply');
    await waitFor(async () => (await text('#st-reg')) === '已注册（本地网）', 'the state in Chinese');
    assert.strictEqual(await text('.tabs button[data-mode="status"]'), '状态');
    assert.match(await text('#st-rsrp .word'), /^(极好|良好|一般|差)$/);
    await waitFor(async () => (await samples()) >= 3, 'a few samples');
    await page.click('#st-hold');
    assert.match(await text('#st-held'), /^已保持最近一分钟的 RSRP：最好 -\d+，最差 -\d+ dBm$/);
    await shot('status-zh-lte-held');
  });
});
