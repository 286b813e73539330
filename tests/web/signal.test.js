// The status view's reading of modem answers, its quality bands, its chart
// history and its polling rhythm, without a browser. Answers come as tarvex
// passes them on: the echo (direct mode) or none (through tom_modem), the
// information lines, the final result, or the status line tarvex adds.
const test = require('node:test');
const assert = require('node:assert');
const S = require('../../web/signal.js');

const direct = (cmd, ...lines) => `${cmd}\r\r\n${lines.map((l) => `${l}\r\n`).join('\r\n')}\r\nOK`;
const tool = (...lines) => `${lines.join('\n')}\nOK`;

test('registration answers of the three domains', () => {
  const cases = [
    // [answer, name, expected]
    [direct('AT+CREG?', '+CREG: 0,1'), '+CREG', { stat: 1, state: 'home', area: null, cell: null, act: null }],
    [tool('+CREG: 2,5,"2F0A","01D4E5F",7'), '+CREG', { stat: 5, state: 'roaming', area: '2F0A', cell: '01D4E5F', act: 7 }],
    [tool('+CREG: 2,1,5a1f,b3c2d1,2'), '+CREG', { stat: 1, state: 'home', area: '5A1F', cell: 'B3C2D1', act: 2 }], // unquoted
    [tool('+CEREG: 2,2'), '+CEREG', { stat: 2, state: 'searching', area: null, cell: null, act: null }],
    [tool('+CEREG: 3,3,"5A1F","0B3C2D1",7,0,15'), '+CEREG', { stat: 3, state: 'denied', area: '5A1F', cell: '0B3C2D1', act: 7 }],
    [tool('+CEREG: 2,1,,,7'), '+CEREG', { stat: 1, state: 'home', area: null, cell: null, act: 7 }],
    [tool('+C5GREG: 2,1,"00A1B2","01A2B3C4D",11,0'), '+C5GREG', { stat: 1, state: 'home', area: '00A1B2', cell: '01A2B3C4D', act: 11 }],
    [tool('+C5GREG: 0,0'), '+C5GREG', { stat: 0, state: 'notRegistered', area: null, cell: null, act: null }],
    [tool('+C5GREG: 1,8'), '+C5GREG', { stat: 8, state: 'emergency', area: null, cell: null, act: null }],
    [tool('+CEREG: 0,4'), '+CEREG', { stat: 4, state: 'unknown', area: null, cell: null, act: null }],
  ];
  for (const [answer, name, want] of cases) assert.deepStrictEqual(S.parseRegistration(answer, name), want, answer);

  // Unsupported, failed, cut short or of another command: nothing.
  for (const [answer, name] of [
    ['AT+C5GREG?\r\r\nERROR', '+C5GREG'],
    ['\nERROR', '+CREG'],
    ['+CME ERROR: 4\nERROR', '+CEREG'],
    [tool('+CREG: 2'), '+CREG'],
    [tool('+CREG: 2,42'), '+CREG'],
    [tool('+CEREG: 2,1'), '+CREG'],
    ['+CREG: 0,1', '+CREG'], // no final OK: the answer was cut
    ['无返回', '+CREG'],
  ]) assert.strictEqual(S.parseRegistration(answer, name), null, answer);
});

test('operator, technology and the format it came in', () => {
  assert.deepStrictEqual(S.parseOperator(direct('AT+COPS?', '+COPS: 0,0,"CHINA MOBILE",7')),
    { mode: 0, format: 0, oper: 'CHINA MOBILE', act: 7 });
  assert.deepStrictEqual(S.parseOperator(tool('+COPS: 1,2,"46000",11')), { mode: 1, format: 2, oper: '46000', act: 11 });
  assert.deepStrictEqual(S.parseOperator(tool('+COPS: 0,0,"Orange, F"')), { mode: 0, format: 0, oper: 'Orange, F', act: null });
  assert.deepStrictEqual(S.parseOperator(tool('+COPS: 2')), { mode: 2, format: null, oper: null, act: null });
  assert.strictEqual(S.parseOperator('+CME ERROR: 30\nERROR'), null);

  const techs = [[0, 'GSM'], [3, 'GSM'], [2, 'UMTS'], [6, 'UMTS'], [7, 'LTE'], [10, 'LTE'], [11, 'NR'], [12, 'NR'],
    [13, 'LTE+NR'], [14, null], [null, null]];
  for (const [act, want] of techs) assert.strictEqual(S.technology(act), want, String(act));
});

