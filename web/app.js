// Browser side of the modem console: one WebSocket to the router, every
// command sent in the JSON form with its own msg_id, one reply per command.
(() => {
  'use strict';

  const DEFAULT_WS_PORT = 8765;
  const MAX_LOG_ENTRIES = 200;
  const MAX_HISTORY = 50;
  const RETRY_MIN_MS = 1000;
  const RETRY_MAX_MS = 15000;
  const SMS_SINGLE_UNITS = 70; // UTF-16 units of one message
  const SMS_PART_UNITS = 67; // beside the header that links the parts
  const SMS_PARTS_MAX = 10; // the router refuses a longer text whole
  // Handshakes failed in a row, with the page's server up, before the page
  // shows the token notice instead of retrying (a restarting server fails one).
  const REFUSALS_BEFORE_NOTICE = 2;

  const $ = (id) => document.getElementById(id);
  const { t } = TarvexI18n;

  const state = {
    ws: null,
    retries: 0,
    retryTimer: null,
    refusals: 0,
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

  function serverUrl() {
    return localStorage.getItem('server.url') || defaultUrl();
  }

  // The badge's text is kept as a key and its values, so that it can be
  // said again in another language.
  let badgeText = ['conn.offline'];

  function setBadge(kind, key, params) {
    const badge = $('conn');
    badge.dataset.state = kind;
    badgeText = [key, params];
    badge.textContent = t(key, params);
  }

  function connect() {
    clearTimeout(state.retryTimer);
    setBadge('connecting', 'conn.connecting');
    let ws;
    try {
      const { url, protocols } = TarvexAuth.connectArgs(serverUrl());
      ws = new WebSocket(url, protocols);
    } catch (e) {
      setBadge('closed', 'conn.badAddress');
      return;
    }
    state.ws = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      state.retries = 0;
      state.refusals = 0;
      TarvexAuth.hideRefused();
      setBadge('open', 'conn.open');
      document.dispatchEvent(new CustomEvent('connected'));
      dispatch(TarvexAuth.INFO_COMMAND, { onReply: applyServerInfo });
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') handleReply(ev.data);
    };
    ws.onclose = async () => {
      if (state.ws !== ws) return; // replaced by a newer connection
      state.ws = null;
      for (const entry of state.pending.values()) finish(entry, 'error', t('err.lost'));
      state.pending.clear();
      const refused = !opened && await TarvexAuth.serverAnswers();
      if (state.ws) return; // reconnected meanwhile
      if (refused) {
        state.refusals += 1;
        if (state.refusals >= REFUSALS_BEFORE_NOTICE) {
          // Refused, not offline: retrying would only fail the same way.
          setBadge('refused', TarvexAuth.showRefused());
          return;
        }
      } else {
        state.refusals = 0;
      }
      const delay = Math.min(RETRY_MIN_MS * 2 ** state.retries, RETRY_MAX_MS);
      state.retries += 1;
      setBadge('closed', 'conn.retrying', { s: Math.round(delay / 1000) });
      state.retryTimer = setTimeout(connect, delay);
    };
  }

  function reconnect() {
    const old = state.ws;
    state.ws = null;
    if (old) old.close();
    state.retries = 0;
    state.refusals = 0;
    TarvexAuth.hideRefused();
    connect();
  }

  // The server's answer to TarvexAuth.INFO_COMMAND: hides the Shell tab when
  // the router refuses shell commands. An older server's answer changes nothing.
  function applyServerInfo(text) {
    const info = TarvexAuth.parseInfo(text);
    if (!info) return;
    const tab = document.querySelector('.tabs button[data-mode="shell"]');
    tab.hidden = !info.allowShell;
    if (tab.hidden && tab.getAttribute('aria-selected') === 'true') {
      showTab('at');
    }
  }

  // ---- sending ------------------------------------------------------------

  function send(command, kind, shown) {
    const entry = addEntry(kind, shown || command);
    if (!dispatch(command, entry)) finish(entry, 'error', t('err.notConnected'));
  }

  // Sends one command; its reply goes to entry (a log entry, or an object
  // with onReply(text) for the page's own requests). False when not connected.
  function dispatch(command, entry) {
    if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return false;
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
      const checked = obj.msg_check === TarvexSeal.msgCheck(obj.msg_id);
      const { text, note } = openIfSealed(String(obj.result ?? ''));
      const notes = [note, checked ? '' : t('err.check')];
      finish(entry, text === '无返回' ? 'error' : answerState(text), text, notes.filter(Boolean).join(' '), checked);
      return;
    }
    // The plain and bare forms carry no identifier; replies come in order.
    const entry = oldestPending();
    if (!entry) return;
    if (obj && typeof obj === 'object' && 'success' in obj) {
      const { text, note } = openIfSealed(String((obj.success ? obj.data : obj.error) ?? ''));
      finish(entry, obj.success ? 'ok' : 'error', text, note);
    } else {
      finish(entry, answerState(data), data);
    }
  }

  // ---- log ----------------------------------------------------------------

  function addEntry(kind, shown) {
    const li = document.createElement('li');
    li.dataset.state = 'pending';
    const meta = document.createElement('div');
    meta.className = 'meta';
    const time = document.createElement('span');
    time.textContent = new Date().toLocaleTimeString();
    const k = document.createElement('span');
    k.textContent = kind;
    const cmd = document.createElement('span');
    cmd.className = 'cmd';
    cmd.textContent = shown;
    const status = document.createElement('span');
    status.className = 'status';
    status.textContent = t('log.waiting');
    meta.append(time, k, cmd, status);
    li.append(meta);
    const log = $('log');
    log.append(li);
    while (log.children.length > MAX_LOG_ENTRIES) log.firstElementChild.remove();
    return { li, status };
  }

  function finish(entry, result, text, note, checked) {
    if (entry.onReply) {
      entry.onReply(text, result, note);
      return;
    }
    entry.li.dataset.state = result;
    entry.status.textContent = result === 'ok' ? 'OK' : 'ERROR';
    if (checked) entry.status.title = t('check.ok');
    const pre = document.createElement('pre');
    pre.textContent = text;
    entry.li.append(pre);
    if (note) {
      const warn = document.createElement('div');
      warn.className = 'warn';
      warn.textContent = note;
      entry.li.append(warn);
    }
  }

  // ---- command lines with history ------------------------------------------

  function withHistory(input, name) {
    const keyName = `history.${name}`;
    let items = [];
    try {
      items = JSON.parse(localStorage.getItem(keyName) || '[]');
    } catch (e) {
      items = [];
    }
    let pos = items.length;
    input.addEventListener('keydown', (ev) => {
      if (ev.key !== 'ArrowUp' && ev.key !== 'ArrowDown') return;
      ev.preventDefault();
      pos = ev.key === 'ArrowUp' ? Math.max(0, pos - 1) : Math.min(items.length, pos + 1);
      input.value = items[pos] || '';
    });
    return (value) => {
      if (value && items[items.length - 1] !== value) items.push(value);
      if (items.length > MAX_HISTORY) items = items.slice(-MAX_HISTORY);
      localStorage.setItem(keyName, JSON.stringify(items));
      pos = items.length;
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
      send(wrap(value), name, value);
      input.value = '';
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

  function bindSms() {
    $('sms-text').addEventListener('input', updateSmsCount);
    updateSmsCount();
    $('form-sms').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const smsc = $('sms-smsc').value.trim();
      const to = $('sms-to').value.trim();
      const text = $('sms-text').value;
      const problem = smsProblem(smsParts(text));
      const numbersBad = !/\d/.test(smsc) || !/\d/.test(to) || smsc.includes(',') || to.includes(',');
      if (problem || numbersBad) {
        const entry = addEntry('sms', t('sms.shownTo', { to }));
        finish(entry, 'error', problem ? t('sms.cannot', { problem }) : t('sms.numbers'));
        return;
      }
      localStorage.setItem('sms.smsc', smsc);
      send(`SEND_SMS,${smsc},${to},${smsTextField(text)}`, 'sms', t('sms.shown', { to, text }));
    });
    $('sms-smsc').value = localStorage.getItem('sms.smsc') || '';
  }

  // ---- tabs and settings ------------------------------------------------------

  function showTab(mode) {
    for (const other of document.querySelectorAll('.tabs button')) {
      const on = other.dataset.mode === mode;
      other.setAttribute('aria-selected', String(on));
      $(`pane-${other.dataset.mode}`).hidden = !on;
    }
    document.dispatchEvent(new CustomEvent('tabshown', { detail: { mode } }));
  }

  function bindTabs() {
    for (const tab of document.querySelectorAll('.tabs button')) {
      tab.addEventListener('click', () => showTab(tab.dataset.mode));
    }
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
    $('settings-apply').addEventListener('click', () => {
      const tokenChanged = state.auth.apply();
      state.sealOn = $('seal-on').checked;
      state.key = $('seal-key').value;
      sessionStorage.setItem('seal.on', state.sealOn ? '1' : '0');
      sessionStorage.setItem('seal.key', state.key);
      const url = $('server-url').value.trim();
      if (url && url !== serverUrl()) {
        localStorage.setItem('server.url', url);
        reconnect();
      } else if (tokenChanged) {
        reconnect();
      }
      panel.hidden = true;
      $('settings-toggle').setAttribute('aria-expanded', 'false');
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
  });
  document.addEventListener('langchange', () => {
    setBadge($('conn').dataset.state, ...badgeText);
    updateSmsCount();
    for (const s of document.querySelectorAll('#log li[data-state="pending"] .status')) s.textContent = t('log.waiting');
  });

  // What the inbox needs of the console: commands through the same
  // connection (sealed when sealing is on) without a log entry, whether it
  // is open, and the SMS form.
  window.TarvexConsole = {
    request(command) {
      return new Promise((resolve) => {
        const entry = { onReply: (text, result, note) => resolve({ result, text, note }) };
        if (!dispatch(command, entry)) resolve({ result: 'error', text: t('err.notConnected'), note: '' });
      });
    },
    isOpen: () => Boolean(state.ws && state.ws.readyState === WebSocket.OPEN),
    replyTo(number) {
      $('sms-to').value = number;
      showTab('sms');
      $('sms-text').focus();
    },
  };
  connect();
})();
