// The web console in headless Chromium, served by the real tarvex, driving the
// simulated modem: an AT command, a shell command, an SMS the modem records,
// sealing turned on with replies still readable, the inbox (a joined long
// message, an incomplete one, a deletion), texts with commas and a long one
// sent whole as linked parts, one too long refused, and the page in Chinese
// and English. Every step leaves a screenshot, so a
// failure shows what the page looked like.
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
  const phone = { viewport: { width: 390, height: 844 } };
  const page = await browser.newPage({ ...phone, locale: 'en-US' });
  // Reading by sight is checked on its own (usage.browser.test.js); here the
  // unread count must stay as listed.
  await page.addInitScript(() => { window.TarvexTestTiming = { readMs: 3600000 }; });
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const framesIn = [];
  page.on('websocket', (ws) => ws.on('framereceived', (f) => framesIn.push(String(f.payload))));
  const shot = screenshots(page, SHOTS, run);

  const lastEntry = () => page.locator('#log li').last();
  async function expectReply(state, pattern) {
    await waitFor(async () => (await lastEntry().getAttribute('data-state')) !== 'pending', 'a reply');
    const text = await lastEntry().locator('.body > pre').innerText();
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
    await page.click('.tabs button[data-mode="at"]'); // the page opens on its status view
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

  await t.test('texts with commas and quotes reach the modem whole', async () => {
    await page.click('.tabs button[data-mode="sms"]');
    await page.fill('#sms-smsc', '+8613800100500');
    await page.fill('#sms-to', '+8613912345678');
    await page.fill('#sms-text', 'Hello 你好');
    assert.match(await page.innerText('#sms-count'), /^8 characters · 1 of 10 messages$/);
    // The router drops the quotes around a quoted text and the commas before
    // a text: the page must keep both.
    const texts = ['Hello 你好', 'Hi, see you at 5, ok?', '"Yes, at 5"', ',,ok,'];
    for (const text of texts) {
      await page.fill('#sms-text', text);
      await page.click('#form-sms button[type="submit"]');
      await expectReply('ok', /^OK$/);
    }
    const pdus = fs.readFileSync(record, 'utf8').trim().split('\n');
    assert.strictEqual(pdus.length, texts.length);
    const decoded = execFileSync('/usr/bin/python3', [ORACLE, ...pdus], { encoding: 'utf8' })
      .trim().split('\n').map((l) => JSON.parse(l));
    assert.deepStrictEqual(decoded.map((d) => d.text), texts);
    assert.match(decoded[0].number, /8613912345678$/);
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

  const sim = (...words) => execFileSync(env('MODEM_SIM'), ['--send', run.control, ...words], { encoding: 'utf8' }).trim();
  const decode = (pdus) => execFileSync('/usr/bin/python3', [ORACLE, ...pdus], { encoding: 'utf8' })
    .trim().split('\n').map((l) => JSON.parse(l));
  const LONG = '这是一条很长的短信，用来检查收件箱能否把分段合并成一条完整的消息。'.repeat(5); // three parts
  const overflowing = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);

  await t.test('the inbox lists the joined long message and an incomplete one', async () => {
    sim('clear');
    sim('add-text', '+8613912345678', 'Meeting moved to 3 pm');
    assert.match(sim('add-text', '+8613800000001', LONG), /^ok \d+ \d+ \d+$/);
    const cut = sim('add-text', '10086', `余额提醒：${'您的账户余额不足，请及时充值。'.repeat(6)}`).split(' ').slice(1);
    assert.strictEqual(cut.length, 2);
    sim('delete', cut[0]); // only part 2 of 2 is left
    await page.click('.tabs button[data-mode="inbox"]');
    await page.waitForSelector('#inbox-list li');
    const items = page.locator('#inbox-list li');
    assert.strictEqual(await items.count(), 3);
    const texts = await items.locator('.text').allInnerTexts();
    assert.ok(texts.includes(LONG), `no joined long message in ${JSON.stringify(texts)}`);
    assert.ok(texts.includes('Meeting moved to 3 pm'));
    const partial = items.filter({ hasText: '10086' });
    assert.strictEqual(await partial.locator('.tag.parts').innerText(), '1/2 parts');
    assert.match(await partial.locator('.text').innerText(), /^\[…\]/);
    assert.strictEqual(await page.innerText('#inbox-unread'), '3');
    assert.ok((await overflowing()) <= 0, 'the inbox is wider than a phone screen');
    await shot('inbox-en');
  });

  await t.test('deleting a message after confirming empties its storage places', async () => {
    const before = Number(sim('count').split(' ')[1]);
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.accept();
    });
    await page.locator('#inbox-list li').filter({ hasText: LONG.slice(0, 10) }).locator('button.danger').click();
    await waitFor(async () => (await page.locator('#inbox-list li').count()) === 2, 'the list to shrink');
    // The service centre's stamp, on this browser's clock, said as people say it.
    assert.match(asked, /^Delete this message from \+8613800000001, sent today \d\d:\d\d\?$/);
    assert.strictEqual(Number(sim('count').split(' ')[1]), before - 3, 'all three parts must go');
    // Declining the confirmation deletes nothing.
    page.once('dialog', (d) => d.dismiss());
    await page.check('#inbox-all');
    await page.click('#inbox-delete');
    // One command's round trip on the same connection: a deletion sent by
    // mistake would have been carried out before its answer comes.
    await page.evaluate(() => TarvexConsole.request('AT'));
    assert.strictEqual(Number(sim('count').split(' ')[1]), before - 3);
    assert.strictEqual(await page.locator('#inbox-list li').count(), 2);
    await shot('inbox-deleted');
  });

  await t.test('a 300-character Chinese text goes out whole in five linked parts', async () => {
    const text = '今天下午三点在三楼会议室开会，请大家准时参加，并带上上周的报告。'.repeat(10);
    assert.strictEqual([...text].length, 320);
    const sent = text.slice(0, 300);
    await page.click('.tabs button[data-mode="sms"]');
    await page.fill('#sms-to', '+8613912345678');
    await page.fill('#sms-text', sent);
    assert.match(await page.innerText('#sms-count'), /^300 characters · 5 of 10 messages$/);
    const before = fs.readFileSync(record, 'utf8').trim().split('\n').length;
    await page.click('#form-sms button[type="submit"]');
    // The router's part lines in English, its own words one click away.
    await expectReply('ok', /^(Part \d\/5: OK\n){5}OK$/);
    assert.match(await lastEntry().locator('details pre').textContent(), /^(分段 \d\/5: OK\n){5}OK$/);
    const pdus = fs.readFileSync(record, 'utf8').trim().split('\n').slice(before);
    assert.strictEqual(pdus.length, 5);
    const parts = decode(pdus);
    assert.deepStrictEqual(parts.map((p) => p.udh.part), [1, 2, 3, 4, 5]);
    assert.ok(parts.every((p) => p.udh.total === 5 && p.udh.ref === parts[0].udh.ref));
    assert.strictEqual(parts.map((p) => p.text).join(''), sent);
    await shot('sms-long-en');
  });

  await t.test('a text past ten messages is refused with the reason, and nothing is sent', async () => {
    const text = 'x'.repeat(671);
    await page.fill('#sms-text', text);
    assert.match(await page.innerText('#sms-count'),
      /^671 characters · 11 of 10 messages · cannot send: too long for 10 messages, shorten it$/);
    const before = fs.readFileSync(record, 'utf8');
    const entries = await page.locator('#log li').count();
    await page.click('#form-sms button[type="submit"]');
    await expectReply('error', /^cannot send: too long for 10 messages, shorten it$/);
    assert.strictEqual(await page.locator('#log li').count(), entries + 1);
    // One command's round trip on the same connection: a text sent by
    // mistake would have reached the modem before its answer comes.
    await page.evaluate(() => TarvexConsole.request('AT'));
    assert.strictEqual(fs.readFileSync(record, 'utf8'), before);
    // One character fewer fits.
    await page.fill('#sms-text', text.slice(1));
    assert.match(await page.innerText('#sms-count'), /^670 characters · 10 of 10 messages$/);
    await page.fill('#sms-text', text);
    await shot('sms-too-long-en');
  });

  await t.test('the page in Chinese, chosen in Settings and remembered', async () => {
    await page.click('#settings-toggle');
    await page.selectOption('#lang', 'zh');
    // The tab's title leads with the count of new messages.
    const newCount = await page.innerText('#inbox-unread');
    assert.strictEqual(await page.title(), `(${newCount}) 模块控制台`);
    assert.strictEqual(await page.innerText('#settings-apply'), '应用');
    assert.strictEqual(await page.innerText('#auth-settings label span'), '访问令牌');
    assert.strictEqual(await page.innerText('#auth-stored'), '本浏览器中没有保存令牌。');
    await shot('settings-zh');
    await page.click('#settings-apply');
    assert.match(await page.innerText('#sms-count'),
      /^671 个字符 · 11 \/ 10 条短信 · 无法发送：内容过长，超过 10 条短信，请缩短$/);
    await shot('sms-zh');
    await page.click('.tabs button[data-mode="inbox"]');
    await page.waitForSelector('#inbox-list li');
    assert.strictEqual(await page.innerText('.tabs button[data-mode="inbox"] [data-i18n]'), '收件箱');
    assert.strictEqual(await page.locator('#inbox-list .tag.parts').innerText(), '1/2 段');
    assert.ok((await overflowing()) <= 0, 'the Chinese inbox is wider than a phone screen');
    await shot('inbox-zh');
    // The router's own replies are shown as they come, in any language.
    await page.click('.tabs button[data-mode="at"]');
    await page.click('#quick button[data-cmd="AT"]');
    await expectReply('ok', /OK/);
    assert.strictEqual(await page.innerText('#quick button[data-cmd="AT+CSQ"]'), '信号');
    await shot('at-zh');
    await page.reload();
    assert.match(await page.title(), /^(\(\d+\) )?模块控制台$/, 'the choice must be remembered');
  });

  await t.test('a browser that prefers Chinese opens the page in Chinese', async () => {
    const zh = await browser.newPage({ ...phone, locale: 'zh-CN' });
    const en = await browser.newPage({ ...phone, locale: 'en-GB' });
    try {
      for (const [p, title] of [[zh, '模块控制台'], [en, 'Modem console']]) {
        await p.goto(`http://127.0.0.1:${httpPort}/`);
        assert.strictEqual(await p.title(), title);
      }
      assert.strictEqual(await zh.innerText('#form-sms button[type="submit"]'), '发送短信');
      // Nothing of the page is left in the other language.
      const untranslated = await zh.evaluate(() => [...document.querySelectorAll('[data-i18n]')]
        .filter((e) => !e.textContent.trim()).map((e) => e.dataset.i18n));
      assert.deepStrictEqual(untranslated, []);
      // A text missing from one language falls back to English or to its key,
      // which the check above cannot see: every key the page names, and every
      // key of either table, must be in both.
      const oneSided = await zh.evaluate(() => {
        const { zh: inZh, en: inEn } = TarvexI18n.TEXTS;
        const named = [...document.querySelectorAll('[data-i18n]')].map((e) => e.dataset.i18n)
          .concat([...document.querySelectorAll('[data-i18n-placeholder]')].map((e) => e.dataset.i18nPlaceholder))
          .concat([...document.querySelectorAll('[data-i18n-label]')].map((e) => e.dataset.i18nLabel));
        const keys = new Set([...named, ...Object.keys(inZh), ...Object.keys(inEn)]);
        return [...keys].filter((k) => !(k in inZh) || !(k in inEn));
      });
      assert.deepStrictEqual(oneSided, []);
    } finally {
      await zh.close();
      await en.close();
    }
  });
});