test('signal figures from AT+CSQ and AT+CESQ, 99 and 255 unknown', () => {
  for (const [answer, want] of [
    [direct('AT+CSQ', '+CSQ: 20,99'), -73],
    [tool('+CSQ: 0,0'), -113],
    [tool('+CSQ: 31,99'), -51],
    [tool('+CSQ: 99,99'), null],
  ]) assert.deepStrictEqual(S.parseCsq(answer), { rssi: want }, answer);
  for (const answer of [tool('+CSQ: 32,99'), tool('+CSQ: -1,99'), '+CME ERROR: 100\nERROR']) {
    assert.strictEqual(S.parseCsq(answer), null, answer);
  }

  const cesq = [
    // An LTE modem of the older six-field form.
    [tool('+CESQ: 99,99,255,255,25,50'), { rsrq: -7.5, rsrp: -91, ssRsrq: null, ssRsrp: null, ssSinr: null }],
    // Lowest and highest steps.
    [tool('+CESQ: 99,99,255,255,0,0'), { rsrq: -20, rsrp: -141, ssRsrq: null, ssRsrp: null, ssSinr: null }],
    [tool('+CESQ: 99,99,255,255,34,97'), { rsrq: -3, rsrp: -44, ssRsrq: null, ssRsrp: null, ssSinr: null }],
    // NR standalone: the LTE fields unknown, the SS fields given.
    [direct('AT+CESQ', '+CESQ: 99,99,255,255,255,255,65,73,75'),
      { rsrq: null, rsrp: null, ssRsrq: -11, ssRsrp: -84, ssSinr: 14 }],
    [tool('+CESQ: 99,99,255,255,255,255,127,126,127'), { rsrq: null, rsrp: null, ssRsrq: 20, ssRsrp: -31, ssSinr: 40 }],
    // EN-DC: both, SINR unknown.
    [tool('+CESQ: 99,99,255,255,20,60,70,80,255'), { rsrq: -10, rsrp: -81, ssRsrq: -8.5, ssRsrp: -77, ssSinr: null }],
    // Out of range counts as unknown.
    [tool('+CESQ: 99,99,255,255,35,98'), { rsrq: null, rsrp: null, ssRsrq: null, ssRsrp: null, ssSinr: null }],
  ];
  for (const [answer, want] of cesq) assert.deepStrictEqual(S.parseCesq(answer), want, answer);
  assert.strictEqual(S.parseCesq(tool('+CESQ: 99,99,255')), null);
  assert.strictEqual(S.parseCesq('AT+CESQ\r\r\nERROR'), null);
});

test('SIM state and identities, error text never taken for a value', () => {
  for (const [answer, want] of [
    [direct('AT+CPIN?', '+CPIN: READY'), 'ready'],
    [tool('+CPIN: SIM PIN'), 'pin'],
    [tool('+CPIN: SIM PUK'), 'puk'],
    [tool('+CPIN: PH-NET PIN'), 'locked'],
    ['+CME ERROR: 10\nERROR', 'missing'],
    ['AT+CPIN?\r\r\n+CME ERROR: SIM not inserted', 'missing'],
    ['+CME ERROR: 13\nERROR', null],
    ['\nERROR', null],
  ]) assert.strictEqual(S.parseCpin(answer), want, answer);

  const ids = [
    [direct('AT+CIMI', '460001234567890'), '+CIMI', '460001234567890'],
    [tool('+CIMI: 460011234567891'), '+CIMI', '460011234567891'],
    [tool('+CCID: 89860012345678901234'), '+CCID', '89860012345678901234'],
    [tool('+CCID: 8986001234567890123F'), '+CCID', '8986001234567890123'],
    [tool('+ICCID: 8986001234567890123'), '+CCID', '8986001234567890123'],
    [direct('AT+CCID', 'ERROR'), '+CCID', null],
    [direct('AT+CGSN', '861234567890123'), '+CGSN', '861234567890123'],
    [tool('+CGSN: "861234567890124"'), '+CGSN', '861234567890124'],
    [tool('Modem Simulator'), '+CGMM', 'Modem Simulator'],
    [tool('+CGMM: SIM-LTE Cat4'), '+CGMM', 'SIM-LTE Cat4'],
    [tool('+CGMR: SIMLTE01A07V02'), '+CGMR', 'SIMLTE01A07V02'],
    ['tom_modem命令执行失败\nERROR', '+CGMR', null],
    [tool('+CME ERROR: 3'), '+CIMI', null],
    [tool('not a number'), '+CIMI', null],
    ['', '+CGSN', null],
  ];
  for (const [answer, name, want] of ids) assert.strictEqual(S.parseIdentity(answer, name), want, answer);
});

