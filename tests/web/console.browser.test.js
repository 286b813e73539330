// The web console in headless Chromium, served by the real tarvex, driving the
// simulated modem: an AT command, a shell command, an SMS the modem records,
// and sealing turned on with replies still readable. Every step leaves a
// screenshot, so a failure shows what the page looked like.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { targetCommand } = require('../support/target.js');

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run this test through ctest)`);
  return v;
};
const TARVEX = env('TARVEX');
const MODEM_SIM = env('MODEM_SIM');
const STANDINS = env('STANDINS_DIR');
const WEB_DIR = env('WEB_DIR');
const ORACLE = env('PDU_ORACLE');
const SHOTS = process.env.SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'shots-'));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const STEP_TIMEOUT_MS = 20000;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(pred, what, timeoutMs = STEP_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function httpUp(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => {
      sock.end();
      resolve(true);
    });
    sock.on('error', () => resolve(false));
  });
}

test('the console drives the simulated modem from a browser', async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'console-e2e-'));
  const control = path.join(work, 'modem.sock');
  const record = path.join(work, 'submitted.txt');
  const cleanups = [];
  t.after(async () => {
    for (const fn of cleanups.reverse()) {
      try {
        await fn();
      } catch (e) {
        // keep cleaning up
      }
    }
    fs.rmSync(work, { recursive: true, force: true });
  });

  const modemPort = execFileSync(MODEM_SIM, ['--background', '--pid-file', path.join(work, 'modem.pid'),
    '--control', control, '--record', record], { encoding: 'utf8' }).trim();
  cleanups.push(() => execFileSync(MODEM_SIM, ['--send', control, 'quit']));

  const httpPort = await freePort();
  const wsPort = await freePort();
  fs.writeFileSync(path.join(work, 'config.json'), JSON.stringify({
    WEBSOCKET: { HOST: '127.0.0.1', PORT: wsPort },
    HTTP: { PORT: httpPort },
    SERIAL: { PORT: modemPort, MODE: 'tom_modem' },
  }));
  fs.symlinkSync(WEB_DIR, path.join(work, 'web'));
  const serverLog = fs.openSync(path.join(work, 'tarvex.log'), 'w');
  const [serverFile, ...serverArgs] = targetCommand([TARVEX, '-d']);
  const server = spawn(serverFile, serverArgs, {
    cwd: work,
    env: { ...process.env, PATH: `${STANDINS}:${process.env.PATH}` },
    stdio: ['ignore', serverLog, serverLog],
  });
  cleanups.push(() => new Promise((resolve) => {
    if (server.exitCode !== null) return resolve();
    server.once('exit', resolve);
    server.kill('SIGTERM');
  }));
  await waitFor(() => httpUp(httpPort), 'tarvex to serve HTTP');

  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-quic', '--disable-sync'],
  });
  cleanups.push(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } }); // a phone
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const framesIn = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => framesIn.push(String(f.payload))));
  let step = 0;
  const shot = (name) => page.screenshot({ path: path.join(SHOTS, `${String(++step).padStart(2, '0')}-${name}.png`), fullPage: true });
  cleanups.push(() => shot('last'));

  const lastEntry = () => page.locator('#log li').last();
  async function expectReply(state, pattern) {
    await waitFor(async () => (await lastEntry().getAttribute('data-state')) !== 'pending', 'a reply');
    const text = await lastEntry().locator('pre').innerText();
    assert.strictEqual(await lastEntry().getAttribute('data-state'), state, text);
    assert.match(text, pattern);
    return text;
  }

  await page.goto(`http://127.0.0.1:${httpPort}/`);
  assert.strictEqual(await page.title(), 'Modem console');
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page is ${overflow}px wider than a phone screen`);

  await t.test('connects through the settings panel', async () => {
    await page.click('#settings-toggle');
    await page.fill('#server-url', `ws://127.0.0.1:${wsPort}`);
    await page.click('#settings-apply');
    await waitFor(async () => (await page.getAttribute('#conn', 'data-state')) === 'open', 'the connection');
    await shot('connected');
  });

  await t.test('an AT command from a quick button and from the command line', async () => {
    await page.click('#quick button[data-cmd="AT"]');
    await expectReply('ok', /OK\s*$/);
    await page.fill('#input-at', 'AT+CSQ');
    await page.press('#input-at', 'Enter');
    await expectReply('ok', /\+CSQ: \d+,\d+/);
    await page.fill('#input-at', 'AT+NOSUCH');
    await page.press('#input-at', 'Enter');
    await expectReply('error', /ERROR\s*$/);
    // History: the arrow key brings the last command back.
    await page.press('#input-at', 'ArrowUp');
    assert.strictEqual(await page.inputValue('#input-at'), 'AT+NOSUCH');
    await shot('at');
  });

  await t.test('a shell command', async () => {
    await page.click('.tabs button[data-mode="shell"]');
    await page.fill('#input-shell', 'echo "(shell) works"');
    await page.press('#input-shell', 'Enter');
    await expectReply('ok', /^\(shell\) works\nOK$/);
    await shot('shell');
  });

  await t.test('an SMS reaches the modem', async () => {
    await page.click('.tabs button[data-mode="sms"]');
    await page.fill('#sms-smsc', '+8613800100500');
    await page.fill('#sms-to', '+8613912345678');
    await page.fill('#sms-text', 'Hi, there');
    assert.match(await page.innerText('#sms-count'), /comma/);
    await page.click('#form-sms button[type="submit"]');
    assert.strictEqual(await page.locator('#log li').count(), 4, 'a text with a comma must not be sent');
    await page.fill('#sms-text', 'Hello 你好');
    assert.match(await page.innerText('#sms-count'), /^8 characters, 12 of 255 bytes/);
    await page.click('#form-sms button[type="submit"]');
    await expectReply('ok', /^OK$/);
    const pdus = fs.readFileSync(record, 'utf8').trim().split('\n');
    assert.strictEqual(pdus.length, 1);
    const decoded = JSON.parse(execFileSync('/usr/bin/python3', [ORACLE, pdus[0]], { encoding: 'utf8' }).trim().split('\n')[0]);
    assert.strictEqual(decoded.text, 'Hello 你好');
    assert.match(decoded.number, /8613912345678$/);
    await shot('sms');
  });

  await t.test('sealing on: the wire carries sealed replies, the page shows them readable', async () => {
    await page.click('#settings-toggle');
    await page.check('#seal-on');
    await page.fill('#seal-key', 'browser-key');
    await page.click('#settings-apply');
    await page.click('.tabs button[data-mode="at"]');
    framesIn.length = 0;
    await page.click('#quick button[data-cmd="ATI"]');
    await expectReply('ok', /Simulated[\s\S]*OK\s*$/);
    const reply = JSON.parse(framesIn[framesIn.length - 1]);
    assert.match(reply.result, /^ENC:/, 'the reply on the wire must be sealed');
    assert.ok(!(await lastEntry().innerText()).includes('msg_check does not match'));

    // Sealing off again clears the key on the server: replies come back plain.
    await page.click('#settings-toggle');
    await page.uncheck('#seal-on');
    await page.click('#settings-apply');
    await page.click('#quick button[data-cmd="AT"]');
    await expectReply('ok', /OK/);
    await page.click('#quick button[data-cmd="AT"]');
    await expectReply('ok', /OK/);
    assert.doesNotMatch(JSON.parse(framesIn[framesIn.length - 1]).result, /^ENC:/);
    await shot('sealed');
  });
});
