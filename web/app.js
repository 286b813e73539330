// Browser side of the modem console: one WebSocket to the router, every
// command sent in the JSON form with its own msg_id, one reply per command.
(() => {
  'use strict';

  const DEFAULT_WS_PORT = 8765;
  const MAX_LOG_ENTRIES = 200;
  const MAX_HISTORY = 50;
  const SMS_SINGLE_UNITS = 70; // UTF-16 units of one message
  const SMS_PART_UNITS = 67; // beside the header that links the parts
  const SMS_PARTS_MAX = 10; // the router refuses a longer text whole
  // Handshakes failed in a row, with the page's server up, before the page
  // shows the token or address notice (a restarting server fails one).
  const REFUSALS_BEFORE_NOTICE = 2;
  // The status line the router puts after shell output it had to cut.
  const OUTPUT_CUT_LINE = '输出过长，已截断';
  const OUTPUT_KEPT_KIB = 64;
  const VALID_ADDRESS = /^wss?:\/\/[^\s/?#]+/i;
  const PHONE_NUMBER = /^\+?\d+$/;

  // Every wait on the router has a deadline. Tests shorten them through
  // window.TarvexTestTiming, set before the scripts run.
  const TIMING = Object.freeze({
    retryMinMs: 1000,
    retryMaxMs: 15000,
    connectMs: 10000, // a handshake that hangs (a stopped server) is given up
    probeMs: 5000, // the HTTP checks that tell an address from a token
    watchMs: 500, // how often deadlines, silence and the countdown are looked at
    // Pings never reach page code: the page asks SERVER_INFO itself, which
    // the router answers at once whatever it is busy with. It asks when a
    // request has waited this long without a frame, or while the router is
    // busy with another client's command, and when the connection was idle
    // this long; no frame within answerMs of asking is a stopped server.
    busyProbeMs: 3000,
    idleProbeMs: 20000,
    answerMs: 5000,
    // A server too old to say that it is busy answers SERVER_INFO only in
    // its turn: then only this much silence with nothing of the user's
    // waiting is a stall.
    stallMs: 40000,
    replyMarginMs: 5000, // beside each command's own deadline on the router
    atMs: 30000, // the modem tool's deadline (the direct exchange takes 5 s)
    shellDefaultMs: 60000, // unless SERVER_INFO says SHELL_TIMEOUT
    smsBaseMs: 5000, // AT+CMGF=0
    smsPartMs: 13000, // the "> " prompt and the verdict, per part
    ...(window.TarvexTestTiming || {}),
  });

  const $ = (id) => document.getElementById(id);
  const { t } = TarvexI18n;

  const state = {
    ws: null,
    retries: 0,
    retryTimer: null,
    retryAt: 0, // when the next attempt starts, 0 when none is planned
    refusals: 0,
    lastFrameAt: 0,
    probeAt: 0, // when the SERVER_INFO out was sent, 0 when none is
    busy: null, // the last SERVER_INFO's busy, with the time it came (at)
    tellsBusy: false, // this server says in SERVER_INFO whether it is busy
    attemptUntil: 0, // the deadline of the connection attempt under way
    cause: null, // why the last connection ended: 'noAnswer', 'closed' or null
    lostSeq: 0, // counts lost connections, so a late diagnosis knows it is late
    lastReplyAt: 0, // this tab's commands run one after another on the router
    shellMs: TIMING.shellDefaultMs,
    auth: null, // the token settings (TarvexAuth.mount)
    seq: 0,
    pending: new Map(), // msg_id -> log entry, in send order
    sealOn: sessionStorage.getItem('seal.on') === '1',
    key: sessionStorage.getItem('seal.key') || '',
    keySent: false, // this tab has set a key on the server since it last cleared one
  };

  // ---- connection ---------------------------------------------------------

  function defaultUrl() {
    const host = location.hostname || '127.0.0.1';
    return `ws://${host.includes(':') ? `[${host}]` : host}:${DEFAULT_WS_PORT}`;
  }

  // An empty or missing setting means the default.
  function serverUrl() {
    return localStorage.getItem('server.url') || defaultUrl();
  }

  // The badge's text is kept as a key and its values, so that it can be
  // said again in another language. The live region hears a change of
  // state, not every tick of a countdown.
  let badgeText = ['conn.offline'];

  function setBadge(kind, key, params) {
    const badge = $('conn');
    const changed = badge.dataset.state !== kind || badgeText[0] !== key;
    badge.dataset.state = kind;
    badgeText = [key, params];
    badge.textContent = t(key, params);
    if (changed) $('conn-live').textContent = t(key, params);
  }

  // The button keeps its place when not shown, so the header never jumps.
  function showRetry(on) {
    $('conn-retry').classList.toggle('away', !on);
    $('conn-retry').disabled = !on;
  }

  // The address notice: the page's own server answers, the WebSocket address does not.
  function showAddressNotice(url) {
    $('addr-message').textContent = t('conn.addressNotice', { url });
    $('addr-reset').hidden = url === defaultUrl();
    $('addr-state').hidden = false;
  }

  function hideAddressNotice() {
    $('addr-state').hidden = true;
  }

  function detach(ws) {
    ws.onopen = null;
    ws.onmessage = null;
    ws.onclose = null;
    ws.onerror = null;
    try {
      ws.close();
    } catch (e) {
      // already closing
    }
  }

  // Whether something answers HTTP at a WebSocket address: a refused or
  // unreachable port rejects, any answer at all resolves.
  async function portAnswers(url) {
    try {
      const u = new URL(url);
      const scheme = u.protocol === 'wss:' ? 'https:' : 'http:';
      await fetch(`${scheme}//${u.host}/`, { mode: 'no-cors', cache: 'no-store', signal: AbortSignal.timeout(TIMING.probeMs) });
      return true;
    } catch (e) {
      return false;
    }
  }

  // Why a handshake failed, as well as a page can tell: a browser hides the
  // reason. 'offline' when the page's own server is gone too; 'address' when
  // it answers but nothing answers at the address (or the address is the
  // page's web server itself); 'refused' when the console's port answered
  // and still refused: with this design, for its token.
  async function diagnose(url) {
    if (!(await TarvexAuth.serverAnswers(TIMING.probeMs))) return 'offline';
    let u;
    try {
      u = new URL(url);
    } catch (e) {
      return 'address';
    }
    if (u.host === location.host) return 'address';
    return (await portAnswers(url)) ? 'refused' : 'address';
  }

  // While an attempt runs after a lost connection the badge keeps saying
  // why, and counts down the attempt's deadline.
  function showAttempt() {
    const s = Math.max(1, Math.ceil((state.attemptUntil - Date.now()) / 1000));
    if (state.cause === 'noAnswer') setBadge('closed', 'conn.noAnswerTrying', { s });
    else if (state.cause === 'closed') setBadge('closed', 'conn.retryingNow', { s });
    else setBadge('connecting', 'conn.connecting');
  }

  function connect() {
    clearTimeout(state.retryTimer);
    state.retryAt = 0;
    state.attemptUntil = Date.now() + TIMING.connectMs;
    showAttempt();
    showRetry(Boolean(state.cause));
    const url = serverUrl();
    let ws;
    try {
      if (!VALID_ADDRESS.test(url)) throw new Error('not a WebSocket address');
      const { url: withToken, protocols } = TarvexAuth.connectArgs(url);
      ws = new WebSocket(withToken, protocols);
    } catch (e) {
      setBadge('closed', 'conn.badAddress');
      showAddressNotice(url);
      showRetry(true);
      return;
    }
    state.ws = ws;
    let opened = false;
    const handshakeTimer = setTimeout(() => {
      if (state.ws === ws && !opened) lost(ws, false, true);
    }, TIMING.connectMs);
    ws.onopen = () => {
      clearTimeout(handshakeTimer);
      opened = true;
      state.retries = 0;
      state.refusals = 0;
      state.lastFrameAt = Date.now();
      state.probeAt = 0;
      state.attemptUntil = 0;
      state.cause = null;
      setBusy(null);
      TarvexAuth.hideRefused();
      hideAddressNotice();
      showRetry(false);
      setBadge('open', 'conn.open');
      document.dispatchEvent(new CustomEvent('connected'));
      dispatch(TarvexAuth.INFO_COMMAND, { probe: true, onReply: (text, result) => { if (result !== 'lost') applyServerInfo(text); } });
    };
    ws.onmessage = (ev) => {
      state.lastFrameAt = Date.now();
      if (typeof ev.data === 'string') handleReply(ev.data);
    };
    ws.onclose = () => {
      clearTimeout(handshakeTimer);
      lost(ws, opened, false);
    };
  }

  // The connection is gone (closed, silent, or never opened): what was
  // waiting for a reply learns that it may have run, and the next attempt is
  // counted down at once, with a button to try now. Why a handshake failed is
  // looked into meanwhile; the router refusing this page stops the retries.
  // noAnswer: the router stopped answering rather than closing.
  async function lost(ws, opened, noAnswer) {
    if (state.ws !== ws) return; // replaced by a newer connection
    state.ws = null;
    detach(ws);
    state.probeAt = 0;
    setBusy(null);
    for (const entry of state.pending.values()) finishLost(entry);
    state.pending.clear();
    const seq = ++state.lostSeq;
    state.cause = noAnswer ? 'noAnswer' : 'closed';
    planRetry(noAnswer ? 'conn.noAnswer' : 'conn.retrying');
    if (opened || noAnswer) {
      state.refusals = 0;
      return;
    }
    const url = serverUrl();
    const why = await diagnose(url);
    if (seq !== state.lostSeq || (state.ws && state.ws.readyState === WebSocket.OPEN)) return; // stale
    if (why === 'offline') {
      state.refusals = 0;
      return;
    }
    state.refusals += 1;
    if (state.refusals < REFUSALS_BEFORE_NOTICE) return;
    if (why === 'refused') {
      // Refused, not offline: retrying would only fail the same way.
      clearTimeout(state.retryTimer);
      state.retryAt = 0;
      if (state.ws) {
        detach(state.ws);
        state.ws = null;
      }
      hideAddressNotice();
      showRetry(false);
      setBadge('refused', TarvexAuth.showRefused());
      return;
    }
    TarvexAuth.hideRefused();
    showAddressNotice(url);
    state.retryKey = 'conn.unreachable';
    showCountdown();
  }

  function planRetry(key) {
    const delay = Math.min(TIMING.retryMinMs * 2 ** state.retries, TIMING.retryMaxMs);
    state.retries += 1;
    state.retryAt = Date.now() + delay;
    state.retryKey = key;
    showCountdown();
    showRetry(true);
    state.retryTimer = setTimeout(connect, delay);
  }

  function showCountdown() {
    if (state.retryAt) {
      const s = Math.max(1, Math.ceil((state.retryAt - Date.now()) / 1000));
      setBadge('closed', state.retryKey, { s });
    } else if (state.ws && state.ws.readyState === WebSocket.CONNECTING) {
      showAttempt();
    }
  }

  function reconnect() {
    const old = state.ws;
    if (old) {
      state.ws = null;
      detach(old);
      for (const entry of state.pending.values()) finishLost(entry);
      state.pending.clear();
    }
    state.retries = 0;
    state.refusals = 0;
    state.lostSeq += 1; // a diagnosis under way is no longer this attempt's
    TarvexAuth.hideRefused();
    hideAddressNotice();
    connect();
  }

  // What the last SERVER_INFO said of a command holding the router; the
  // badge says "busy" while it is another client's.
  function setBusy(busy) {
    const before = JSON.stringify(state.busy && { ...state.busy, at: 0 });
    state.busy = busy ? { ...busy, at: Date.now() } : null;
    if (JSON.stringify(state.busy && { ...state.busy, at: 0 }) !== before) {
      document.dispatchEvent(new CustomEvent('serverbusy'));
    }
    if (isOpen()) {
      if (state.busy && state.busy.owner === 'other') setBadge('busy', 'conn.busy');
      else setBadge('open', 'conn.open');
    }
  }

  function sendProbe() {
    state.probeAt = Date.now();
    const sent = dispatch(TarvexAuth.INFO_COMMAND, {
      probe: true,
      onReply: (text, result) => {
        state.probeAt = 0;
        if (result !== 'lost') applyServerInfo(text);
      },
    });
    if (!sent) state.probeAt = 0;
  }

  // Deadlines of commands, silence of the connection and the countdown, once
  // a watch period.
  function watch() {
    const now = Date.now();
    // A user's command still within its deadline: the router may be busy
    // with it. The page's own requests do not count, or a stopped router
    // would never be found out while one of them waits.
    let waiting = false;
    // The router runs commands one at a time: each one's time starts when
    // the one before it answered, or was due to.
    let before = state.lastReplyAt;
    for (const entry of state.pending.values()) {
      if (entry.probe) continue;
      entry.deadline = Math.max(entry.sentAt, before) + entry.ownMs + TIMING.replyMarginMs;
      before = entry.deadline;
      if (now < entry.deadline) waiting = waiting || !entry.onReply;
      else if (!entry.overdue) noReply(entry);
    }
    const ws = state.ws;
    if (ws && ws.readyState === WebSocket.OPEN) {
      const silent = now - state.lastFrameAt;
      const asked = [...state.pending.values()].some((e) => !e.probe);
      const otherBusy = state.busy && state.busy.owner === 'other';
      if (state.probeAt) {
        if (state.lastFrameAt < state.probeAt && now - state.probeAt >= TIMING.answerMs) {
          // The router answers SERVER_INFO at once whatever it runs: silence is
          // a stopped router. One too old to say so may be busy in its turn.
          if (state.tellsBusy || (!waiting && silent >= TIMING.stallMs)) lost(ws, true, true);
        }
      } else if (((asked || otherBusy) && silent >= TIMING.busyProbeMs) || silent >= TIMING.idleProbeMs) {
        sendProbe();
      }
      if (state.busy && now - state.busy.at > TIMING.busyProbeMs + TIMING.answerMs) {
        setBusy(null); // what was said of it is too old to stand
      }
    }
    showCountdown();
  }

  // The server's answer to TarvexAuth.INFO_COMMAND: hides the Shell tab when
  // the router refuses shell commands, takes its shell deadline, and whether
  // a command holds it. An older server's answer changes nothing.
  function applyServerInfo(text) {
    const info = TarvexAuth.parseInfo(text);
    if (!info) return;
    if (info.shellTimeoutS) state.shellMs = info.shellTimeoutS * 1000;
    state.tellsBusy = info.busy !== undefined;
    if (state.tellsBusy) setBusy(info.busy);
    const tab = document.querySelector('.tabs [role="tab"][data-mode="shell"]');
    tab.hidden = !info.allowShell;
    if (tab.hidden && tab.getAttribute('aria-selected') === 'true') {
      showTab('at');
    }
  }

  // ---- sending ------------------------------------------------------------

  // How long the router may take for a command of this kind (an SMS says its own).
  function ownDeadlineMs(kind) {
    return kind === 'shell' ? state.shellMs : TIMING.atMs;
  }

  // Sends command with a log entry. False when not connected, so that the
  // caller keeps what was typed.
  function send(command, kind, shown, opts = {}) {
    const entry = addEntry(kind, shown || command);
    if (!isOpen()) {
      finish(entry, 'error', () => t('err.notConnected'));
      return false;
    }
    entry.onDone = opts.onDone;
    dispatch(command, entry, opts.ownMs ?? ownDeadlineMs(kind));
    return true;
  }

  const isOpen = () => Boolean(state.ws && state.ws.readyState === WebSocket.OPEN);

  // Sends one command; its reply goes to entry (a log entry, or an object
  // with onReply(text) for the page's own requests). False when not connected.
  function dispatch(command, entry, ownMs = TIMING.atMs) {
    if (!isOpen()) return false;
    const id = `${Date.now().toString(36)}-${++state.seq}`;
    const msg = { msg_id: id, cmd_to_send: command };
    if (state.sealOn && state.key) {
      msg.cmd_to_send = TarvexSeal.sealCommand(state.key, command);
      msg.pub_key = state.key;
      state.keySent = true;
    } else if (state.keySent) {
      msg.pub_key = ''; // clears the key this tab set, so replies come back readable
      state.keySent = false;
    }
    entry.sentAt = Date.now();
    entry.ownMs = ownMs;
    entry.id = id;
    state.pending.set(id, entry);
    state.ws.send(JSON.stringify(msg));
    return true;
  }

  // ---- replies ------------------------------------------------------------

  // An answer ends in the modem's or the server's status word.
  function answerState(text) {
    const t = text.replace(/[\s]+$/, '');
    if (/ok$/i.test(t)) return 'ok';
    return 'error';
  }

  function openIfSealed(text) {
    if (!text.startsWith('ENC:')) return { text, note: '' };
    if (!state.key) return { text, note: t('err.sealedOther') };
    const opened = TarvexSeal.openReply(state.key, text);
    if (opened === null) return { text, note: t('err.sealedBroken') };
    return { text: opened, note: '' };
  }

  // A command of this page was answered: whatever held the router before it
  // is over.
  function turnCame() {
    state.lastReplyAt = Date.now();
    if (state.busy && state.busy.owner === 'other') setBusy(null);
  }

  function oldestPending() {
    const first = state.pending.keys().next();
    if (first.done) return null;
    const entry = state.pending.get(first.value);
    state.pending.delete(first.value);
    return entry;
  }

  function handleReply(data) {
    let obj = null;
    try {
      obj = JSON.parse(data);
    } catch (e) {
      obj = null;
    }
    if (obj && typeof obj === 'object' && typeof obj.msg_id === 'string') {
      const entry = state.pending.get(obj.msg_id);
      if (!entry) return; // a reply for a request of an earlier connection
      state.pending.delete(obj.msg_id);
      if (!entry.probe) turnCame();
      const checked = obj.msg_check === TarvexSeal.msgCheck(obj.msg_id);
      const { text, note } = openIfSealed(String(obj.result ?? ''));
      const notes = [note, checked ? '' : t('err.check')];
      finish(entry, text === '无返回' ? 'error' : answerState(text), text, notes.filter(Boolean).join(' '), checked);
      return;
    }
    // The plain and bare forms carry no identifier; replies come in order.
    const entry = oldestPending();
    if (!entry) return;
    if (!entry.probe) turnCame();
    if (obj && typeof obj === 'object' && 'success' in obj) {
      const { text, note } = openIfSealed(String((obj.success ? obj.data : obj.error) ?? ''));
      finish(entry, obj.success ? 'ok' : 'error', text, note);
    } else {
      finish(entry, answerState(data), data);
    }
  }

  // ---- log ----------------------------------------------------------------

  const LOG_STATUS = { ok: 'OK', error: 'ERROR' };

  // What the page itself says in an entry is a function, said again in the
  // page's language; what the router says is a string, kept as it came.
  const say = (x) => (typeof x === 'function' ? x() : x);

  // shown: what was sent, as a string or a function (see say).
  function addEntry(kind, shown) {
    const li = document.createElement('li');
    li.dataset.state = 'pending';
    const meta = document.createElement('div');
    meta.className = 'meta';
    const time = document.createElement('time');
    const date = new Date();
    time.dateTime = date.toISOString();
    const k = document.createElement('span');
    k.className = 'kind';
    const cmd = document.createElement('span');
    cmd.className = 'cmd';
    cmd.textContent = say(shown);
    const status = document.createElement('span');
    status.className = 'status';
    meta.append(time, k, cmd, status);
    li.append(meta);
    const log = $('log');
    log.append(li);
    while (log.children.length > MAX_LOG_ENTRIES) log.firstElementChild.remove();
    const entry = { li, status, time, kindEl: k, cmdEl: cmd, shown, kind, date, result: 'pending' };
    li.tarvexEntry = entry;
    renderEntry(entry);
    showLatest(li);
    return entry;
  }

  // A new reply on a phone lands below the fold, and with the on-screen
  // keyboard open the visible part of the page is smaller still. While the
  // user types in a command line, the line stays at the top of the screen
  // with the newest reply right under it (the log shows the newest first),
  // so that a long output never pushes the line away.
  let latest = null;
  function keepInView() {
    if (!latest || !latest.isConnected) return;
    const active = document.activeElement;
    const line = active && active.closest ? active.closest('.cmdline') : null;
    if (line) line.scrollIntoView({ block: 'start' });
    else latest.scrollIntoView({ block: 'nearest' });
  }
  function showLatest(li) {
    latest = li;
    keepInView();
  }
  if (window.visualViewport) window.visualViewport.addEventListener('resize', keepInView);

  // Everything of an entry that depends on the page's language.
  function renderEntry(entry) {
    entry.time.textContent = TarvexI18n.time(entry.date);
    entry.cmdEl.textContent = say(entry.shown);
    entry.kindEl.textContent = t(`log.kind.${entry.kind}`);
    const r = entry.result;
    entry.status.textContent = r === 'pending' ? t('log.waiting') : LOG_STATUS[r] || t(`log.state.${r}`);
    if (entry.body) {
      entry.body.replaceChildren(...bodyOf(entry));
      // A long answer scrolls inside its box, which the keyboard must reach.
      for (const pre of entry.body.querySelectorAll('pre')) {
        if (pre.scrollHeight > pre.clientHeight) pre.tabIndex = 0;
      }
    }
  }

  // The answer as shown: on the English page the router's fixed Chinese
  // lines are translated, with the raw answer one click away.
  function bodyOf(entry) {
    const nodes = [];
    const text = say(entry.text);
    const own = typeof entry.text === 'function';
    const shown = TarvexI18n.lang === 'en' && !own ? TarvexI18n.translateAnswer(text) : text;
    if (text) {
      const pre = document.createElement('pre');
      pre.textContent = shown;
      nodes.push(pre);
    }
    if (shown !== text) {
      const raw = document.createElement('details');
      const summary = document.createElement('summary');
      summary.textContent = t('log.raw');
      const rawPre = document.createElement('pre');
      rawPre.textContent = text;
      raw.append(summary, rawPre);
      nodes.push(raw);
    }
    const notes = [];
    if (!own && text.split('\n').some((l) => l.trim() === OUTPUT_CUT_LINE)) {
      notes.push(t('log.cut', { kib: OUTPUT_KEPT_KIB }));
    }
    if (entry.noteKey) notes.push(t(entry.noteKey, entry.noteParams));
    if (entry.note) notes.push(entry.note);
    for (const n of notes) {
      const warn = document.createElement('div');
      warn.className = 'warn';
      warn.textContent = n;
      nodes.push(warn);
    }
    if (text) {
      const copy = document.createElement('button');
      copy.type = 'button';
      copy.className = 'ghost copy';
      copy.textContent = t('log.copy');
      copy.setAttribute('aria-label', t('log.copyLabel', { cmd: say(entry.shown) }));
      copy.addEventListener('click', () => copyText(shown, copy));
      nodes.push(copy);
    }
    return nodes;
  }

  // The clipboard API needs a secure context; a router's console is often
  // plain http on a LAN address, where only the older copy command works.
  async function copyText(text, button) {
    let done = false;
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
        done = true;
      }
    } catch (e) {
      done = false;
    }
    if (!done) {
      const area = document.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.className = 'sr-only';
      document.body.append(area);
      area.select();
      try {
        done = document.execCommand('copy');
      } catch (e) {
        done = false;
      }
      area.remove();
      button.focus();
    }
    button.textContent = t(done ? 'log.copied' : 'log.copyFailed');
    setTimeout(() => { button.textContent = t('log.copy'); }, 2000);
  }

  // text: the answer, a string as the router sent it or a function for the
  // page's own words (see say).
  function finish(entry, result, text, note, checked) {
    if (entry.onReply) {
      entry.onReply(say(text), result, note);
      return;
    }
    entry.result = result;
    entry.text = text;
    entry.note = note || '';
    entry.noteKey = null;
    entry.li.dataset.state = result;
    if (checked) entry.status.title = t('check.ok');
    if (!entry.body) {
      entry.body = document.createElement('div');
      entry.body.className = 'body';
      entry.li.append(entry.body);
    }
    renderEntry(entry);
    showLatest(entry.li);
    if (entry.onDone) entry.onDone(result);
  }

  // No reply within the deadline: said, but still waited for, since the
  // router may only be slow; a late reply replaces this.
  function noReply(entry) {
    entry.overdue = true;
    if (entry.onReply) return;
    entry.li.dataset.state = 'noreply';
    entry.result = 'noreply';
    entry.text = '';
    entry.noteKey = 'err.noReply';
    entry.noteParams = { s: Math.round((entry.deadline - entry.sentAt) / 1000) };
    if (!entry.body) {
      entry.body = document.createElement('div');
      entry.body.className = 'body';
      entry.li.append(entry.body);
    }
    renderEntry(entry);
  }

  // The connection went with the command on it: it may have run.
  function finishLost(entry) {
    if (entry.onReply) {
      entry.onReply(t('err.notConnected'), entry.probe ? 'lost' : 'error', '');
      return;
    }
    finish(entry, 'lost', '', '');
    entry.noteKey = entry.kind === 'sms' ? 'err.lostSms' : 'err.lost';
    renderEntry(entry);
  }

  // ---- command lines with history ------------------------------------------

  function readHistory(keyName) {
    try {
      const v = JSON.parse(localStorage.getItem(keyName) || '[]');
      return Array.isArray(v) ? v : [];
    } catch (e) {
      return [];
    }
  }

  // Each tab walks its own list (what was stored when it opened, then what
  // it sent); a command is added to the stored list as that list is now, so
  // another tab's commands are not overwritten. What was being typed before
  // ArrowUp comes back at the end of the list.
  function withHistory(input, name) {
    const keyName = `history.${name}`;
    let items = readHistory(keyName);
    let pos = items.length;
    let draft = '';
    input.addEventListener('keydown', (ev) => {
      if (ev.key !== 'ArrowUp' && ev.key !== 'ArrowDown') return;
      ev.preventDefault();
      if (pos === items.length) draft = input.value;
      pos = ev.key === 'ArrowUp' ? Math.max(0, pos - 1) : Math.min(items.length, pos + 1);
      input.value = pos === items.length ? draft : items[pos];
    });
    return (value) => {
      if (value && items[items.length - 1] !== value) items.push(value);
      if (items.length > MAX_HISTORY) items = items.slice(-MAX_HISTORY);
      const stored = readHistory(keyName);
      if (value && stored[stored.length - 1] !== value) stored.push(value);
      localStorage.setItem(keyName, JSON.stringify(stored.slice(-MAX_HISTORY)));
      pos = items.length;
      draft = '';
    };
  }

  function bindCommandLine(formId, inputId, name, wrap) {
    const input = $(inputId);
    const remember = withHistory(input, name);
    $(formId).addEventListener('submit', (ev) => {
      ev.preventDefault();
      const value = input.value.trim();
      if (!value) return;
      remember(value);
      // Kept when it could not be sent, to be sent again once connected.
      if (send(wrap(value), name, value)) input.value = '';
    });
  }

  // ---- SMS form -------------------------------------------------------------

  function smsProblem(parts) {
    return parts > SMS_PARTS_MAX ? t('sms.tooLong', { max: SMS_PARTS_MAX }) : '';
  }

  // The text field as the router reads it: everything after the destination,
  // commas included, except that a run of commas before it is a separator
  // and a text that begins and ends with a double quote loses them. Quoting
  // such a text (and one that begins with a comma) keeps it whole.
  function smsTextField(text) {
    const quoted = text.length >= 2 && text.startsWith('"') && text.endsWith('"');
    return quoted || text.startsWith(',') ? `"${text}"` : text;
  }

  // How many messages the router will send: the same cut as the server's,
  // on UTF-16 units (a JavaScript string's own), never between the two
  // halves of an emoji.
  function smsParts(text) {
    const units = text.length;
    if (units <= SMS_SINGLE_UNITS) return 1;
    let parts = 0;
    for (let at = 0; at < units; parts++) {
      let n = Math.min(SMS_PART_UNITS, units - at);
      const last = text.charCodeAt(at + n - 1);
      if (at + n < units && last >= 0xd800 && last <= 0xdbff) n--;
      at += n;
    }
    return parts;
  }

  function updateSmsCount() {
    const text = $('sms-text').value;
    const chars = [...text].length;
    const parts = smsParts(text);
    const shown = [t('sms.count', { chars, parts, max: SMS_PARTS_MAX })];
    const problem = smsProblem(parts);
    if (problem) shown.push(t('sms.cannot', { problem }));
    $('sms-count').textContent = shown.join(' · ');
  }

  // The SMS centre is the SIM card's: the modem tells it (AT+CSCA?) when the
  // field is empty.
  async function fillSmsc() {
    if ($('sms-smsc').value.trim()) return;
    const { result, text } = await window.TarvexConsole.request('AT+CSCA?');
    const m = result === 'ok' ? /\+CSCA:\s*"([^"]+)"/.exec(text) : null;
    if (m && PHONE_NUMBER.test(m[1]) && !$('sms-smsc').value.trim()) $('sms-smsc').value = m[1];
  }

  function bindSms() {
    $('sms-text').addEventListener('input', updateSmsCount);
    updateSmsCount();
    $('form-sms').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const smsc = $('sms-smsc').value.trim();
      const to = $('sms-to').value.trim();
      const text = $('sms-text').value;
      const parts = smsParts(text);
      const problem = smsProblem(parts);
      const numbersBad = !PHONE_NUMBER.test(smsc) || !PHONE_NUMBER.test(to);
      if (problem || numbersBad) {
        const entry = addEntry('sms', () => t('sms.shownTo', { to }));
        finish(entry, 'error', () => (problem ? t('sms.cannot', { problem: smsProblem(parts) }) : t('sms.numbers')));
        return;
      }
      localStorage.setItem('sms.smsc', smsc);
      // A sent text leaves the box, unless it was already changed.
      const onDone = (result) => {
        if (result === 'ok' && $('sms-text').value === text) {
          $('sms-text').value = '';
          updateSmsCount();
        }
      };
      send(`SEND_SMS,${smsc},${to},${smsTextField(text)}`, 'sms', () => t('sms.shown', { to, text }),
        { onDone, ownMs: TIMING.smsBaseMs + TIMING.smsPartMs * parts });
    });
    $('sms-smsc').value = localStorage.getItem('sms.smsc') || '';
  }

  // ---- tabs and settings ------------------------------------------------------

  const tabs = () => [...document.querySelectorAll('.tabs [role="tab"]')];

  // The views whose commands the log records; elsewhere it means nothing.
  const LOGGED_VIEWS = ['at', 'shell', 'sms'];

  function showTab(mode, focus) {
    for (const other of tabs()) {
      const on = other.dataset.mode === mode;
      other.setAttribute('aria-selected', String(on));
      other.tabIndex = on ? 0 : -1;
      if (on && focus) other.focus();
      const pane = $(`pane-${other.dataset.mode}`);
      if (pane) pane.hidden = !on;
    }
    $('log-area').hidden = !LOGGED_VIEWS.includes(mode);
    document.dispatchEvent(new CustomEvent('tabshown', { detail: { mode } }));
  }

  // The tab pattern: one tab stop for the list, arrow keys, Home and End
  // move between the visible tabs and show the one reached.
  function bindTabs() {
    for (const tab of tabs()) {
      const mode = tab.dataset.mode;
      if (!tab.id) tab.id = `tab-${mode}`;
      tab.setAttribute('aria-controls', `pane-${mode}`);
      tab.tabIndex = tab.getAttribute('aria-selected') === 'true' ? 0 : -1;
      const pane = $(`pane-${mode}`);
      if (pane) {
        pane.setAttribute('role', 'tabpanel');
        pane.setAttribute('aria-labelledby', tab.id);
      }
      tab.addEventListener('click', () => showTab(mode));
      tab.addEventListener('keydown', (ev) => {
        const shown = tabs().filter((x) => !x.hidden);
        const at = shown.indexOf(tab);
        const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: shown.length - 1 }[ev.key];
        if (to === undefined) return;
        ev.preventDefault();
        showTab(shown[(to + shown.length) % shown.length].dataset.mode, true);
      });
    }
  }

  function closeSettings() {
    $('settings').hidden = true;
    $('settings-toggle').setAttribute('aria-expanded', 'false');
    $('settings-toggle').focus();
  }

  function bindSettings() {
    const panel = $('settings');
    $('settings-toggle').addEventListener('click', () => {
      panel.hidden = !panel.hidden;
      $('settings-toggle').setAttribute('aria-expanded', String(!panel.hidden));
    });
    $('lang').value = TarvexI18n.lang;
    $('lang').addEventListener('change', () => TarvexI18n.setLang($('lang').value));
    $('server-url').value = serverUrl();
    $('seal-on').checked = state.sealOn;
    $('seal-key').value = state.key;
    state.auth = TarvexAuth.mount(reconnect);
    const urlError = $('server-url-error');
    $('server-reset').addEventListener('click', () => {
      $('server-url').value = defaultUrl();
      urlError.hidden = true;
      $('server-url').removeAttribute('aria-invalid');
    });
    $('addr-reset').addEventListener('click', () => {
      localStorage.removeItem('server.url');
      $('server-url').value = defaultUrl();
      reconnect();
    });
    $('addr-retry').addEventListener('click', reconnect);
    $('conn-retry').addEventListener('click', reconnect);
    $('settings-apply').addEventListener('click', () => {
      const url = $('server-url').value.trim();
      if (url && !VALID_ADDRESS.test(url)) {
        urlError.textContent = t('settings.serverInvalid');
        urlError.hidden = false;
        $('server-url').setAttribute('aria-invalid', 'true');
        $('server-url').focus();
        return;
      }
      urlError.hidden = true;
      $('server-url').removeAttribute('aria-invalid');
      const tokenChanged = state.auth.apply();
      state.sealOn = $('seal-on').checked;
      state.key = $('seal-key').value;
      sessionStorage.setItem('seal.on', state.sealOn ? '1' : '0');
      sessionStorage.setItem('seal.key', state.key);
      const before = serverUrl();
      // An empty address, or the default itself, follows the default.
      if (!url || url === defaultUrl()) localStorage.removeItem('server.url');
      else localStorage.setItem('server.url', url);
      $('server-url').value = serverUrl();
      if (serverUrl() !== before || tokenChanged || !state.ws) reconnect();
      closeSettings();
    });
  }

  TarvexAuth.takeFromFragment();
  window.addEventListener('hashchange', () => {
    if (TarvexAuth.takeFromFragment()) reconnect();
  });
  bindTabs();
  bindSettings();
  bindCommandLine('form-at', 'input-at', 'at', (v) => v);
  bindCommandLine('form-shell', 'input-shell', 'shell', (v) => `CMD(${v})`);
  bindSms();
  for (const b of document.querySelectorAll('#quick button')) {
    b.addEventListener('click', () => send(b.dataset.cmd, 'at'));
  }
  $('clear').addEventListener('click', () => {
    for (const li of [...$('log').children]) if (li.dataset.state !== 'pending') li.remove();
    $('clear').focus();
  });
  document.addEventListener('langchange', () => {
    setBadge($('conn').dataset.state, ...badgeText);
    updateSmsCount();
    for (const li of $('log').children) if (li.tarvexEntry) renderEntry(li.tarvexEntry);
    if (!$('addr-state').hidden) showAddressNotice(serverUrl());
  });
  document.addEventListener('connected', () => fillSmsc());

  // What the inbox needs of the console: commands through the same
  // connection (sealed when sealing is on) without a log entry, whether it
  // is open, whether a command is running, and the SMS form.
  window.TarvexConsole = {
    request(command) {
      return new Promise((resolve) => {
        const entry = { onReply: (text, result, note) => resolve({ result, text, note }) };
        if (!dispatch(command, entry)) resolve({ result: 'error', text: t('err.notConnected'), note: '' });
      });
    },
    isOpen,
    busy: () => [...state.pending.values()].some((e) => !e.onReply && !e.overdue),
    // What holds the router, as SERVER_INFO said last, counted on to now:
    // { owner: 'own' or 'other', kind, seconds }, or null.
    serverBusy() {
      if (!state.busy || !isOpen()) return null;
      const { owner, kind, seconds, at } = state.busy;
      return { owner, kind, seconds: seconds + Math.floor((Date.now() - at) / 1000) };
    },
    // The router this page talks to, for what the browser keeps per router.
    routerKey: () => serverUrl(),
    timing: TIMING,
    replyTo(number) {
      $('sms-to').value = number;
      showTab('sms');
      $('sms-text').focus();
    },
  };
  setInterval(watch, TIMING.watchMs);
  connect();
})();