test('the modem answered, or the router says nothing came', () => {
  const cases = [
    [tool('+CSQ: 20,99'), true],
    ['AT+C5GREG?\r\r\nERROR', true], // direct, with its echo
    ['ERROR', true], // through the modem tool: its bare refusal
    ['+CME ERROR: 10\nERROR', true],
    ['\nERROR', false], // an empty answer, finished by the router
    ['tom_modem: no final result from /dev/ttyUSB2\nERROR', false],
    ['串口被占用\nERROR', false],
    ['无法打开串口\nERROR', false],
    ['尚未找到调制解调器串口\nERROR', false],
    ['未连接到路由器。', false],
  ];
  for (const [answer, want] of cases) assert.strictEqual(S.modemAnswered(answer, 'AT+C5GREG?'), want, answer);
});

test('quality bands', () => {
  const cases = [
    ['rsrp', -80, 'excellent'], ['rsrp', -80.5, 'good'], ['rsrp', -90, 'good'], ['rsrp', -100, 'fair'],
    ['rsrp', -100.5, 'poor'], ['rsrq', -9.5, 'excellent'], ['rsrq', -19.5, 'fair'], ['rsrq', -20.5, 'poor'],
    ['sinr', 25, 'excellent'], ['sinr', 13, 'good'], ['sinr', 0, 'fair'], ['sinr', -0.5, 'poor'],
    ['rssi', -51, 'excellent'], ['rssi', -85, 'fair'], ['rssi', -113, 'poor'],
    ['rsrp', null, null], ['nosuch', -80, null],
  ];
  for (const [metric, value, want] of cases) assert.strictEqual(S.quality(metric, value), want, `${metric} ${value}`);
});

// Serving cells in cell.js's shape.
const lteCell = (rsrp, sinr = null) => ({ tech: 'LTE', lte: { rsrp, sinr }, nr: null });

test('history keeps 15 minutes, marks cell changes, and a hold sums up the last minute', () => {
  const h = [];
  const t0 = 1_000_000;
  for (let i = 0; i <= 1200; i++) { // 20 minutes of 1 s rounds
    const rsrp = -90 + (i % 7);
    S.pushSample(h, S.sampleOf(t0 + i * 1000, lteCell(rsrp, i % 5), i < 1100 ? 'LTE/A/1' : 'LTE/B/2'));
  }
  const last = t0 + 1200 * 1000;
  assert.strictEqual(h[0].t, last - S.HISTORY_MS);
  assert.strictEqual(h.length, 901);
  assert.ok(h.every((s) => s.metric === 'rsrp' && s.sinrMetric === 'sinr'));
  assert.deepStrictEqual(S.cellChanges(h).map((s) => s.t), [t0 + 1100 * 1000]);
  // The chart widens with its history: 2 minutes while young, then 5, then 15.
  for (const [age, minutes] of [[-1, 2], [0, 2], [120, 2], [121, 5], [300, 5], [301, 15], [900, 15], [5000, 15]]) {
    const young = age < 0 ? [] : [{ t: last - age * 1000 }];
    assert.strictEqual(S.chartSpan(young, last).minutes, minutes, `${age} s of history`);
  }

  // The last minute: 61 samples, -90 .. -84 and 0 .. 4, with their averages.
  const hold = S.holdOf(h, last);
  assert.deepStrictEqual(hold, {
    t: last, metric: 'rsrp', best: -84, worst: -90, avg: -87, sinrMetric: 'sinr', sinrBest: 4, sinrWorst: 0, sinrAvg: 2,
  });

  // NR's SS-RSRP wins over LTE's RSRP, with its own SINR; without either the
  // main figure is RSSI; a minute of another metric does not mix into a hold.
  const nsa = { tech: 'NSA', lte: { rsrp: -95, sinr: 3 }, nr: { rsrp: -84, sinr: 14 } };
  assert.deepStrictEqual(S.sampleOf(5, nsa, 'k'),
    { t: 5, metric: 'ssrsrp', main: -84, sinrMetric: 'sssinr', sinr: 14, cell: 'k' });
  assert.deepStrictEqual(S.sampleOf(5, { tech: 'NSA', lte: { rsrp: -95, sinr: 3 }, nr: { rsrp: null, sinr: 14 } }),
    { t: 5, metric: 'rsrp', main: -95, sinrMetric: 'sinr', sinr: 3, cell: null });
  assert.deepStrictEqual(S.sampleOf(5, { tech: 'UMTS', lte: null, nr: null, rssi: -71 }),
    { t: 5, metric: 'rssi', main: -71, sinrMetric: null, sinr: null, cell: null });
  assert.deepStrictEqual(S.sampleOf(5, null), { t: 5, metric: null, main: null, sinrMetric: null, sinr: null, cell: null });
  const mixed = [
    { t: 0, metric: 'rssi', main: -60, sinrMetric: null, sinr: null },
    { t: 10, metric: 'rsrp', main: -95, sinrMetric: 'sinr', sinr: 3 },
    { t: 15, metric: 'ssrsrp', main: -70, sinrMetric: 'sssinr', sinr: 20 },
    { t: 20, metric: 'rsrp', main: -85, sinrMetric: 'sinr', sinr: 9 },
    { t: 30, metric: null, main: null, sinrMetric: null, sinr: null },
  ];
  assert.deepStrictEqual(S.holdOf(mixed, 30), {
    t: 30, metric: 'rsrp', best: -85, worst: -95, avg: -90, sinrMetric: 'sinr', sinrBest: 9, sinrWorst: 3, sinrAvg: 6,
  });
  assert.strictEqual(S.holdOf(mixed.slice(4), 30), null);

  // A cell not known in some samples is no change; coming back is one.
  const cells = ['a', null, 'a', 'b', null, 'b', 'a'].map((cell, t) => ({ t, cell }));
  assert.deepStrictEqual(S.cellChanges(cells).map((s) => s.t), [3, 6]);

  // A clock that does not move still cannot grow the history without bound.
  const stuck = [];
  for (let i = 0; i < S.HISTORY_MAX + 50; i++) S.pushSample(stuck, { t: 7, metric: 'rssi', main: -70, sinr: null });
  assert.strictEqual(stuck.length, S.HISTORY_MAX);
});

