// The Status view in headless Chromium at phone size, served by the real
// tarvex, reading the simulated modem: the standard commands on an LTE
// modem, each maker's own serving-cell command once a second with RSRP,
// SINR, band and PCI, a handover marked on the chart, the kept minute's best,
// worst and average, the operator named from its network code and its
// format left as found, unsupported answers as a dash, polling paused when
// hidden and one command at a time for a slow modem, the modem's silence
// said in words, 24-hour times under an English browser, the contrast of
// every quality word computed in both themes, and screenshots of it all.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { STEP_TIMEOUT_MS, env, waitFor, startConsole, launchBrowser, screenshots } = require('./harness');

const SHOTS = process.env.SCREENSHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'shots-'));
const IDENTITY = ['AT+CPIN?', 'AT+CIMI', 'AT+CCID', 'AT+CGSN', 'AT+CGMI', 'AT+CGMM', 'AT+CGMR'];
const STANDARD = ['AT+CESQ', 'AT+CSQ', 'AT+CEREG?', 'AT+C5GREG?'];
const SLOW_STANDARD = ['AT+CREG?', 'AT+COPS?'];
const SLOW_MAKER = ['AT+CREG?', 'AT+CEREG?', 'AT+C5GREG?', 'AT+COPS?'];
const MAKERS = [
  // profile, its command, the groups of tiles, the first group's band
  ['quectel-nsa', 'AT+QENG="servingcell"', ['nr', 'lte'], 'n78'],
  ['simcom-sa', 'AT+CPSI?', ['nr'], 'n78'],
  ['fibocom-lte', 'AT+GTCCINFO?', ['lte'], 'B3'],
];

