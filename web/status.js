// The Status view: registration, operator, the serving cell's figures, SIM
// and modem at a glance, and a chart of the signal for aiming an antenna.
// The SIM and modem are read once per connection, which also tells the
// modem's maker; the serving cell every second while the view is on screen
// and the page in front, with the maker's own command where it has one
// (cell.js) and the standard ones otherwise; registration and operator every
// few seconds. One command at a time, never a round before the last one is
// answered, nothing while the view is hidden. When no figures come, the view
// says why: not connected, the router busy with another command, or the
// modem silent.
(() => {
  'use strict';

  const POLL_MS = 1000; // a round of the serving cell
  const MIN_GAP_MS = 250; // after a round that took longer than POLL_MS
  const SLOW_MS = 10000; // registration and operator
  const TICK_MS = 1000; // the words that count seconds
  // The modem's silence is said once nothing came from it for this long while
  // a command of the view was out; a modem answers in well under a second.
  const SILENT_MS = 8000;
  const STALE_MS = 4000; // figures older than this are greyed
  const CHART_HEIGHT_PX = 260;
  const GAP_BREAK_MS = 5000; // a longer pause breaks the chart's line
  const MAKER_FAILS_MAX = 3; // answers the maker's command may fail before the standard ones take over

  const S = TarvexSignal;
  const C = TarvexCell;
  const con = window.TarvexConsole;
  const I = TarvexI18n;
  const { t } = I;
  const $ = (id) => document.getElementById(id);
  const DASH = '—';

  const state = {
    ids: null, // the SIM and modem, once per connection
    maker: null, // 'quectel', 'simcom', 'fibocom' or null
    makerFails: 0,
    no5greg: false, // the modem refuses AT+C5GREG?
    serving: null, // the last serving cell read (cell.js's shape)
    reg: null, // { creg, cereg, c5greg, cops }
    slowAt: 0, // when registration and operator were last read
    history: [],
    hold: null,
    updated: null, // when the last figures came
    heardAt: Date.now(), // when the modem last answered
    asking: false, // a command of the view is out
    failed: false, // the last command got no answer from the modem
  };

  // ---- asking the modem -----------------------------------------------------

  async function ask(command) {
    state.asking = true;
    const { text } = await con.request(command);
    state.asking = false;
    state.failed = !S.modemAnswered(text, command);
    if (!state.failed) state.heardAt = Date.now();
    return text;
  }

  // The operator in its long name, unless its number names it: a modem set
  // to short or numeric names is switched for one question and then put
  // back as it was.
  async function readOperator() {
    let op = S.parseOperator(await ask('AT+COPS?'));
    if (op && op.format === 2 && C.operatorName(op.oper, 'en')) return { ...op, plmn: op.oper };
    if (op && op.format !== null && op.format !== 0 && op.oper !== null) {
      const was = op.format;
      const plmn = was === 2 ? op.oper : null;
      await ask('AT+COPS=3,0');
      const named = S.parseOperator(await ask('AT+COPS?'));
      await ask(`AT+COPS=3,${was}`);
      if (named && named.oper !== null) op = { ...named, plmn };
    }
    return op;
  }

  async function readIdentities() {
    const ids = {};
    ids.cpin = S.parseCpin(await ask('AT+CPIN?'));
    ids.imsi = S.parseIdentity(await ask('AT+CIMI'), '+CIMI');
    ids.iccid = S.parseIdentity(await ask('AT+CCID'), '+CCID');
    ids.imei = S.parseIdentity(await ask('AT+CGSN'), '+CGSN');
    ids.manufacturer = S.parseIdentity(await ask('AT+CGMI'), '+CGMI');
    ids.model = S.parseIdentity(await ask('AT+CGMM'), '+CGMM');
    ids.revision = S.parseIdentity(await ask('AT+CGMR'), '+CGMR');
    return ids;
  }

  async function readC5greg() {
    if (state.no5greg) return null;
    const text = await ask('AT+C5GREG?');
    const reg = S.parseRegistration(text, '+C5GREG');
    if (!reg && !state.failed) state.no5greg = true; // refused: an LTE modem
    return reg;
  }

  // The serving cell with the standard commands.
  async function readStandard() {
    const cesq = S.parseCesq(await ask('AT+CESQ'));
    const csq = S.parseCsq(await ask('AT+CSQ'));
    const cereg = S.parseRegistration(await ask('AT+CEREG?'), '+CEREG');
    const c5greg = await readC5greg();
    state.reg = { ...(state.reg || {}), cereg, c5greg };
    const act = state.reg.cops ? state.reg.cops.act : null;
    return C.standardServing({ csq, cesq, cereg, c5greg, act });
  }

  // The serving cell with the maker's command; null when it gives nothing
  // usable, and after a few such answers the standard commands take over.
  async function readMaker() {
    const m = C.MAKERS[state.maker];
    const s = m.parse(await ask(m.command));
    if (s && (s.lte || s.nr)) {
      state.makerFails = 0;
      return s;
    }
    if (!state.failed) state.makerFails += 1; // the modem answered, with nothing we can read
    return null;
  }

  async function readRegistration(standard) {
    const reg = { ...(state.reg || {}) };
    reg.creg = S.parseRegistration(await ask('AT+CREG?'), '+CREG');
    if (!standard) {
      reg.cereg = S.parseRegistration(await ask('AT+CEREG?'), '+CEREG');
      reg.c5greg = await readC5greg();
    }
    reg.cops = await readOperator();
    state.reg = reg;
  }

  async function round() {
    if (!con.isOpen()) {
      render();
      return;
    }
    if (!state.ids) {
      state.ids = await readIdentities();
      state.maker = C.makerOf(state.ids.manufacturer, state.ids.model);
      state.makerFails = 0;
      state.no5greg = false;
      state.slowAt = 0;
    }
    const useMaker = state.maker && state.makerFails < MAKER_FAILS_MAX;
    let serving = useMaker ? await readMaker() : null;
    const standard = !serving;
    if (standard) serving = await readStandard();
    if (Date.now() - state.slowAt >= SLOW_MS) {
      await readRegistration(standard);
      state.slowAt = Date.now();
    }
    if (!con.isOpen()) return; // the answers were the lost connection's
    state.serving = { ...serving, standard };
    const now = Date.now();
    if (serving.lte || serving.nr || serving.rssi !== undefined) {
      const sample = S.sampleOf(now, serving, C.cellKey(serving));
      sample.cellLabel = cellLabel(serving);
      if (sample.metric) {
        state.updated = now;
        S.pushSample(state.history, sample);
      }
    }
    render();
  }

  function cellLabel(s) {
    const radio = s.nr && s.nr.pci !== null ? s.nr : s.lte;
    if (radio && radio.pci !== null) return `PCI ${radio.pci}`;
    if (radio && radio.cell) return radio.cell;
    return '';
  }

  const poller = S.createPoller({ round, intervalMs: POLL_MS, minGapMs: MIN_GAP_MS });

  // ---- what is shown --------------------------------------------------------

  const pane = () => $('pane-status');
  const shown = () => !pane().hidden && document.visibilityState === 'visible';

  let ticker = null;
  function updateActivity() {
    const on = shown();
    if (on && !poller.active && !state.asking) state.heardAt = Date.now(); // no silence while away
    poller.setActive(on);
    clearInterval(ticker);
    ticker = on ? setInterval(renderState, TICK_MS) : null;
    renderState();
  }

  // The registration that says most: 5G, then LTE, then the circuit domain,
  // the first that is registered, else the first that answered.
  function overall(reg) {
    const all = [reg.c5greg, reg.cereg, reg.creg].filter(Boolean);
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
  function setCode(el, hex) {
    el.textContent = hex === null || hex === undefined ? DASH : hex;
    if (hex === null || hex === undefined) return;
    const dec = document.createElement('span');
    dec.className = 'dec';
    dec.textContent = String(parseInt(hex, 16));
    el.append(dec);
  }

  const TECH_NAMES = { LTE: 'LTE', NSA: '5G NSA', SA: '5G SA', UMTS: '3G', GSM: '2G' };

  // The operator as the SIM's country names it, with its network code: the
  // modem's own name only for a network the page does not know.
  function operatorShown() {
    const reg = state.reg || {};
    const s = state.serving || {};
    const cops = reg.cops || null;
    const best = overall(reg);
    const home = best && best.state === 'home' && state.ids ? C.homePlmn(state.ids.imsi) : null;
    const plmn = s.plmn || (cops && cops.plmn) || home;
    const name = C.operatorName(plmn, I.lang) || (cops && cops.format !== 2 ? cops.oper : null);
    return { name: name || (cops ? cops.oper : null), plmn: name && plmn ? plmn : null };
  }

  function renderNetwork() {
    const reg = state.reg || {};
    const s = state.serving || {};
    const best = overall(reg);
    setText('st-reg', best ? t(`status.reg.${best.state}`) : null, best ? REG_CLASS[best.state] || null : null);
    const op = operatorShown();
    setText('st-oper', op.name);
    $('st-plmn').textContent = op.plmn || '';
    const act = reg.cops && reg.cops.act !== null ? reg.cops.act : best ? best.act : null;
    setText('st-tech', TECH_NAMES[s.tech] || S.technology(act));
    for (const key of ['creg', 'cereg', 'c5greg']) {
      const r = reg[key] || null;
      setText(`st-${key}-state`, r ? t(`status.reg.${r.state}`) : null, r ? REG_CLASS[r.state] || null : null);
      // Over LTE the circuit domain reports the LTE cell again: said once, in its own row.
      const own = key !== 'creg' || !r || r.act === null || r.act < 7;
      setCode($(`st-${key}-area`), r && own ? r.area : null);
      setCode($(`st-${key}-cell`), r && own ? r.cell : null);
    }
  }

  // ---- the serving cell's tiles ---------------------------------------------

  // Per radio: [key, name key, unit, quality band]; RSRP and SINR first.
  const TILES = {
    nr: [['rsrp', 'status.m.ssrsrp', 'dBm', 'rsrp'], ['sinr', 'status.m.sssinr', 'dB', 'sinr'],
      ['rsrq', 'status.m.ssrsrq', 'dB', 'rsrq'], ['band', 'status.m.band'], ['pci', 'status.m.pci'],
      ['arfcn', 'status.m.arfcn'], ['cell', 'status.m.cell']],
    lte: [['rsrp', 'status.m.rsrp', 'dBm', 'rsrp'], ['sinr', 'status.m.sinr', 'dB', 'sinr'],
      ['rsrq', 'status.m.rsrq', 'dB', 'rsrq'], ['rssi', 'status.m.rssi', 'dBm'], ['band', 'status.m.band'],
      ['pci', 'status.m.pci'], ['earfcn', 'status.m.earfcn'], ['cell', 'status.m.cell']],
    // 2G and 3G: RSSI is all there is, and then it is worth its word.
    legacy: [['rssi', 'status.m.rssi', 'dBm', 'rssi']],
  };
  // What the standard commands can never tell: not shown as a row of dashes.
  const STANDARD_HIDES = { lte: ['sinr', 'band', 'pci', 'earfcn'], nr: ['band', 'pci', 'arfcn'], legacy: [] };

  function groupsOf(s) {
    if (s.tech === 'SA') return [['nr', s.nr]];
    if (s.tech === 'NSA') return [['nr', s.nr], ['lte', s.lte]];
    if (s.tech === 'LTE') return [['lte', s.lte]];
    if (s.tech === 'GSM' || s.tech === 'UMTS') return [['legacy', { rssi: s.rssi ?? null }]];
    return [['lte', null]];
  }

  function groupTitle(radio, tech) {
    if (radio === 'nr') return t(tech === 'NSA' ? 'status.group.nsa' : 'status.group.sa');
    if (radio === 'lte') return t(tech === 'NSA' ? 'status.group.anchor' : 'status.group.lte');
    return t('status.group.legacy', { tech: TECH_NAMES[tech] || '' });
  }

  function tileValue(key, unit, v) {
    if (v === null || v === undefined) return DASH;
    if (key === 'cell') return v;
    return unit ? `${v} ${unit}` : String(v);
  }

  function renderSignal() {
    const s = state.serving || { tech: null };
    const box = $('st-groups');
    const groups = groupsOf(s);
    const layout = groups.map(([r]) => r).join(',') + (s.standard ? ':std' : '');
    if (box.dataset.layout !== layout) {
      // Built anew only when the technology changes, so that the tiles stay
      // put while the figures move.
      box.dataset.layout = layout;
      box.replaceChildren(...groups.map(([radio]) => {
        const group = document.createElement('section');
        group.className = 'st-group';
        group.dataset.radio = radio;
        const h = document.createElement('h3');
        group.append(h);
        const tiles = document.createElement('div');
        tiles.className = 'st-tiles';
        for (const [key, , unit] of TILES[radio]) {
          if (s.standard && STANDARD_HIDES[radio].includes(key)) continue;
          const tile = document.createElement('div');
          // Figures with a quality get a word; the cell's particulars are smaller.
          tile.className = unit ? 'tile' : 'tile info';
          tile.dataset.key = key;
          tile.innerHTML = unit ? '<span class="name"></span><span class="value"></span><span class="word"></span>'
            : '<span class="name"></span><span class="value"></span>';
          tiles.append(tile);
        }
        group.append(tiles);
        return group;
      }));
    }
    for (const [radio, figures] of groups) {
      const group = box.querySelector(`.st-group[data-radio="${radio}"]`);
      group.querySelector('h3').textContent = groupTitle(radio, s.tech);
      for (const tile of group.querySelectorAll('.tile')) {
        const [key, nameKey, unit, band] = TILES[radio].find((x) => x[0] === tile.dataset.key);
        const v = figures ? figures[key] ?? null : null;
        const q = band ? S.quality(band, v) : null;
        tile.querySelector('.name').textContent = t(nameKey);
        const value = tile.querySelector('.value');
        if (key === 'cell') setCode(value, v);
        else value.textContent = tileValue(key, unit, v);
        // A particular this modem's answer does not carry (the cell of an
        // NR leg beside LTE, say) is left out rather than shown as a dash.
        tile.hidden = !unit && v === null && Boolean(figures);
        if (q) tile.dataset.quality = q;
        else delete tile.dataset.quality;
        const word = tile.querySelector('.word');
        if (word) word.textContent = q ? t(`status.q.${q}`) : '';
      }
    }
  }

  function renderIdentities() {
    const ids = state.ids || {};
    const cpinQ = { ready: 'excellent', pin: 'fair', puk: 'poor', locked: 'fair', missing: 'poor' };
    setText('st-cpin', ids.cpin ? t(`status.sim.${ids.cpin}`) : null, ids.cpin ? cpinQ[ids.cpin] : null);
    setText('st-imsi', ids.imsi);
    setText('st-iccid', ids.iccid);
    setText('st-imei', ids.imei);
    setText('st-maker', ids.manufacturer);
    setText('st-model', ids.model);
    setText('st-revision', ids.revision);
    const reader = state.maker && state.makerFails < MAKER_FAILS_MAX ? C.MAKERS[state.maker].command : null;
    setText('st-reader', reader || t('status.readerStandard'));
  }

  // Why no figures come, in words, or nothing when they do.
  function alertText(now) {
    if (!con.isOpen()) return t('status.offline');
    const busy = con.serverBusy();
    // Another command holds the router: its shell command, say, or the
    // user's own in another view. The modem is not to blame meanwhile.
    if (busy && (busy.owner === 'other' || busy.kind !== 'modem') && state.asking) {
      state.heardAt = Math.max(state.heardAt, now);
      return t(busy.owner === 'other' ? 'status.busyOther' : 'status.busyOwn',
        { kind: t(`status.kind.${busy.kind}`), s: busy.seconds });
    }
    if ((state.asking || state.failed) && now - state.heardAt >= SILENT_MS) {
      return t('status.silent', { s: Math.floor((now - state.heardAt) / 1000) });
    }
    return '';
  }

  function renderState() {
    const el = $('st-updated');
    if (!el) return;
    const now = Date.now();
    const parts = [];
    if (con.isOpen() && !poller.active) parts.push(t('status.paused'));
    if (state.updated) parts.push(t('status.updated', { time: I.time(new Date(state.updated)) }));
    el.textContent = parts.join(' · ');
    const alert = poller.active || !con.isOpen() ? alertText(now) : '';
    const box = $('st-alert');
    if (box.textContent !== alert) box.textContent = alert;
    box.hidden = !alert;
    const stale = Boolean(alert) || !state.updated || now - state.updated > STALE_MS;
    pane().classList.toggle('stale', stale);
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
    const unit = S.BANDS[S.BAND_OF[h.metric]].unit;
    const parts = [t('status.held', { time: I.time(new Date(h.t), false), metric: t(`status.m.${h.metric}`), best: h.best, worst: h.worst, avg: h.avg, unit })];
    if (h.sinrMetric) {
      parts.push(t('status.heldSinr', { metric: t(`status.m.${h.sinrMetric}`), best: h.sinrBest, worst: h.sinrWorst, avg: h.sinrAvg }));
    }
    out.textContent = parts.join(' · ');
  }

  function render() {
    $('st-chart').setAttribute('aria-label', t('status.chartLabel'));
    renderNetwork();
    renderSignal();
    renderIdentities();
    renderState();
    renderHold();
    drawChart();
  }

  // ---- the chart --------------------------------------------------------------

  // Colours shared with the legend: CSS custom properties of the chart.
  function colours(canvas) {
    const style = getComputedStyle(canvas);
    const v = (name, fallback) => style.getPropertyValue(name).trim() || fallback;
    return {
      fg: style.color,
      muted: v('--muted', '#667085'),
      grid: v('--line', '#d8dde5'),
      main: v('--chart-main', '#1f6feb'),
      sinr: v('--chart-sinr', '#8250df'),
      mark: v('--chart-mark', '#667085'),
    };
  }

  function renderLegend(c, metric, sinrMetric) {
    const items = [];
    const key = (cls, colour, text) => {
      const li = document.createElement('li');
      const sw = document.createElement('span');
      sw.className = `key ${cls}`;
      sw.style.setProperty('--key', colour);
      sw.setAttribute('aria-hidden', 'true');
      li.append(sw, document.createTextNode(text));
      items.push(li);
    };
    if (metric) key('line', c.main, `${t(`status.m.${metric}`)} (${S.BANDS[S.BAND_OF[metric]].unit})`);
    if (sinrMetric) key('line', c.sinr, `${t(`status.m.${sinrMetric}`)} (dB)`);
    key('mark', c.mark, t('status.legendCell'));
    if (state.hold) key('held', c.fg, t('status.legendHeld'));
    $('st-legend').replaceChildren(...items);
  }

  function drawChart() {
    const canvas = $('st-chart');
    canvas.dataset.samples = String(state.history.length);
    const changes = S.cellChanges(state.history);
    canvas.dataset.cellChanges = String(changes.length);
    const latest = [...state.history].reverse().find((s) => s.metric);
    const metric = latest ? latest.metric : null;
    const sinrMetric = latest ? latest.sinrMetric : null;
    const c = colours(canvas);
    renderLegend(c, metric, sinrMetric);
    $('st-nofigures').hidden = Boolean(latest);
    const width = canvas.clientWidth;
    if (!width) return; // not on screen
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(CHART_HEIGHT_PX * ratio);
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.font = '11px system-ui, sans-serif';
    g.clearRect(0, 0, width, CHART_HEIGHT_PX);

    const left = 38;
    const right = width - 8;
    const main = { top: 16, bottom: 142 };
    const low = { top: 170, bottom: 232 };
    const axisY = 240;
    const now = Date.now();
    const span = S.chartSpan(state.history, now);
    const spanMs = span.minutes * 60000;
    canvas.dataset.spanMinutes = String(span.minutes);
    const x = (tm) => left + ((tm - (now - spanMs)) / spanMs) * (right - left);
    const scaleOf = (band, panel) => (v) => panel.bottom - ((Math.min(Math.max(v, band.min), band.max) - band.min) / (band.max - band.min)) * (panel.bottom - panel.top);
    const mainBand = S.BANDS[metric ? S.BAND_OF[metric] : 'rsrp'];
    const sinrBand = S.BANDS.sinr;
    const y = scaleOf(mainBand, main);
    const ySinr = scaleOf(sinrBand, low);

    // Each panel's quality bands, its scale and its unit.
    function panel(band, yOf, p, unit) {
      const edges = [band.max, ...band.steps, band.min];
      g.globalAlpha = 0.16;
      S.LEVELS.forEach((level, i) => {
        g.fillStyle = S.LEVEL_COLOURS[level];
        g.fillRect(left, yOf(edges[i]), right - left, yOf(edges[i + 1]) - yOf(edges[i]));
      });
      g.globalAlpha = 1;
      g.fillStyle = c.fg;
      g.textAlign = 'right';
      g.textBaseline = 'middle';
      for (const v of band.steps) g.fillText(String(v), left - 4, yOf(v));
      g.textAlign = 'left';
      g.textBaseline = 'bottom';
      g.fillText(unit, 2, p.top - 3);
    }
    panel(mainBand, y, main, mainBand.unit);
    panel(sinrBand, ySinr, low, sinrBand.unit);

    // Minutes along the bottom, in the page's language.
    g.strokeStyle = c.grid;
    g.lineWidth = 1;
    g.fillStyle = c.fg;
    g.textBaseline = 'top';
    for (let m = span.minutes; m >= 0; m -= span.step) {
      const px = x(now - m * 60000);
      g.beginPath();
      g.moveTo(px, main.top);
      g.lineTo(px, low.bottom);
      g.stroke();
      // On a narrow chart every other minute is named; the ends always are.
      const roomy = (right - left) / (span.minutes / span.step) >= 64;
      const named = roomy || m === 0 || ((span.minutes - m) / span.step) % 2 === 0;
      if (!named) continue;
      g.textAlign = m === span.minutes ? 'left' : m === 0 ? 'right' : 'center';
      g.fillText(m ? t('status.minAgo', { m }) : t('status.now'), px, axisY);
    }

    // Where the serving cell changed: a dashed line across both panels.
    g.strokeStyle = c.mark;
    g.fillStyle = c.mark;
    g.setLineDash([3, 3]);
    g.textAlign = 'left';
    g.textBaseline = 'top';
    for (const s of changes) {
      const px = x(s.t);
      g.beginPath();
      g.moveTo(px, main.top);
      g.lineTo(px, low.bottom);
      g.stroke();
      if (s.cellLabel) g.fillText(s.cellLabel, Math.min(px + 3, right - 50), main.top + 1);
    }
    g.setLineDash([]);

    // The held best, worst (dashed) and average (dotted) of the minute.
    const h = state.hold;
    if (h) {
      g.strokeStyle = c.fg;
      g.lineWidth = 1.2;
      const rule = (yv, dash) => {
        g.setLineDash(dash);
        g.beginPath();
        g.moveTo(left, yv);
        g.lineTo(right, yv);
        g.stroke();
      };
      if (h.metric === metric) {
        rule(y(h.best), [6, 4]);
        rule(y(h.worst), [6, 4]);
        rule(y(h.avg), [1, 3]);
      }
      if (h.sinrMetric && h.sinrMetric === sinrMetric) {
        rule(ySinr(h.sinrBest), [6, 4]);
        rule(ySinr(h.sinrWorst), [6, 4]);
        rule(ySinr(h.sinrAvg), [1, 3]);
      }
      g.setLineDash([]);
    }

    function plot(valueOf, yOf, colour) {
      g.strokeStyle = colour;
      g.fillStyle = colour;
      g.lineWidth = 2;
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
    if (metric) plot((s) => (s.metric === metric ? s.main : null), y, c.main);
    if (sinrMetric) plot((s) => (s.sinrMetric === sinrMetric ? s.sinr : null), ySinr, c.sinr);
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
    state.heardAt = Date.now();
    state.asking = false;
    state.failed = false;
    render();
    poller.kick();
  });
  document.addEventListener('serverbusy', renderState);
  document.addEventListener('langchange', render);
  window.addEventListener('resize', () => {
    if (shown()) drawChart();
  });
  render();
  updateActivity();
})();
