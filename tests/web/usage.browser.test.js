// The console as people use it, in headless Chromium against the real tarvex
// and the simulated modem: new messages noticed without a click, also when
// another reader listed them first, a cut output said, replies copied,
// commands without a reply, the server stopped and resumed under the page, a
// wrong address told from a wrong token, keyboard only, a phone (fingertip
// targets, one line of tabs, a steady header, its keyboard open over a long
// output), both languages and both themes checked with axe-core. The page's
// waits are shortened through its test hook (window.TarvexTestTiming) so
// that the whole run takes seconds.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { STEP_TIMEOUT_MS, env, waitFor, startConsole, launchBrowser, screenshots } = require('./harness');

const SHOTS = process.env.SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'shots-'));
const AXE = require.resolve('axe-core/axe.min.js');
const TIMING = {
  pollMs: 600,
  readMs: 300,
  watchMs: 100,
  idleProbeMs: 1500,
  busyProbeMs: 1000,
  answerMs: 3000,
  stallMs: 6000,
  atMs: 1500, // the deadline of the inbox's own listings too, which a shell command may wait behind
  connectMs: 1500,
  probeMs: 1000,
  retryMinMs: 1500,
  retryMaxMs: 2500,
  replyMarginMs: 300,
  smsBaseMs: 300,
  smsPartMs: 300,
};