test('the status view reads the simulated modem', async (t) => {
  const run = await startConsole(t);
  const sim = (...words) => execFileSync(env('MODEM_SIM'), ['--send', run.control, ...words], { encoding: 'utf8' }).trim();
  assert.strictEqual(sim('radio', 'lte'), 'ok');
  const browser = await launchBrowser(run);
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'en-US' });
  await context.addInitScript((port) => {
    localStorage.setItem('server.url', `ws://127.0.0.1:${port}`);
    // The page's own record of its frames, timed on the page's clock: the
    // test process, busy on a loaded machine, may hear of them late.
    const record = (window.__wire = []);
    const note = (dir, data) => {
      try {
        const m = JSON.parse(String(data));
        record.push({ dir, id: m.msg_id, cmd: m.cmd_to_send, at: Date.now() });
      } catch (e) {
        // not a frame of the console's protocol
      }
    };
    const Native = window.WebSocket;
    const send = Native.prototype.send;
    Native.prototype.send = function sendNoted(data) {
      note('out', data);
      return send.call(this, data);
    };
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (e) => note('in', e.data));
      }
    };
  }, run.wsPort);
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const shot = screenshots(page, SHOTS, run);

  // Every command the page sends and every reply, in order; what is timed
  // is timed on the page's own record (pageWire).
  const wire = [];
  const pageWire = () => page.evaluate(() => window.__wire);
  const pageNow = () => page.evaluate(() => Date.now());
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
  const sentStatus = (from = 0) => wire.slice(from).filter((w) => w.dir === 'out' && !OTHERS.has(w.cmd)).map((w) => w.cmd);
  const text = (sel) => page.innerText(sel);
  const samples = async () => Number(await page.getAttribute('#st-chart', 'data-samples'));
  const groups = () => page.evaluate(() => [...document.querySelectorAll('#st-groups .st-group')].map((g) => g.dataset.radio));
  const tile = (radio, key) => `#st-groups .st-group[data-radio="${radio}"] .tile[data-key="${key}"]`;

  await page.goto(`http://127.0.0.1:${run.httpPort}/`);

  await t.test('an LTE modem of no known maker: the standard commands, its own tiles only', async () => {
    assert.strictEqual(await page.getAttribute('.tabs button[data-mode="status"]', 'aria-selected'), 'true');
    assert.ok(!(await page.isVisible('#log-area')), 'no command log under the status view');
    await waitFor(async () => (await text('#st-oper')) === 'China Mobile', 'the operator');
    assert.strictEqual(await text('#st-plmn'), '46000');
    assert.strictEqual(await text('#st-reg'), 'registered, home');
    assert.strictEqual(await text('#st-tech'), 'LTE');
    await waitFor(async () => /^-\d+ dBm$/.test(await text(`${tile('lte', 'rsrp')} .value`)), 'RSRP');
    assert.deepStrictEqual(await groups(), ['lte']);
    assert.match(await text(`${tile('lte', 'rsrp')} .word`), /^(excellent|good|fair|poor)$/);
    assert.match(await text(`${tile('lte', 'rsrq')} .value`), /^-\d+(\.5)? dB$/);
    assert.match(await text(`${tile('lte', 'rssi')} .value`), /^-\d+ dBm$/);
    assert.strictEqual(await text(`${tile('lte', 'rssi')} .word`), '', 'RSSI says no word beside RSRP');
    // What the standard commands never say is not a row of dashes.
    for (const key of ['sinr', 'band', 'pci', 'earfcn']) assert.strictEqual(await page.locator(tile('lte', key)).count(), 0, key);
    assert.strictEqual(await text('#st-reader'), 'standard commands');
    // The circuit domain over LTE reports the LTE cell: said once.
    assert.strictEqual(await text('#st-creg-state'), 'registered, home');
    assert.strictEqual(await text('#st-creg-cell'), '—');
    assert.strictEqual(await text('#st-cereg-cell'), '0B3C2D1\n11780817');
    await waitFor(async () => (await text('#st-model')) === 'Modem Simulator', 'the identities');
    assert.strictEqual(await text('#st-imsi'), '460001234567890');
    // The identities once, then rounds: the serving cell every second,
    // registration and operator every ten.
    await waitFor(async () => sentStatus().length >= IDENTITY.length + 2 * STANDARD.length + SLOW_STANDARD.length, 'two rounds');
    const sent = sentStatus();
    assert.deepStrictEqual(sent.slice(0, IDENTITY.length + STANDARD.length + SLOW_STANDARD.length + STANDARD.length),
      [...IDENTITY, ...STANDARD, ...SLOW_STANDARD, ...STANDARD]);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than a phone screen`);
  });

  const rates = {};
  for (const [profile, command, radios, band] of MAKERS) {
    await t.test(`${profile}: its own command once a second, RSRP, SINR, band and PCI`, async () => {
      assert.strictEqual(sim('radio', profile), 'ok');
      await page.reload(); // the identities, and so the maker, are read once per connection
      await waitFor(async () => (await text('#st-reader')) === command, `the maker's command for ${profile}`);
      const first = radios[0];
      await waitFor(async () => /^-\d+(\.\d)? dBm$/.test(await text(`${tile(first, 'rsrp')} .value`)), 'RSRP');
      assert.deepStrictEqual(await groups(), radios);
      assert.match(await text(`${tile(first, 'sinr')} .value`), /^-?\d+(\.\d)? dB$/);
      assert.match(await text(`${tile(first, 'sinr')} .word`), /^(excellent|good|fair|poor)$/);
      assert.strictEqual(await text(`${tile(first, 'band')} .value`), band);
      assert.match(await text(`${tile(first, 'pci')} .value`), /^\d+$/);
      assert.match(await text(`${tile(first, first === 'nr' ? 'arfcn' : 'earfcn')} .value`), /^\d+$/);
      // Once a second, never faster, with nothing of the standard serving
      // commands beside the maker's.
      const from = wire.length;
      const since = await pageNow();
      const sends = () => wire.slice(from).filter((w) => w.dir === 'out' && w.cmd === command);
      await waitFor(() => sends().length >= 8, 'eight rounds', 60000);
      const at = (await pageWire()).filter((w) => w.dir === 'out' && w.cmd === command && w.at >= since).map((w) => w.at);
      const gaps = at.slice(1).map((x, i) => x - at[i]);
      assert.ok(Math.min(...gaps) >= 900, `rounds ${gaps.join(', ')} ms apart`);
      const between = sentStatus(from);
      assert.deepStrictEqual(between.filter((c) => c !== command && !SLOW_MAKER.includes(c) && !c.startsWith('AT+COPS=')), []);
      const seconds = (at[at.length - 1] - at[0]) / 1000;
      rates[profile] = { gapsMs: gaps, commandsPerSecond: (between.length / seconds).toFixed(2), rounds: at.length };
      t.diagnostic(`${profile}: ${JSON.stringify(rates[profile])}`);
      await shot(`status-en-${profile}`);
    });
  }

  await t.test('a handover is marked on the chart', async () => {
    const pci = await text(`${tile('lte', 'pci')} .value`);
    const before = Number(await page.getAttribute('#st-chart', 'data-cell-changes'));
    assert.strictEqual(sim('handover'), 'ok');
    await waitFor(async () => (await text(`${tile('lte', 'pci')} .value`)) !== pci, 'the new cell');
    await waitFor(async () => Number(await page.getAttribute('#st-chart', 'data-cell-changes')) === before + 1, 'the mark');
    assert.match(await text('#st-legend'), /cell change/);
    await shot('status-en-handover');
  });

  await t.test('keeping a minute: best, worst and average of RSRP and SINR', async () => {
    await waitFor(async () => (await samples()) >= 5, 'a few samples');
    await page.click('#st-hold');
    assert.strictEqual(await page.getAttribute('#st-hold', 'aria-pressed'), 'true');
    const n = '-?\\d+(\\.\\d)?';
    assert.match(await text('#st-held'),
      new RegExp(`^Minute before \\d\\d:\\d\\d, RSRP: best ${n}, worst ${n}, average ${n} dBm · SINR: best ${n}, worst ${n}, average ${n} dB$`));
    assert.match(await text('#st-legend'), /kept best, worst/);
    await shot('status-en-kept');
    await page.click('#st-hold');
    assert.strictEqual(await text('#st-held'), '');
  });

  await t.test('polling pauses while the view or the page is hidden', async () => {
    const quiet = async (what) => {
      // Let a round that is out finish, then nothing more may go out.
      await waitFor(async () => wire.length > 0 && wire[wire.length - 1].dir === 'in', 'the last reply');
      await new Promise((r) => setTimeout(r, 300));
      const n = sentStatus().length;
      await new Promise((r) => setTimeout(r, 3000));
      assert.strictEqual(sentStatus().length, n, `commands sent while ${what}`);
    };
    await page.click('.tabs button[data-mode="at"]');
    assert.ok(await page.isVisible('#log-area'), 'the command log under the AT view');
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

  await t.test('a slow modem never gets a second command before the first is answered', async () => {
    assert.strictEqual(sim('delay', '700'), 'ok');
    const from = wire.length;
    const since = await pageNow();
    const rounds = () => wire.slice(from).filter((w) => w.dir === 'out' && w.cmd === 'AT+GTCCINFO?').length;
    await waitFor(async () => rounds() >= 4, 'four rounds at the slow pace', 60000);
    assert.strictEqual(sim('delay', '0'), 'ok');
    // The status view's own commands and their replies: the rest of the page
    // (the inbox's rereading, the liveness check) may send beside them.
    const record = await pageWire();
    const others = new Set(record.filter((w) => w.dir === 'out' && OTHERS.has(w.cmd)).map((w) => w.id));
    const seen = record.filter((w) => w.at >= since && !others.has(w.id));
    let out = 0;
    let most = 0;
    for (const w of seen) {
      if (w.dir === 'out') out += 1;
      else out = Math.max(0, out - 1);
      most = Math.max(most, out);
    }
    assert.strictEqual(most, 1, 'one command out at a time');
    // A round that took most of its second is followed after a short gap, not at once.
    for (let i = 1; i < seen.length; i++) {
      if (seen[i].dir === 'out' && seen[i].cmd === 'AT+GTCCINFO?' && seen[i - 1].dir === 'in') {
        assert.ok(seen[i].at - seen[i - 1].at >= 200, `next round ${seen[i].at - seen[i - 1].at} ms after the last`);
      }
    }
  });

  await t.test('an operator in short names is named, and its setting left as it was', async () => {
    const from = wire.length;
    const set = await page.evaluate(() => TarvexConsole.request('AT+COPS=3,1'));
    assert.strictEqual(set.result, 'ok');
    await waitFor(() => sentStatus(from).includes('AT+COPS=3,0'), 'the long name asked for', 30000);
    const asked = () => sentStatus(from).indexOf('AT+COPS=3,0');
    await waitFor(() => sentStatus(from).lastIndexOf('AT+COPS=3,1') > asked(), 'the setting put back', 30000);
    const sent = sentStatus(from);
    const i = asked();
    assert.deepStrictEqual(sent.slice(i - 1, i + 3), ['AT+COPS?', 'AT+COPS=3,0', 'AT+COPS?', 'AT+COPS=3,1']);
    assert.strictEqual(await text('#st-oper'), 'China Mobile');
    await page.evaluate(() => TarvexConsole.request('AT+COPS=3,0'));
  });

  await t.test('roaming, and an older modem: unsupported answers show as a dash', async () => {
    assert.strictEqual(sim('radio', 'roaming'), 'ok');
    await page.reload();
    await waitFor(async () => (await text('#st-reg')) === 'registered, roaming', 'roaming', 30000);
    assert.strictEqual(await text('#st-oper'), 'Vodafone.de');
    assert.strictEqual(await text('#st-plmn'), '', 'no network code known for it');
    assert.strictEqual(sim('radio', 'legacy'), 'ok');
    await page.reload();
    await waitFor(async () => (await text('#st-model')) === 'SIM-LTE Cat4', 'the older modem');
    await waitFor(async () => (await text('#st-oper')) === 'China Unicom', 'its operator, from its SIM', 30000);
    assert.strictEqual(await text('#st-iccid'), '—');
    assert.strictEqual(await text('#st-imei'), '861234567890124');
    assert.strictEqual(await text('#st-c5greg-state'), '—');
    assert.strictEqual(await text('#st-cereg-area'), '—');
    assert.strictEqual(await text('#st-reader'), 'standard commands');
    assert.doesNotMatch(await text('#pane-status'), /ERROR/);
    // A modem that refuses AT+C5GREG? is not asked again each second.
    const from = wire.length;
    await waitFor(() => sentStatus(from).filter((c) => c === 'AT+CESQ').length >= 3, 'three rounds');
    assert.ok(!sentStatus(from).includes('AT+C5GREG?'));
    await shot('status-en-legacy');
  });

  await t.test('the modem\'s silence is said in words, the figures greyed, the last good time kept', async () => {
    assert.strictEqual(sim('radio', 'quectel-lte'), 'ok');
    await page.reload();
    await waitFor(async () => /dBm$/.test(await text(`${tile('lte', 'rsrp')} .value`)), 'figures');
    await waitFor(async () => !(await page.evaluate(() => document.getElementById('pane-status').classList.contains('stale'))), 'live figures');
    const started = Date.now();
    assert.strictEqual(sim('silent', 'on'), 'ok');
    try {
      await waitFor(async () => /^modem silent for \d+ s$/.test(await text('#st-alert')), 'the silence said', 15000);
      t.diagnostic(`silence said after ${Date.now() - started} ms`);
      const updated = await text('#st-updated');
      assert.match(updated, /^updated \d\d:\d\d:\d\d$/);
      assert.ok(await page.evaluate(() => document.getElementById('pane-status').classList.contains('stale')));
      // The quality word is greyed with its figure.
      const [word, muted] = await page.evaluate((sel) => [getComputedStyle(document.querySelector(sel)).color,
        getComputedStyle(document.querySelector('.tile .name')).color], `${tile('lte', 'rsrp')} .word`);
      assert.strictEqual(word, muted);
      // The count goes on and the time of the last good reading stays.
      const s = Number(/(\d+) s$/.exec(await text('#st-alert'))[1]);
      await waitFor(async () => Number((/(\d+) s$/.exec(await text('#st-alert')) || [0, 0])[1]) > s, 'the count to go on');
      assert.strictEqual(await text('#st-updated'), updated);
      await shot('status-en-modem-silent');
    } finally {
      sim('silent', 'off');
    }
    await waitFor(async () => (await text('#st-alert')) === '', 'the modem back', 30000);
  });

  await t.test('in Chinese under an English browser: the page\'s words, 24-hour times', async () => {
    await page.click('#settings-toggle');
    await page.selectOption('#lang', 'zh');
    await page.click('#settings-apply');
    await waitFor(async () => (await text('#st-reg')) === '已注册（本地网）', 'the state in Chinese');
    assert.strictEqual(await text('#st-oper'), '中国移动');
    assert.strictEqual(await text('.tabs button[data-mode="status"]'), '状态');
    assert.match(await text(`${tile('lte', 'rsrp')} .word`), /^(极好|良好|一般|差)$/);
    assert.strictEqual(await text('#st-hold'), '记下这一分钟');
    await waitFor(async () => /^更新于 \d\d:\d\d:\d\d$/.test(await text('#st-updated')), 'the time, 24-hour, no AM/PM');
    await waitFor(async () => (await samples()) >= 3, 'a few samples');
    await page.click('#st-hold');
    assert.match(await text('#st-held'), /^\d\d:\d\d 前一分钟的 RSRP：最好 -?[\d.]+，最差 -?[\d.]+，平均 -?[\d.]+ dBm · SINR：最好 -?[\d.]+，最差 -?[\d.]+，平均 -?[\d.]+ dB$/);
    await page.click('#st-hold');
  });

  await t.test('every quality word stands at 4.5:1 on its background, in both themes', async () => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      const found = await page.evaluate(() => {
        // WCAG 2 relative luminance and contrast ratio.
        const rgba = (c) => (c.match(/[\d.]+/g) || []).map(Number);
        const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        const lum = ([r, g, b]) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        const background = (el) => {
          for (let e = el; e; e = e.parentElement) {
            const c = rgba(getComputedStyle(e).backgroundColor);
            if (c.length === 3 || (c.length === 4 && c[3] > 0)) return c;
          }
          return [255, 255, 255];
        };
        const ratio = (el) => {
          const a = lum(rgba(getComputedStyle(el).color));
          const b = lum(background(el));
          return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        };
        const pane = document.getElementById('pane-status');
        const tileEl = document.querySelector('#st-groups .tile[data-key="rsrp"]');
        const samplesOf = [
          ['tile word', tileEl, tileEl.querySelector('.word')],
          ['registration cell', document.getElementById('st-cereg-state'), document.getElementById('st-cereg-state')],
          ['SIM state', document.getElementById('st-cpin'), document.getElementById('st-cpin')],
          ['registration chip', document.getElementById('st-reg'), document.getElementById('st-reg')],
        ];
        const out = [];
        const wasStale = pane.classList.contains('stale');
        for (const stale of [false, true]) {
          pane.classList.toggle('stale', stale);
          for (const level of ['excellent', 'good', 'fair', 'poor']) {
            for (const [what, holder, textEl] of samplesOf) {
              const was = holder.dataset.quality;
              const word = textEl.textContent;
              holder.dataset.quality = level;
              if (!textEl.textContent.trim()) textEl.textContent = '极好';
              out.push({ what, level, stale, ratio: Math.round(ratio(textEl) * 100) / 100 });
              textEl.textContent = word;
              if (was === undefined) delete holder.dataset.quality;
              else holder.dataset.quality = was;
            }
          }
        }
        pane.classList.toggle('stale', wasStale);
        return out;
      });
      assert.strictEqual(found.length, 32);
      t.diagnostic(`${scheme}: ${found.map((f) => `${f.what}/${f.level}${f.stale ? '/greyed' : ''} ${f.ratio}`).join(', ')}`);
      const low = found.filter((f) => f.ratio < 4.5);
      assert.deepStrictEqual(low, [], `${scheme}: words below 4.5:1`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
  });

  await t.test('screenshots in both languages and themes', async () => {
    assert.strictEqual(sim('radio', 'quectel-nsa'), 'ok');
    await page.reload();
    await waitFor(async () => (await groups()).join() === 'nr,lte', 'NR beside LTE', 30000);
    await waitFor(async () => (await samples()) >= 6, 'some samples');
    assert.strictEqual(sim('handover'), 'ok');
    await waitFor(async () => Number(await page.getAttribute('#st-chart', 'data-cell-changes')) >= 1, 'a marked handover');
    assert.strictEqual(await page.getAttribute('#st-chart', 'data-span-minutes'), '2', 'a young chart spans two minutes');
    await page.click('#st-hold');
    for (const lang of ['zh', 'en']) {
      await page.evaluate((l) => TarvexI18n.setLang(l), lang);
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.evaluate(() => window.dispatchEvent(new Event('resize')));
        await shot(`status-phone-${lang}-${scheme}`);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    t.diagnostic(`rates: ${JSON.stringify(rates)}`);
  });
});
