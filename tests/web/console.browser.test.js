// The web console in headless Chromium, served by the real tarvex, driving the
// simulated modem: an AT command, a shell command, an SMS the modem records,
// and sealing turned on with replies still readable. Every step leaves a
// screenshot, so a failure shows what the page looked like.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { STEP_TIMEOUT_MS, env, waitFor, startConsole, launchBrowser, screenshots } = require('./harness');

const ORACLE = env('PDU_ORACLE');
const SHOTS = process.env.SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'shots-'));

test('the console drives the simulated modem from a browser', async (t) => {
  const run = await startConsole(t);
  const { record, httpPort, wsPort } = run;
  const browser = await launchBrowser(run);
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } }); // a phone
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const framesIn = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => framesIn.push(String(f.payload))));
  const shot = screenshots(page, SHOTS, run);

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
