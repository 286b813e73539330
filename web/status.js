// The Status view: registration, operator, signal, SIM and modem at a glance,
// from standard AT commands sent through the console's connection, and a
// chart of the signal over the last minutes for aiming an antenna. The SIM
// and modem are read once per connection; the network and signal every few
// seconds while the view is on screen, never while it is hidden or the page
// is in the background, and never a round before the last one is answered.
(() => {
  'use strict';

  // Tests shorten the rhythm through session storage; never below a second.
  const POLL_MS = Math.max(1000, Number(sessionStorage.getItem('status.pollMs')) || 5000);
  const MIN_GAP_MS = 1000; // after a round that took longer than POLL_MS
  const STALE_MS = 20000; // a round still out this long greys the figures
  const CHART_HEIGHT_PX = 220;
  const GAP_BREAK_MS = 2.5 * POLL_MS; // a longer pause breaks the chart's line
  const SINR_RANGE = [-10, 30]; // the chart's right-hand scale, dB

  const S = TarvexSignal;
  const con = window.TarvexConsole;
  const { t } = TarvexI18n;
  const $ = (id) => document.getElementById(id);
  const DASH = '—';

  const state = {
    net: null, // the last round's figures
    ids: null, // the SIM and modem, once per connection
    history: [],
    hold: null,
    updated: null, // when the last round ended
    staleTimer: null,
    stale: false,
  };

  async function ask(command) {
    const { text } = await con.request(command);
    return text;
  }

  // The operator in its long name: a modem set to short or numeric names
  // is switched for one question and then put back as it was.
  async function readOperator() {
    let op = S.parseOperator(await ask('AT+COPS?'));
    if (op && op.format !== null && op.format !== 0 && op.oper !== null) {
      const was = op.format;
      await ask('AT+COPS=3,0');
      const named = S.parseOperator(await ask('AT+COPS?'));
      await ask(`AT+COPS=3,${was}`);
      if (named && named.oper !== null) op = named;
    }
    return op;
  }

  async function readIdentities() {
    const ids = {};
    ids.cpin = S.parseCpin(await ask('AT+CPIN?'));
    ids.imsi = S.parseIdentity(await ask('AT+CIMI'), '+CIMI');
    ids.iccid = S.parseIdentity(await ask('AT+CCID'), '+CCID');
    ids.imei = S.parseIdentity(await ask('AT+CGSN'), '+CGSN');
    ids.model = S.parseIdentity(await ask('AT+CGMM'), '+CGMM');
    ids.revision = S.parseIdentity(await ask('AT+CGMR'), '+CGMR');
    return ids;
  }

  async function round() {
    if (!con.isOpen()) {
      state.stale = true;
      renderUpdated();
      return;
    }
    // A round that hangs (a modem that does not answer) must not leave the
    // last figures looking live.
    clearTimeout(state.staleTimer);
    state.staleTimer = setTimeout(() => {
      state.stale = true;
      renderUpdated();
    }, STALE_MS);
    try {
      await readRound();
    } finally {
      clearTimeout(state.staleTimer);
    }
  }

  async function readRound() {
    if (!state.ids) state.ids = await readIdentities();
    const net = {};
    net.creg = S.parseRegistration(await ask('AT+CREG?'), '+CREG');
    net.cereg = S.parseRegistration(await ask('AT+CEREG?'), '+CEREG');
    net.c5greg = S.parseRegistration(await ask('AT+C5GREG?'), '+C5GREG');
    net.cops = await readOperator();
    net.csq = S.parseCsq(await ask('AT+CSQ'));
    net.cesq = S.parseCesq(await ask('AT+CESQ'));
    if (!con.isOpen()) return; // the answers were the lost connection's
    const now = Date.now();
    state.net = net;
    state.updated = now;
    state.stale = false;
    S.pushSample(state.history, S.sampleOf(now, net.csq, net.cesq));
    render();
  }

  const poller = S.createPoller({ round, intervalMs: POLL_MS, minGapMs: MIN_GAP_MS });

  // ---- what is shown --------------------------------------------------------

  function pane() {
    return $('pane-status');
  }

  function shown() {
    return !pane().hidden && document.visibilityState === 'visible';
  }

  function updateActivity() {
    poller.setActive(shown());
    renderUpdated();
  }

  // The registration that says most: 5G, then LTE, then the circuit domain,
  // the first that is registered, else the first that answered.
  function overall(net) {
    const all = [net.c5greg, net.cereg, net.creg].filter(Boolean);
    return all.find((r) => r.state === 'home' || r.state === 'roaming') || all[0] || null;
  }

  const REG_CLASS = { home: 'excellent', roaming: 'good', searching: 'fair', denied: 'poor', emergency: 'poor' };

  function setText(id, text, quality) {
    const el = $(id);
    el.textContent = text === null || text === undefined || text === '' ? DASH : text;
    if (quality !== undefined) {
      if (quality) el.dataset.quality = quality;
      else delete el.dataset.quality;
    }
  }

  // An area code or cell id as the modem gives it (hex), with its decimal
  // value under it, as network maps and other tools often show them.
  function setCode(id, hex) {
    const el = $(id);
    el.textContent = hex === null || hex === undefined ? DASH : hex;
    if (hex === null || hex === undefined) return;
    const dec = document.createElement('span');
    dec.className = 'dec';
    dec.textContent = String(parseInt(hex, 16));
    el.append(dec);
  }

  function renderNetwork() {
    const net = state.net || {};
    const best = overall(net);
    setText('st-reg', best ? t(`status.reg.${best.state}`) : null, best ? REG_CLASS[best.state] || null : null);
    setText('st-oper', net.cops ? net.cops.oper : null);
    const act = net.cops && net.cops.act !== null ? net.cops.act : best ? best.act : null;
    setText('st-tech', S.technology(act));
    for (const [key, reg] of [['creg', net.creg], ['cereg', net.cereg], ['c5greg', net.c5greg]]) {
      setText(`st-${key}-state`, reg ? t(`status.reg.${reg.state}`) : null, reg ? REG_CLASS[reg.state] || null : null);
      setCode(`st-${key}-area`, reg ? reg.area : null);
      setCode(`st-${key}-cell`, reg ? reg.cell : null);
    }
  }

  const METRICS = [
    // [element, band, value of the round]
    ['rssi', 'rssi', (n) => (n.csq ? n.csq.rssi : null)],
    ['rsrp', 'rsrp', (n) => (n.cesq ? n.cesq.rsrp : null)],
    ['rsrq', 'rsrq', (n) => (n.cesq ? n.cesq.rsrq : null)],
    ['ssrsrp', 'rsrp', (n) => (n.cesq ? n.cesq.ssRsrp : null)],
    ['ssrsrq', 'rsrq', (n) => (n.cesq ? n.cesq.ssRsrq : null)],
    ['sssinr', 'sinr', (n) => (n.cesq ? n.cesq.ssSinr : null)],
  ];

  function renderSignal() {
    const net = state.net || {};
    for (const [id, band, valueOf] of METRICS) {
      const value = valueOf(net);
      const q = S.quality(band, value);
      const tile = $(`st-${id}`);
      if (q) tile.dataset.quality = q;
      else delete tile.dataset.quality;
      tile.querySelector('.value').textContent = value === null ? DASH : `${value} ${S.BANDS[band].unit}`;
      tile.querySelector('.word').textContent = q ? t(`status.q.${q}`) : '';
    }
  }

  function renderIdentities() {
    const ids = state.ids || {};
    const cpinQ = { ready: 'excellent', pin: 'fair', puk: 'poor', locked: 'fair', missing: 'poor' };
    setText('st-cpin', ids.cpin ? t(`status.sim.${ids.cpin}`) : null, ids.cpin ? cpinQ[ids.cpin] : null);
    setText('st-imsi', ids.imsi);
    setText('st-iccid', ids.iccid);
    setText('st-imei', ids.imei);
    setText('st-model', ids.model);
    setText('st-revision', ids.revision);
  }

  function renderUpdated() {
    const el = $('st-updated');
    if (!el) return;
    const parts = [];
    if (!con.isOpen()) parts.push(t('status.offline'));
    else if (!poller.active) parts.push(t('status.paused'));
    if (state.updated) parts.push(t('status.updated', { time: new Date(state.updated).toLocaleTimeString() }));
    el.textContent = parts.join(' · ');
    pane().classList.toggle('stale', state.stale);
  }

  function renderHold() {
    const btn = $('st-hold');
    btn.setAttribute('aria-pressed', String(Boolean(state.hold)));
    btn.textContent = t(state.hold ? 'status.release' : 'status.hold');
    const out = $('st-held');
    if (!state.hold) {
      out.textContent = '';
      return;
    }
    const h = state.hold;
    const unit = S.BANDS[h.metric].unit;
    let text = t('status.held', { metric: t(`status.m.${h.metric}`), best: h.best, worst: h.worst, unit });
    if (h.sinrBest !== null) text += ` · ${t('status.heldSinr', { best: h.sinrBest, worst: h.sinrWorst })}`;
    out.textContent = text;
  }

  function render() {
    $('st-chart').setAttribute('aria-label', t('status.chartLabel'));
    renderNetwork();
    renderSignal();
    renderIdentities();
    renderUpdated();
    renderHold();
    drawChart();
  }

  // ---- the chart --------------------------------------------------------------

  function drawChart() {
    const canvas = $('st-chart');
    canvas.dataset.samples = String(state.history.length);
    const width = canvas.clientWidth;
    if (!width) return; // not on screen
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(CHART_HEIGHT_PX * ratio);
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    const style = getComputedStyle(canvas);
    const fg = style.color;
    const line = style.getPropertyValue('--line').trim() || '#d8dde5';
    const accent = style.getPropertyValue('--accent').trim() || '#1f6feb';
    g.font = '11px system-ui, sans-serif';
    g.clearRect(0, 0, width, CHART_HEIGHT_PX);

    const latest = [...state.history].reverse().find((s) => s.metric);
    const metric = latest ? latest.metric : 'rsrp';
    const band = S.BANDS[metric];
    const hasSinr = state.history.some((s) => s.sinr !== null);
    const left = 34;
    const right = hasSinr ? width - 28 : width - 6;
    const top = 6;
    const bottom = CHART_HEIGHT_PX - 18;
    const now = Date.now();
    const x = (tm) => left + ((tm - (now - S.HISTORY_MS)) / S.HISTORY_MS) * (right - left);
    const y = (v) => bottom - ((Math.min(Math.max(v, band.min), band.max) - band.min) / (band.max - band.min)) * (bottom - top);
    const ySinr = (v) => bottom - ((Math.min(Math.max(v, SINR_RANGE[0]), SINR_RANGE[1]) - SINR_RANGE[0]) / (SINR_RANGE[1] - SINR_RANGE[0])) * (bottom - top);

    // The quality bands of the main figure, shaded behind everything.
    const edges = [band.max, ...band.steps, band.min];
    g.globalAlpha = 0.18;
    S.LEVELS.forEach((level, i) => {
      g.fillStyle = S.LEVEL_COLOURS[level];
      g.fillRect(left, y(edges[i]), right - left, y(edges[i + 1]) - y(edges[i]));
    });
    g.globalAlpha = 1;

    // Scales: the band edges on the left, minutes along the bottom.
    g.fillStyle = fg;
    g.strokeStyle = line;
    g.lineWidth = 1;
    g.textAlign = 'right';
    g.textBaseline = 'middle';
    for (const v of band.steps) {
      g.fillText(String(v), left - 4, y(v));
    }
    g.textAlign = 'center';
    g.textBaseline = 'top';
    for (let m = 15; m >= 0; m -= 5) {
      const px = x(now - m * 60000);
      g.beginPath();
      g.moveTo(px, top);
      g.lineTo(px, bottom);
      g.stroke();
      g.fillText(m ? `-${m}′` : t('status.now'), Math.min(Math.max(px, left + 10), right - 10), bottom + 3);
    }
    if (hasSinr) {
      g.textAlign = 'left';
      g.textBaseline = 'middle';
      for (const v of [0, 13, 20]) g.fillText(String(v), right + 4, ySinr(v));
    }

    // The held best and worst, dashed.
    if (state.hold) {
      g.setLineDash([5, 4]);
      g.lineWidth = 1.5;
      g.strokeStyle = fg;
      if (state.hold.metric === metric) {
        for (const v of [state.hold.best, state.hold.worst]) {
          g.beginPath();
          g.moveTo(left, y(v));
          g.lineTo(right, y(v));
          g.stroke();
        }
      }
      g.setLineDash([]);
    }

    function plot(valueOf, yOf, colour, width2) {
      g.strokeStyle = colour;
      g.fillStyle = colour;
      g.lineWidth = width2;
      let prev = null;
      g.beginPath();
      for (const s of state.history) {
        const v = valueOf(s);
        if (v === null) {
          prev = null;
          continue;
        }
        const px = x(s.t);
        const py = yOf(v);
        if (prev && s.t - prev.t <= GAP_BREAK_MS) g.lineTo(px, py);
        else g.moveTo(px, py);
        prev = s;
      }
      g.stroke();
      const last = [...state.history].reverse().find((s) => valueOf(s) !== null);
      if (last) {
        g.beginPath();
        g.arc(x(last.t), yOf(valueOf(last)), 3, 0, 2 * Math.PI);
        g.fill();
      }
    }
    plot((s) => (s.metric === metric ? s.main : null), y, accent, 2);
    if (hasSinr) plot((s) => s.sinr, ySinr, '#8250df', 1.5);

    $('st-legend').textContent = latest
      ? [t(`status.m.${metric}`) + ` (${band.unit})`, hasSinr ? t('status.legendSinr') : ''].filter(Boolean).join(' · ')
      : t('status.noFigures');
  }

  // ---- wiring ---------------------------------------------------------------

  function toggleHold() {
    state.hold = state.hold ? null : S.holdOf(state.history, Date.now());
    renderHold();
    drawChart();
  }

  $('st-hold').addEventListener('click', toggleHold);
  document.addEventListener('tabshown', () => {
    updateActivity();
    if (shown()) drawChart();
  });
  document.addEventListener('visibilitychange', updateActivity);
  document.addEventListener('connected', () => {
    state.ids = null; // perhaps another modem, or another SIM
    renderUpdated();
    poller.kick();
  });
  document.addEventListener('langchange', render);
  window.addEventListener('resize', () => {
    if (shown()) drawChart();
  });
  render();
  updateActivity();
})();