test('the console as people use it', async (t) => {
  // The page waits for a shell command as long as SERVER_INFO says.
  const run = await startConsole(t, { SHELL: { TIMEOUT: 1 } });
  const { httpPort, wsPort } = run;
  const browser = await launchBrowser(run);
  const phone = { viewport: { width: 390, height: 844 } };
  const context = await browser.newContext({ ...phone, locale: 'en-US', permissions: ['clipboard-read', 'clipboard-write'] });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  await page.addInitScript(([timing, url]) => {
    window.TarvexTestTiming = timing;
    if (!sessionStorage.getItem('test.started')) {
      sessionStorage.setItem('test.started', '1');
      localStorage.setItem('server.url', url);
    }
  }, [TIMING, `ws://127.0.0.1:${wsPort}`]);
  const missing = [];
  page.on('response', (r) => {
    if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`);
  });
  const shot = screenshots(page, SHOTS, run);
  const sim = (...words) => execFileSync(env('MODEM_SIM'), ['--send', run.control, ...words], { encoding: 'utf8' }).trim();
  const badge = () => page.getAttribute('#conn', 'data-state');
  const connected = () => waitFor(async () => (await badge()) === 'open', 'the connection');
  const lastEntry = () => page.locator('#log li').last();
  const settled = () => waitFor(async () => !['pending', 'noreply'].includes(await lastEntry().getAttribute('data-state')), 'a reply');
  const unreadShown = () => page.evaluate(() => {
    const b = document.getElementById('inbox-unread');
    return getComputedStyle(b).display === 'none' ? null : b.textContent;
  });

  sim('clear');
  await page.goto(`http://127.0.0.1:${httpPort}/`);
  await connected();

  await t.test('new messages reach the badge and the open list without a click, and are read once shown', async () => {
    await waitFor(async () => (await unreadShown()) === null, 'the badge to hide at zero');
    assert.strictEqual(await page.getAttribute('.tabs [data-mode="inbox"]', 'aria-label'), null);
    sim('add-text', '+8613912345678', 'First new message');
    await waitFor(async () => (await unreadShown()) === '1', 'the badge to count the new message');
    assert.strictEqual(await page.getAttribute('.tabs [data-mode="inbox"]', 'aria-label'), 'Inbox, 1 new');
    assert.strictEqual(await page.title(), '(1) Modem console');
    await shot('badge-new');
    // Keyboard only: the tab list is one stop, the arrow keys move in it
    // (the page opens on Status; then AT, Shell, Send SMS, Inbox).
    await page.focus('.tabs [aria-selected="true"]');
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowRight');
    assert.strictEqual(await page.evaluate(() => document.activeElement.dataset.mode), 'inbox');
    assert.ok(await page.isVisible('#pane-inbox'));
    await page.keyboard.press('ArrowRight'); // wraps around to the first
    assert.strictEqual(await page.evaluate(() => document.activeElement.dataset.mode), 'status');
    await page.keyboard.press('End');
    assert.strictEqual(await page.evaluate(() => document.activeElement.dataset.mode), 'inbox');
    await waitFor(async () => (await unreadShown()) === null, 'the message to be read once its text was shown');
    assert.strictEqual(await page.innerText('#inbox-status'), '1 messages, 0 new');
    assert.strictEqual(await page.title(), 'Modem console');
    assert.ok(!(await page.isVisible('#log-area')), 'no command log under the inbox');
    // The time as people say it, on this browser's clock.
    assert.match(await page.innerText('#inbox-list .msg-meta'), /^today \d\d:\d\d$/);
    // With the Inbox open a new message shows up by itself.
    sim('add-text', '+8613800000009', 'Second new message');
    await page.waitForSelector('#inbox-list li:has-text("Second new message")');
    // Every control says which message it belongs to.
    for (const [role, name] of [['checkbox', /^Select the message from \+8613800000009 \(/],
      ['button', /^Reply to \+8613800000009$/], ['button', /^Delete the message from \+8613800000009 \(/]]) {
      assert.strictEqual(await page.getByRole(role, { name }).count(), 1, `${role} ${name}`);
    }
    await shot('inbox-new');
  });

  await t.test('deleting by keyboard asks by sender and time and keeps the focus in the list', async () => {
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.accept();
    });
    await page.getByRole('button', { name: /^Delete the message from \+8613800000009/ }).focus();
    await page.keyboard.press('Enter');
    await waitFor(async () => (await page.locator('#inbox-list li').count()) === 1, 'the list to shrink');
    assert.match(asked, /^Delete this message from \+8613800000009, sent today \d\d:\d\d\?$/);
    assert.strictEqual(await page.evaluate(() => document.activeElement.dataset.role), 'delete');
    assert.ok(await page.evaluate(() => Boolean(document.activeElement.closest('#inbox-list'))));
  });

  await t.test('a message another reader listed first is still new to this browser', async () => {
    const setVisibility = (v) => page.evaluate((state) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      document.dispatchEvent(new Event('visibilitychange'));
    }, v);
    await page.click('.tabs [data-mode="at"]');
    await setVisibility('hidden'); // the page lists nothing while in the background
    try {
      const index = sim('add-text', '+8613700000007', 'Listed by the forwarder first').split(' ')[1];
      // The forwarder's way: the whole storage in PDU mode, which marks it read.
      const reader = path.join(env('STANDINS_DIR'), 'tom_modem');
      execFileSync(reader, [run.modemPort, '-c', 'AT+CMGF=0']);
      assert.match(execFileSync(reader, [run.modemPort, '-c', 'AT+CMGL=4'], { encoding: 'utf8' }), /\+CMGL: /);
      assert.ok(sim('list').split(' ').some((e) => e.startsWith(`${index}:1:`)), 'the other reader left it read');
    } finally {
      await setVisibility('visible');
    }
    await waitFor(async () => (await unreadShown()) === '1', 'the badge to count it');
    assert.strictEqual(await page.title(), '(1) Modem console');
    await page.click('.tabs [data-mode="inbox"]');
    await waitFor(async () => (await unreadShown()) === null, 'the message shown, and so read');
  });

  const shell = async (command) => {
    await page.click('.tabs [data-mode="shell"]');
    await page.fill('#input-shell', command);
    await page.press('#input-shell', 'Enter');
  };

  await t.test('output cut by the router says so, and a reply can be copied', async () => {
    await shell("head -c 70000 /dev/zero | tr '\\0' a");
    await settled();
    assert.strictEqual(await lastEntry().getAttribute('data-state'), 'ok');
    assert.match(await lastEntry().locator('.warn').innerText(), /cut by the router/);
    await lastEntry().getByRole('button', { name: /^Copy the reply to head -c 70000/ }).click();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.strictEqual(copied, `${'a'.repeat(16 * 4095)}\nOutput too long, cut\nOK`);
    // A whole output carries no such note.
    await shell('echo whole');
    await settled();
    assert.strictEqual(await lastEntry().locator('.warn').count(), 0);
    await shot('cut');
  });

  await t.test('a command past its deadline says "no reply", and a late reply still lands', async () => {
    // The server holds the command past the shell deadline it announced,
    // then resumes before the connection would count as stalled.
    process.kill(run.serverPid, 'SIGSTOP');
    try {
      await shell('echo late');
      await waitFor(async () => (await lastEntry().getAttribute('data-state')) === 'noreply', 'the no-reply state');
      // At least the announced 1 s; more when one of the page's own requests
      // was still due ahead of it, since the router runs one at a time.
      assert.match(await lastEntry().innerText(), /NO REPLY[\s\S]*No reply within [1-9]\d* s/);
    } finally {
      process.kill(run.serverPid, 'SIGCONT');
    }
    await settled();
    assert.strictEqual(await lastEntry().getAttribute('data-state'), 'ok');
    assert.match(await lastEntry().locator('.body > pre').innerText(), /^late\nOK$/);
  });

  await t.test('history keeps a half-typed command and the other tab\'s commands', async () => {
    await page.click('.tabs [data-mode="at"]');
    for (const c of ['AT', 'ATI']) {
      await page.fill('#input-at', c);
      await page.press('#input-at', 'Enter');
      await settled();
    }
    const other = await context.newPage();
    await other.goto(`http://127.0.0.1:${httpPort}/`);
    await other.waitForFunction(() => document.getElementById('conn').dataset.state === 'open');
    await other.click('.tabs [data-mode="at"]');
    await other.fill('#input-at', 'AT+CSQ');
    await other.press('#input-at', 'Enter');
    await other.waitForSelector('#log li[data-state="ok"]');
    await page.fill('#input-at', 'AT+CG');
    await page.press('#input-at', 'ArrowUp');
    assert.strictEqual(await page.inputValue('#input-at'), 'ATI');
    await page.press('#input-at', 'ArrowDown');
    assert.strictEqual(await page.inputValue('#input-at'), 'AT+CG');
    await page.fill('#input-at', 'AT+CGSN');
    await page.press('#input-at', 'Enter');
    await settled();
    await other.close();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('history.at')));
    assert.deepStrictEqual(stored.slice(-4), ['AT', 'ATI', 'AT+CSQ', 'AT+CGSN']);
  });

  await t.test('the SMS form: centre from the SIM, numbers checked, the text cleared once sent', async () => {
    await page.click('.tabs [data-mode="sms"]');
    assert.strictEqual(await page.inputValue('#sms-smsc'), '+8613800100500', 'the centre must come from AT+CSCA?');
    await page.fill('#sms-to', '1-2');
    await page.fill('#sms-text', 'hello');
    await page.click('#form-sms button[type="submit"]');
    await settled();
    assert.match(await lastEntry().innerText(), /leading \+ and digits only/);
    await page.fill('#sms-to', '+8613912345678');
    await page.click('#form-sms button[type="submit"]');
    await settled();
    assert.strictEqual(await lastEntry().getAttribute('data-state'), 'ok', await lastEntry().innerText());
    assert.strictEqual(await page.inputValue('#sms-text'), '');
  });

  await t.test('a stopped server: stalled, counting down, retry now; typed commands kept; an SMS may have gone', async () => {
    process.kill(run.serverPid, 'SIGSTOP');
    let resumed = false;
    run.onCleanup(() => {
      if (!resumed) process.kill(run.serverPid, 'SIGCONT');
    });
    await page.fill('#sms-text', 'sent while stopped');
    await page.click('#form-sms button[type="submit"]');
    const header = await page.evaluate(() => document.querySelector('header').getBoundingClientRect().height);
    await waitFor(async () => /no answer/.test(await page.innerText('#conn-live')), 'the no-answer state');
    assert.match(await page.innerText('#conn'), /^no answer, reconnecting (in \d s|\(\d+ s\))$/);
    assert.ok(await page.isVisible('#conn-retry'));
    assert.strictEqual(await page.evaluate(() => document.querySelector('header').getBoundingClientRect().height), header,
      'the header moved when the retry button came');
    assert.strictEqual(await lastEntry().getAttribute('data-state'), 'lost');
    assert.match(await lastEntry().innerText(), /the SMS may have been sent\. Check with the recipient/);
    assert.strictEqual(await page.inputValue('#sms-text'), 'sent while stopped');
    await shot('stalled');
    // The countdown counts: two different numbers of seconds in a row.
    const seen = new Set();
    await waitFor(async () => {
      const m = /(\d+) s/.exec(await page.innerText('#conn'));
      if (m) seen.add(m[1]);
      return seen.size >= 2;
    }, 'the countdown to count');
    // A command typed while offline stays in its line.
    await page.click('.tabs [data-mode="at"]');
    await page.fill('#input-at', 'AT+COPS?');
    await page.press('#input-at', 'Enter');
    assert.strictEqual(await page.inputValue('#input-at'), 'AT+COPS?');
    assert.match(await lastEntry().innerText(), /Not connected/);
    // Retry now, still stopped: an attempt at once, said as such; it opens
    // as soon as the server runs again.
    assert.ok(await page.isVisible('#conn-retry'));
    await page.click('#conn-retry');
    assert.match(await page.innerText('#conn'), /^no answer, reconnecting \(\d+ s\)$/);
    process.kill(run.serverPid, 'SIGCONT');
    resumed = true;
    await connected();
    assert.ok(!(await page.isVisible('#conn-retry')));
    await page.press('#input-at', 'Enter');
    await settled();
    assert.match(await lastEntry().locator('.body > pre').innerText(), /\+COPS:/);
    assert.strictEqual(await page.inputValue('#input-at'), '');
  });

  await t.test('a wrong address is said to be the address, not the token', async () => {
    const setAddress = async (url) => {
      await page.click('#settings-toggle');
      await page.fill('#server-url', url);
      await page.click('#settings-apply');
    };
    // Without ws:// the address is refused in Settings, which stay open.
    await setAddress(`127.0.0.1:${wsPort}`);
    assert.ok(await page.isVisible('#server-url-error'));
    assert.strictEqual(await page.getAttribute('#server-url', 'aria-invalid'), 'true');
    await page.fill('#server-url', '');
    await page.click('#settings-apply');
    // Empty means the default, and focus returns to where the user was.
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('server.url')), null);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'settings-toggle');
    await page.click('#settings-toggle');
    assert.strictEqual(await page.inputValue('#server-url'), 'ws://127.0.0.1:8765');
    await page.click('#settings-toggle');
    // A port where nothing listens, and the page's own web server's port.
    for (const port of [await closedPort(), httpPort]) {
      await setAddress(`ws://127.0.0.1:${port}`);
      await waitFor(async () => page.isVisible('#addr-state'), `the address notice for port ${port}`);
      assert.match(await page.innerText('#addr-message'), new RegExp(`ws://127\\.0\\.0\\.1:${port} does not`));
      assert.ok(!(await page.isVisible('#auth-state')), 'a token must not be blamed');
      assert.notStrictEqual(await badge(), 'refused');
    }
    await shot('wrong-address');
    await setAddress(`ws://127.0.0.1:${wsPort}`);
    await connected();
    assert.ok(!(await page.isVisible('#addr-state')));
  });

  await t.test('many cookies for the router: the page arrives whole, and the notice names the handshake limit', async () => {
    // Cookies for the router's address go to both of its ports: 3.6 KiB of
    // them make every request head, the WebSocket handshake included,
    // longer than the 2047 bytes tarvex reads of it. A browser of its own,
    // so that the page above keeps its state.
    const other = await browser.newContext({ locale: 'en-US' });
    try {
      const cookies = [];
      for (let i = 0; i < 4; i++) cookies.push({ name: `sysauth_${i}`, value: 'c'.repeat(900), domain: '127.0.0.1', path: '/' });
      await other.addCookies(cookies);
      await other.addInitScript(([timing, url]) => {
        window.TarvexTestTiming = timing;
        localStorage.setItem('server.url', url);
      }, [TIMING, `ws://127.0.0.1:${wsPort}`]);
      const p = await other.newPage();
      p.setDefaultTimeout(STEP_TIMEOUT_MS);
      // The page's own files; its probes of the servers are the page's business.
      const files = ['document', 'script', 'stylesheet', 'image'];
      const failed = [];
      p.on('response', (r) => {
        if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
      });
      p.on('requestfailed', (r) => {
        if (files.includes(r.resourceType())) failed.push(`${r.failure().errorText} ${r.url()}`);
      });
      await p.goto(`http://127.0.0.1:${httpPort}/`);
      await waitFor(async () => p.isVisible('#addr-state'), 'the address notice');
      assert.match(await p.innerText('#addr-message'), /2047 bytes/);
      assert.ok(!(await p.isVisible('#auth-state')), 'a token must not be blamed');
      // Every file of the page came whole (the notice itself needs the scripts).
      assert.deepStrictEqual(failed, []);
      await p.screenshot({ path: path.join(SHOTS, 'long-handshake.png'), fullPage: true });
    } finally {
      await other.close();
    }
  });

  async function axeCheck(label) {
    if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ path: AXE });
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'best-practice'] });
      return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    });
    assert.deepStrictEqual(found, [], `${label}: axe-core violations`);
  }

  await t.test('axe-core finds nothing serious in either language or theme, in any view', async () => {
    for (const lang of ['en', 'zh']) {
      await page.evaluate((l) => TarvexI18n.setLang(l), lang);
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const mode of ['status', 'at', 'inbox', 'sms']) {
          await page.click(`.tabs [data-mode="${mode}"]`);
          await axeCheck(`${lang} ${scheme} ${mode}`);
        }
        await page.click('#settings-toggle');
        await axeCheck(`${lang} ${scheme} settings`);
        await page.click('#settings-toggle');
        await shot(`phone-${lang}-${scheme}`);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepStrictEqual(missing, [], 'requests that failed (the favicon among them)');
  });

  await t.test('the Chinese page: no English labels, no AM/PM, the router\'s texts as they came', async () => {
    await page.evaluate(() => TarvexI18n.setLang('zh'));
    const kinds = await page.locator('#log .kind').allInnerTexts();
    assert.ok(kinds.length > 0);
    assert.deepStrictEqual(kinds.filter((k) => !['AT', '终端', '短信'].includes(k)), []);
    const times = await page.locator('#log time').allInnerTexts();
    assert.deepStrictEqual(times.filter((x) => !/^\d\d:\d\d:\d\d$/.test(x)), []);
    assert.match(await page.locator('#inbox-list .msg-meta').first().innerText(), /^今天 \d\d:\d\d$/);
    // The page's own words in entries made before the switch follow it too.
    const answers = await page.locator('#log .body > pre').allInnerTexts();
    assert.ok(answers.includes('未连接到路由器。'), JSON.stringify(answers));
    assert.deepStrictEqual(answers.filter((x) => /Not connected|must be numbers/.test(x)), []);
    const sent = await page.locator('#log .cmd').allInnerTexts();
    assert.ok(sent.includes('发往 +8613912345678：hello'), JSON.stringify(sent));
    const states = await page.locator('#log .status').allInnerTexts();
    assert.ok(states.includes('结果未知'));
    const cut = page.locator('#log li').filter({ hasText: 'head -c 70000' });
    assert.match(await cut.locator('.body > pre').innerText(), /输出过长，已截断\nOK$/);
    assert.strictEqual(await cut.locator('details').count(), 0);
    assert.match(await cut.locator('.warn').innerText(), /已被路由器截断/);
  });

  await t.test('a phone: fingertip targets, one line of tabs with a sixth view, every view in a landmark', async () => {
    const small = [];
    for (const [lang, mode] of ['en', 'zh'].flatMap((l) => ['status', 'at', 'shell', 'sms', 'inbox'].map((m) => [l, m]))) {
      await page.evaluate((l) => TarvexI18n.setLang(l), lang);
      await page.click(`.tabs [data-mode="${mode}"]`);
      small.push(...await page.evaluate((view) => {
        const out = [];
        for (const el of document.querySelectorAll('button, input, select, textarea, [role="tab"]')) {
          const box = el.getBoundingClientRect();
          if (!box.width || getComputedStyle(el).visibility === 'hidden') continue;
          // A checkbox is hit anywhere on its label.
          const target = el.type === 'checkbox' && el.closest('label') ? el.closest('label').getBoundingClientRect() : box;
          if (target.width < 44 || target.height < 44) {
            out.push(`${view}: ${el.id || el.dataset.mode || el.dataset.role || el.textContent.trim()} ${Math.round(target.width)}x${Math.round(target.height)}`);
          }
        }
        // Nor may one target lie over another (a label's words under a button).
        const name = (el) => el.id || el.dataset.role || el.textContent.trim();
        // What an element covers: its box, and its words where they run out of it.
        const inked = (el) => {
          const r = el.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(el);
          const c = range.getBoundingClientRect();
          if (!c.width) return r;
          return { left: Math.min(r.left, c.left), right: Math.max(r.right, c.right), top: Math.min(r.top, c.top), bottom: Math.max(r.bottom, c.bottom) };
        };
        const boxes = [...document.querySelectorAll('button, label, input, select, textarea')]
          .filter((el) => el.getBoundingClientRect().width && getComputedStyle(el).visibility !== 'hidden');
        for (let i = 0; i < boxes.length; i++) {
          for (let j = i + 1; j < boxes.length; j++) {
            const [a, b] = [boxes[i], boxes[j]];
            if (a.contains(b) || b.contains(a) || (a.htmlFor && a.htmlFor === b.id) || (b.htmlFor && b.htmlFor === a.id)) continue;
            const [p, q] = [a, b].map(inked);
            const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
            const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
            if (w > 1 && h > 1) out.push(`${view}: ${name(a)} over ${name(b)}`);
          }
        }
        return out;
      }, `${lang} ${mode}`));
    }
    assert.deepStrictEqual(small, [], 'targets smaller than 44 x 44 px, or over each other');
    for (const lang of ['en', 'zh']) {
      await page.evaluate((l) => TarvexI18n.setLang(l), lang);
      const line = await page.evaluate((name) => {
        const list = document.querySelector('.tab-list');
        const extra = list.querySelector('[role="tab"]').cloneNode(false);
        extra.textContent = name;
        extra.dataset.mode = 'forwarding';
        list.append(extra);
        const tabs = [...list.querySelectorAll('[role="tab"]')];
        const tops = new Set(tabs.map((x) => Math.round(x.getBoundingClientRect().top)));
        const wrapped = tabs.filter((x) => x.scrollHeight > x.clientHeight + 1 || x.getBoundingClientRect().height > 50).length;
        const wide = document.documentElement.scrollWidth - window.innerWidth;
        extra.remove();
        return { rows: tops.size, wrapped, wide };
      }, lang === 'en' ? 'Forwarding' : '转发');
      assert.deepStrictEqual(line, { rows: 1, wrapped: 0, wide: 0 }, `${lang}: six tabs on a phone`);
      // The header: one line for the title and Settings, one for the state.
      const header = await page.evaluate(() => {
        const rows = new Set([...document.querySelectorAll('header > *:not(.sr-only)')].map((x) => {
          const r = x.getBoundingClientRect();
          return Math.round((r.top + r.bottom) / 2);
        }));
        const h1 = document.querySelector('h1');
        return { rows: rows.size, clipped: h1.scrollWidth > h1.clientWidth };
      });
      assert.deepStrictEqual(header, { rows: 2, clipped: false }, `${lang}: the header on a phone`);
    }
    const outside = await page.evaluate(() => [...document.querySelectorAll('.pane, #log-area')]
      .filter((x) => !x.closest('main')).map((x) => x.id));
    assert.deepStrictEqual(outside, [], 'views outside the main landmark');
    await page.evaluate(() => TarvexI18n.setLang('en'));
  });

  await t.test('on a phone with its keyboard open, a new reply is scrolled into view', async () => {
    await page.click('.tabs [data-mode="at"]');
    for (const lang of ['zh', 'en']) {
      await page.evaluate((l) => TarvexI18n.setLang(l), lang);
      await page.setViewportSize({ width: 390, height: 380 }); // the keyboard takes the rest
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.fill('#input-at', 'ATI');
      await page.press('#input-at', 'Enter');
      await settled();
      const box = await page.evaluate(() => {
        const r = document.querySelector('#log li:last-child pre').getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, height: innerHeight };
      });
      assert.ok(box.top >= 0 && box.top < box.height, `the reply is off screen: ${JSON.stringify(box)}`);
      await page.screenshot({ path: path.join(SHOTS, `keyboard-open-${lang}.png`) });
      await page.setViewportSize(phone.viewport);
    }
    // A long shell output: the command line stays on screen, its reply under it.
    await page.click('.tabs [data-mode="shell"]');
    await page.setViewportSize({ width: 390, height: 380 });
    await page.fill('#input-shell', 'seq 1 400');
    await page.press('#input-shell', 'Enter');
    await settled();
    const boxes = await page.evaluate(() => {
      const input = document.getElementById('input-shell').getBoundingClientRect();
      const reply = document.querySelector('#log li:last-child pre').getBoundingClientRect();
      return { inputTop: input.top, inputBottom: input.bottom, replyTop: reply.top, height: innerHeight };
    });
    assert.ok(boxes.inputTop >= 0 && boxes.inputBottom <= boxes.height, `the command line is off screen: ${JSON.stringify(boxes)}`);
    assert.ok(boxes.replyTop < boxes.height, `the reply is off screen: ${JSON.stringify(boxes)}`);
    await page.screenshot({ path: path.join(SHOTS, 'keyboard-open-long-output.png') });
    await page.setViewportSize(phone.viewport);
  });
});

// A port on loopback where nothing listens (taken, then given back).
function closedPort() {
  const net = require('node:net');
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}