// Timers the test moves by hand.
function fakeClock() {
  let now = 0;
  let seq = 0;
  const due = new Map();
  return {
    now: () => now,
    timers: {
      setTimeout(fn, ms) {
        due.set(++seq, { at: now + ms, fn });
        return seq;
      },
      clearTimeout(id) {
        due.delete(id);
      },
    },
    pending: () => due.size,
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const next = [...due.entries()].sort((a, b) => a[1].at - b[1].at)[0];
        if (!next || next[1].at > end) break;
        due.delete(next[0]);
        now = next[1].at;
        next[1].fn();
        await new Promise((r) => setImmediate(r));
      }
      now = end;
      await new Promise((r) => setImmediate(r));
    },
  };
}

test('polling: one round at a time, paused while inactive', async () => {
  const clock = fakeClock();
  const starts = [];
  let answer = null; // resolves the round that is out
  const poller = S.createPoller({
    intervalMs: 5000,
    minGapMs: 1000,
    timers: clock.timers,
    now: clock.now,
    round: () => {
      starts.push(clock.now());
      return new Promise((r) => { answer = r; });
    },
  });
  const finish = async () => {
    answer();
    await clock.advance(0);
  };
  poller.setActive(true);
  await clock.advance(0);
  assert.deepStrictEqual(starts, [0]);

  // A modem that takes 30 s: no second round while the first is out.
  await clock.advance(30000);
  assert.deepStrictEqual(starts, [0]);
  poller.kick();
  await clock.advance(0);
  poller.setActive(false);
  poller.setActive(true);
  await clock.advance(1000);
  assert.deepStrictEqual(starts, [0], 'kicks and toggles must not start a second round');
  await finish();
  await clock.advance(999);
  assert.deepStrictEqual(starts, [0], 'a late round is followed after a gap, not at once');
  await clock.advance(1);
  assert.deepStrictEqual(starts, [0, 32000]);

  // A quick modem: every 5 s from the start of the last round.
  await clock.advance(200);
  await finish();
  await clock.advance(4799);
  assert.deepStrictEqual(starts, [0, 32000]);
  await clock.advance(1);
  assert.deepStrictEqual(starts, [0, 32000, 37000]);
  await finish();

  // Hidden: nothing more, however long; shown again after the interval, at once.
  poller.setActive(false);
  await clock.advance(60000);
  assert.deepStrictEqual(starts, [0, 32000, 37000]);
  assert.strictEqual(clock.pending(), 0);
  poller.setActive(true);
  await clock.advance(0);
  assert.deepStrictEqual(starts, [0, 32000, 37000, 97000]);
  await finish();

  // Shown again within the interval: the round waits for its time.
  poller.setActive(false);
  await clock.advance(2000);
  poller.setActive(true);
  await clock.advance(2999);
  assert.strictEqual(starts.length, 4);
  await clock.advance(1);
  assert.deepStrictEqual(starts.slice(4), [102000]);
  await finish();
  poller.setActive(false);
});
