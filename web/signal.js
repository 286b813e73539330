// What the status view reads out of the modem's answers, with no page in
// sight: the standard registration, operator, signal, SIM and identity
// answers parsed into plain values (null where the modem gave nothing usable),
// the quality bands, the chart's history (with the cell that served each
// sample) and its hold, and the polling rhythm that never starts a round
// while one is still out. The makers' own serving-cell answers are cell.js's.
const TarvexSignal = (() => {
  'use strict';

  // Quality bands: at or above the first step excellent, the second good,
  // the third fair, anything lower poor. NR's SS-RSRP and SS-RSRQ use the
  // LTE bands: the thresholds people aim by are the same.
  const LEVELS = ['excellent', 'good', 'fair', 'poor'];
  const BANDS = {
    rssi: { unit: 'dBm', steps: [-65, -75, -85], min: -113, max: -51 }, // min, max: the chart's scale
    rsrp: { unit: 'dBm', steps: [-80, -90, -100], min: -130, max: -60 },
    rsrq: { unit: 'dB', steps: [-10, -15, -20], min: -20, max: -3 },
    sinr: { unit: 'dB', steps: [20, 13, 0], min: -10, max: 30 },
  };
  const LEVEL_COLOURS = { excellent: '#1a7f37', good: '#4ac26b', fair: '#d4a72c', poor: '#cf222e' };

  const HISTORY_MS = 15 * 60 * 1000; // what the chart shows
  const HOLD_MS = 60 * 1000; // what a hold sums up
  const HISTORY_MAX = 1200; // samples kept whatever the clock does; 15 min at 1 s is 900
  // The chart's spans, shortest first, in minutes, each with the minutes
  // between its marks: a fresh view shows its first minutes wide enough to
  // watch an antenna turn, then widens as the history grows.
  const SPANS = [
    { minutes: 2, step: 1 },
    { minutes: 5, step: 1 },
    { minutes: 15, step: 5 },
  ];

  // ---- answers ------------------------------------------------------------

  // The information lines of an answer: no echo of the command, no blank
  // lines, no final result code. ok is false when the answer failed.
  function answerLines(text, command) {
    const lines = String(text ?? '').split(/\r\n|\r|\n/).map((l) => l.trim()).filter(Boolean);
    const echo = command ? command.toUpperCase() : null;
    const info = [];
    let ok = false;
    let failed = false;
    for (const l of lines) {
      const u = l.toUpperCase();
      if (echo && u === echo) continue;
      if (u === 'OK') {
        ok = true;
      } else if (u.includes('ERROR')) {
        failed = true;
      } else {
        info.push(l);
      }
    }
    return { ok: ok && !failed, failed, lines: info };
  }

  // The modem itself answered the command (OK, its own error code, or a bare
  // ERROR of its own), rather than the router saying that nothing came: a
  // time-out, a port it could not open, or an empty answer, which the
  // router finishes as exactly "\nERROR".
  function modemAnswered(text, command) {
    const raw = String(text ?? '');
    const { lines } = answerLines(raw, command);
    const all = raw.split(/\r\n|\r|\n/).map((l) => l.trim().toUpperCase());
    if (all.includes('OK') || all.some((l) => /^\+CM[ES] ERROR:/.test(l))) return true;
    return lines.length === 0 && all.includes('ERROR') && raw !== '\nERROR';
  }

  // Comma-separated fields, a comma inside quotes kept, quotes removed.
  function splitFields(s) {
    const out = [];
    let cur = '';
    let quoted = false;
    for (const c of s) {
      if (c === '"') quoted = !quoted;
      else if (c === ',' && !quoted) {
        out.push(cur.trim());
        cur = '';
      } else cur += c;
    }
    out.push(cur.trim());
    return out;
  }

  // The fields after "+NAME:" on the first line that carries them.
  function fieldsOf(text, name, command) {
    const { ok, lines } = answerLines(text, command);
    if (!ok) return null;
    const prefix = `${name}:`;
    const line = lines.find((l) => l.toUpperCase().startsWith(prefix));
    return line ? splitFields(line.slice(prefix.length).trim()) : null;
  }

  const intOf = (s) => (/^\d{1,5}$/.test(s ?? '') ? Number(s) : null);

  // <stat> of +CREG, +CEREG and +C5GREG in words.
  const REG_STATES = {
    0: 'notRegistered',
    1: 'home',
    2: 'searching',
    3: 'denied',
    4: 'unknown',
    5: 'roaming',
    6: 'home', // SMS only
    7: 'roaming', // SMS only
    8: 'emergency',
    9: 'home', // CSFB not preferred
    10: 'roaming',
    11: 'emergency',
  };

  // <AcT> of +COPS and the registration answers.
  function technology(act) {
    if (act === null || act === undefined) return null;
    if ([0, 1, 3, 8].includes(act)) return 'GSM';
    if ([2, 4, 5, 6].includes(act)) return 'UMTS';
    if ([7, 9, 10].includes(act)) return 'LTE';
    if ([11, 12].includes(act)) return 'NR';
    if (act === 13) return 'LTE+NR';
    return null;
  }

  const hexOf = (s) => (/^[0-9A-Fa-f]{1,10}$/.test(s ?? '') ? s.toUpperCase() : null);

  // AT+CREG?, AT+CEREG? or AT+C5GREG? (name "+CREG" ...): the read form is
  // <n>,<stat>[,<area>,<cell>[,<AcT>...]]; area and cell only when the
  // modem reports its location.
  function parseRegistration(text, name) {
    const f = fieldsOf(text, name, `AT${name}?`);
    if (!f || f.length < 2) return null;
    const stat = intOf(f[1]);
    if (stat === null || !(stat in REG_STATES)) return null;
    return {
      stat,
      state: REG_STATES[stat],
      area: hexOf(f[2]),
      cell: hexOf(f[3]),
      act: f.length > 4 ? intOf(f[4]) : null,
    };
  }

  // AT+COPS?: <mode>[,<format>,<oper>[,<AcT>]].
  function parseOperator(text) {
    const f = fieldsOf(text, '+COPS', 'AT+COPS?');
    if (!f) return null;
    const mode = intOf(f[0]);
    if (mode === null) return null;
    const format = f.length > 1 ? intOf(f[1]) : null;
    const oper = f.length > 2 && f[2] !== '' ? f[2] : null;
    return { mode, format, oper, act: f.length > 3 ? intOf(f[3]) : null };
  }

  // AT+CSQ: <rssi>,<ber>; rssi 0 to 31 is -113 dBm + 2 per step, 99 unknown.
  function parseCsq(text) {
    const f = fieldsOf(text, '+CSQ', 'AT+CSQ');
    if (!f) return null;
    const n = intOf(f[0]);
    if (n === null || (n > 31 && n !== 99)) return null;
    return { rssi: n === 99 ? null : -113 + 2 * n };
  }

  // AT+CESQ: <rxlev>,<ber>,<rscp>,<ecno>,<rsrq>,<rsrp>[,<ss_rsrq>,<ss_rsrp>,<ss_sinr>];
  // 255 is unknown. Each index is the lower edge of its step.
  const CESQ_FIELDS = [
    ['rsrq', 4, 34, (n) => -20 + n / 2],
    ['rsrp', 5, 97, (n) => -141 + n],
    ['ssRsrq', 6, 127, (n) => -43.5 + n / 2],
    ['ssRsrp', 7, 126, (n) => -157 + n],
    ['ssSinr', 8, 127, (n) => -23.5 + n / 2],
  ];

  function parseCesq(text) {
    const f = fieldsOf(text, '+CESQ', 'AT+CESQ');
    if (!f || f.length < 6) return null;
    const out = {};
    for (const [key, at, max, value] of CESQ_FIELDS) {
      const n = intOf(f[at]);
      out[key] = n === null || n > max ? null : value(n);
    }
    return out;
  }

  // AT+CPIN?: ready, pin, puk, locked (another code asked), missing, or null.
  function parseCpin(text) {
    const { ok, lines } = answerLines(text, 'AT+CPIN?');
    const all = String(text ?? '').toUpperCase();
    if (/\+CME ERROR:\s*(10|SIM NOT INSERTED)\b/.test(all) || /NOT INSERTED/.test(all)) return 'missing';
    if (!ok) return null;
    const line = lines.find((l) => l.toUpperCase().startsWith('+CPIN:'));
    if (!line) return null;
    const code = line.slice(6).trim().replace(/"/g, '').toUpperCase();
    if (code === 'READY') return 'ready';
    if (code === 'SIM PIN') return 'pin';
    if (code === 'SIM PUK') return 'puk';
    return 'locked';
  }

  // Identities: the bare value, or one behind a "+NAME:" (any vendor's
  // name) and in quotes. Only values of the expected shape are taken, so
  // that no error text or stray line ever shows as an identity.
  const IDENTITIES = {
    '+CIMI': /^\d{6,15}$/,
    '+CCID': /^\d{18,20}F?$/i,
    '+CGSN': /^\d{14,17}$/,
    '+CGMI': /^[\x21-\x7e][\x20-\x7e]{0,63}$/,
    '+CGMM': /^[\x21-\x7e][\x20-\x7e]{0,63}$/,
    '+CGMR': /^[\x21-\x7e][\x20-\x7e]{0,63}$/,
  };

  function parseIdentity(text, name) {
    const { ok, lines } = answerLines(text, `AT${name}`);
    if (!ok || lines.length === 0) return null;
    const value = lines[0].replace(/^[+^$][A-Z]+:\s*/i, '').replace(/^"(.*)"$/, '$1').trim();
    if (!IDENTITIES[name].test(value)) return null;
    return name === '+CCID' ? value.replace(/F$/i, '') : value;
  }

  // ---- quality ------------------------------------------------------------

  function quality(metric, value) {
    const band = BANDS[metric];
    if (!band || value === null || value === undefined || Number.isNaN(value)) return null;
    const i = band.steps.findIndex((s) => value >= s);
    return LEVELS[i < 0 ? LEVELS.length - 1 : i];
  }

  // ---- the chart's history ------------------------------------------------

  // One sample of a serving cell (cell.js): t (ms); main, the figure to aim
  // by, with its metric ('ssrsrp' on NR, 'rsrp' on LTE, 'rssi' on 2G and 3G,
  // null when unknown); sinr with its metric ('sssinr', 'sinr'); cell, what
  // identifies the serving cell (a change is a handover), or null. NR counts
  // first: with NR beside LTE it is what carries the data.
  function sampleOf(t, serving, cell = null) {
    const s = serving || {};
    const radio = s.nr && s.nr.rsrp !== null ? ['nr', s.nr] : s.lte && s.lte.rsrp !== null ? ['lte', s.lte] : null;
    const sinrOf = (r) => (r && r.sinr !== null && r.sinr !== undefined ? r.sinr : null);
    const out = { t, metric: null, main: null, sinrMetric: null, sinr: null, cell: cell ?? null };
    if (radio) {
      out.metric = radio[0] === 'nr' ? 'ssrsrp' : 'rsrp';
      out.main = radio[1].rsrp;
    } else if (s.rssi !== null && s.rssi !== undefined) {
      out.metric = 'rssi';
      out.main = s.rssi;
    }
    const sinrRadio = radio ? radio[0] : null;
    const sinr = sinrRadio === 'nr' ? sinrOf(s.nr) : sinrRadio === 'lte' ? sinrOf(s.lte) : null;
    if (sinr !== null) {
      out.sinrMetric = sinrRadio === 'nr' ? 'sssinr' : 'sinr';
      out.sinr = sinr;
    }
    return out;
  }

  // The quality band of a chart metric.
  const BAND_OF = { rsrp: 'rsrp', ssrsrp: 'rsrp', rssi: 'rssi', sinr: 'sinr', sssinr: 'sinr' };

  // Adds a sample and forgets what the chart no longer shows.
  function pushSample(history, sample) {
    history.push(sample);
    const from = sample.t - HISTORY_MS;
    let drop = 0;
    while (drop < history.length && history[drop].t < from) drop++;
    if (history.length - drop > HISTORY_MAX) drop = history.length - HISTORY_MAX;
    if (drop) history.splice(0, drop);
    return history;
  }

  // The shortest span that holds the oldest sample (the longest beyond).
  function chartSpan(history, now) {
    const oldest = history.length ? now - history[0].t : 0;
    return SPANS.find((sp) => oldest <= sp.minutes * 60000) || SPANS[SPANS.length - 1];
  }

  // Where the serving cell changed: the samples whose cell differs from the
  // last known one before them.
  function cellChanges(history) {
    const out = [];
    let last = null;
    for (const s of history) {
      if (!s.cell) continue;
      if (last !== null && s.cell !== last) out.push(s);
      last = s.cell;
    }
    return out;
  }

  const average = (xs) => Math.round((xs.reduce((a, b) => a + b, 0) / xs.length) * 10) / 10;

  // The best, worst and average of the last minute, for comparing antenna
  // positions: of the main figure (one metric: the latest sample's) and of
  // SINR (the same radio's). Null when the minute holds no known figure.
  function holdOf(history, now) {
    const recent = history.filter((s) => s.t >= now - HOLD_MS && s.t <= now);
    const last = [...recent].reverse().find((s) => s.metric);
    if (!last) return null;
    const mains = recent.filter((s) => s.metric === last.metric && s.main !== null).map((s) => s.main);
    const sinrMetric = last.sinrMetric;
    const sinrs = recent.filter((s) => sinrMetric && s.sinrMetric === sinrMetric && s.sinr !== null).map((s) => s.sinr);
    return {
      t: now,
      metric: last.metric,
      best: Math.max(...mains),
      worst: Math.min(...mains),
      avg: average(mains),
      sinrMetric: sinrs.length ? sinrMetric : null,
      sinrBest: sinrs.length ? Math.max(...sinrs) : null,
      sinrWorst: sinrs.length ? Math.min(...sinrs) : null,
      sinrAvg: sinrs.length ? average(sinrs) : null,
    };
  }

  // ---- the polling rhythm -------------------------------------------------

  // Runs round() (an async function) every intervalMs while active. A round
  // starts only once the previous one is answered, and at least minGapMs
  // after it, so that a slow modem never finds a second round queued behind
  // the first. Inactive, nothing runs; active again, a round is due at once
  // if the last one is older than the interval.
  function createPoller({ round, intervalMs, minGapMs = 1000, timers = globalThis, now = () => Date.now() }) {
    let active = false;
    let running = false;
    let timer = null;
    let lastStart = -Infinity;

    function schedule(ms) {
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(tick, Math.max(0, ms));
    }

    async function tick() {
      timer = null;
      if (!active || running) return;
      running = true;
      lastStart = now();
      try {
        await round();
      } catch (e) {
        // a failed round is just a round without figures
      }
      running = false;
      if (active) schedule(Math.max(minGapMs, lastStart + intervalMs - now()));
    }

    return {
      setActive(on) {
        if (on === active) return;
        active = on;
        if (!on) {
          if (timer !== null) timers.clearTimeout(timer);
          timer = null;
        } else if (!running) {
          schedule(lastStart + intervalMs - now());
        }
      },
      // A round now (unless one is out): after a new connection, say.
      kick() {
        if (active && !running) schedule(0);
      },
      get active() {
        return active;
      },
      get running() {
        return running;
      },
    };
  }

  return {
    BANDS,
    LEVELS,
    LEVEL_COLOURS,
    HISTORY_MS,
    HOLD_MS,
    HISTORY_MAX,
    BAND_OF,
    answerLines,
    modemAnswered,
    splitFields,
    parseRegistration,
    parseOperator,
    parseCsq,
    parseCesq,
    parseCpin,
    parseIdentity,
    technology,
    quality,
    sampleOf,
    pushSample,
    chartSpan,
    cellChanges,
    holdOf,
    createPoller,
  };
})();

if (typeof module !== 'undefined') module.exports = TarvexSignal;
