// The Inbox view: the modem's stored messages as the router lists them with
// SMS_LIST (long messages already joined, newest first), deleted with
// SMS_DELETE after a confirmation. The modem marks a message read as soon as
// it is listed, so the page remembers which ones came in unread until they
// are opened here.
(() => {
  'use strict';

  const UNREAD_KEY = 'inbox.unread';
  const UNREAD_MAX = 500; // remembered keys; a storage holds far fewer messages

  const $ = (id) => document.getElementById(id);
  const { t } = TarvexI18n;
  const con = window.TarvexConsole;

  const state = {
    messages: null, // the last listing, or null before the first
    status: { key: 'inbox.notLoaded' },
    selected: new Set(), // keys of the selected messages
    loading: false,
    shown: false,
  };

  // A message is known by where and when it was stored; indices alone are
  // reused once a message is deleted.
  const keyOf = (m) => `${m.indices.join('.')}|${m.sender}|${m.time}|${m.undecodable ? m.pdu : ''}`;

  function loadUnread() {
    try {
      const v = JSON.parse(localStorage.getItem(UNREAD_KEY) || '[]');
      return new Set(Array.isArray(v) ? v : []);
    } catch (e) {
      return new Set();
    }
  }
  let unread = loadUnread();

  function saveUnread() {
    // Only what the storage still holds is worth remembering.
    if (state.messages) {
      const present = new Set(state.messages.map(keyOf));
      unread = new Set([...unread].filter((k) => present.has(k)));
    }
    localStorage.setItem(UNREAD_KEY, JSON.stringify([...unread].slice(-UNREAD_MAX)));
  }

  function setStatus(key, params, failure) {
    state.status = { key, params, failure };
    renderStatus();
  }

  function renderStatus() {
    const el = $('inbox-status');
    const { key, params, failure } = state.status;
    el.textContent = key ? t(key, params) : '';
    el.classList.toggle('error', Boolean(failure));
    if (failure) {
      const pre = document.createElement('pre');
      pre.textContent = failure; // the router's own words, as they came
      el.append(pre);
    }
  }

  function unreadCount() {
    if (!state.messages) return 0;
    return state.messages.filter((m) => unread.has(keyOf(m))).length;
  }

  function renderCount() {
    const n = unreadCount();
    const badge = $('inbox-unread');
    badge.hidden = n === 0;
    badge.textContent = String(n);
    badge.title = t('inbox.summary', { n: state.messages ? state.messages.length : 0, unread: n });
  }

  // "2024-05-13T12:34:50+08:00" as the sender's clock showed it.
  function shownTime(iso) {
    const m = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)([+-]\d\d:\d\d)$/.exec(iso || '');
    return m ? `${m[1]} ${m[2]} (UTC${m[3]})` : iso || '';
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function renderMessage(m) {
    const key = keyOf(m);
    const li = el('li', 'msg');
    li.dataset.key = key;
    if (unread.has(key)) li.classList.add('unread');

    const head = el('div', 'msg-head');
    const pick = el('input');
    pick.type = 'checkbox';
    pick.checked = state.selected.has(key);
    pick.setAttribute('aria-label', t('inbox.selectAll'));
    pick.addEventListener('change', () => {
      if (pick.checked) state.selected.add(key);
      else state.selected.delete(key);
      renderSelection();
    });
    head.append(pick);
    if (m.undecodable) {
      head.append(el('span', 'sender', t('inbox.undecodable')));
    } else {
      const sender = el('span', 'sender', m.sender);
      sender.title = t('inbox.from');
      head.append(sender);
    }
    if (unread.has(key)) head.append(el('span', 'tag unread-tag', t('inbox.unread')));
    if (m.parts < m.total) {
      const badge = el('span', 'tag parts', t('inbox.parts', { n: m.parts, total: m.total }));
      badge.title = t('inbox.missing', { parts: m.missing.join(', ') });
      head.append(badge);
    }
    li.append(head);

    const meta = el('div', 'msg-meta');
    if (!m.undecodable) meta.append(el('span', '', shownTime(m.time)));
    meta.append(el('span', '', t('inbox.indices', { indices: m.indices.join(', ') })));
    li.append(meta);

    li.append(el(m.undecodable ? 'pre' : 'p', m.undecodable ? 'pdu' : 'text', m.undecodable ? m.pdu : m.text));

    const actions = el('div', 'msg-actions');
    if (!m.undecodable && /\d/.test(m.sender)) {
      const reply = el('button', 'ghost', t('inbox.reply'));
      reply.type = 'button';
      reply.addEventListener('click', () => con.replyTo(m.sender));
      actions.append(reply);
    }
    const del = el('button', 'ghost danger', t('inbox.delete'));
    del.type = 'button';
    del.addEventListener('click', () => remove([m]));
    actions.append(del);
    li.append(actions);

    // Opening a message here is what reading it means.
    li.addEventListener('click', (ev) => {
      if (ev.target.closest('button, input') || !unread.delete(key)) return;
      saveUnread();
      render();
    });
    return li;
  }

  function renderSelection() {
    const n = state.selected.size;
    $('inbox-delete').disabled = n === 0 || state.loading;
    const total = state.messages ? state.messages.length : 0;
    $('inbox-all').checked = total > 0 && n === total;
  }

  function render() {
    const list = $('inbox-list');
    list.replaceChildren(...(state.messages || []).map(renderMessage));
    renderStatus();
    renderSelection();
    renderCount();
  }

  // The answer text of SMS_LIST: the JSON array, then the status line.
  function parseListing(text) {
    const body = text.replace(/\s*\nOK\s*$/, '');
    if (body === text) return null;
    try {
      const v = JSON.parse(body);
      return Array.isArray(v) ? v : null;
    } catch (e) {
      return null;
    }
  }

  async function refresh() {
    if (state.loading) return;
    state.loading = true;
    $('inbox-refresh').disabled = true;
    setStatus('inbox.loading');
    renderSelection();
    const { result, text, note } = await con.request('SMS_LIST');
    state.loading = false;
    $('inbox-refresh').disabled = false;
    const messages = result === 'ok' ? parseListing(text) : null;
    if (!messages) {
      setStatus('inbox.failed', null, [text, note].filter(Boolean).join('\n'));
      renderSelection();
      return;
    }
    for (const m of messages) if (m.unread) unread.add(keyOf(m));
    state.messages = messages;
    const present = new Set(messages.map(keyOf));
    state.selected = new Set([...state.selected].filter((k) => present.has(k)));
    saveUnread();
    setStatus(messages.length ? 'inbox.summary' : 'inbox.empty', { n: messages.length, unread: unreadCount() });
    render();
  }

  async function remove(messages) {
    if (!messages.length || state.loading) return;
    const indices = messages.flatMap((m) => m.indices);
    const question = messages.length === 1
      ? t('inbox.confirmOne', { indices: indices.join(', ') })
      : t('inbox.confirmMany', { n: messages.length, indices: indices.join(', ') });
    if (!window.confirm(question)) return;
    state.loading = true;
    renderSelection();
    const { result, text, note } = await con.request(`SMS_DELETE,${indices.join(',')}`);
    state.loading = false;
    for (const m of messages) state.selected.delete(keyOf(m));
    await refresh();
    if (result !== 'ok') {
      // Each refused index has its own line with the modem's answer.
      const failed = text.split('\n').filter((l) => /^\d+: /.test(l) && !/: OK$/.test(l));
      setStatus('inbox.deleteFailed', { failed: failed.join('; ') || '' }, failed.length ? '' : [text, note].filter(Boolean).join('\n'));
    }
  }

  $('inbox-refresh').addEventListener('click', refresh);
  $('inbox-delete').addEventListener('click', () => {
    remove((state.messages || []).filter((m) => state.selected.has(keyOf(m))));
  });
  $('inbox-all').addEventListener('change', () => {
    state.selected = $('inbox-all').checked ? new Set((state.messages || []).map(keyOf)) : new Set();
    render();
  });
  // Read on first sight, and again on each visit once connected.
  document.addEventListener('tabshown', (ev) => {
    state.shown = ev.detail.mode === 'inbox';
    if (state.shown && con.isOpen()) refresh();
  });
  document.addEventListener('connected', () => {
    if (state.shown) refresh();
  });
  document.addEventListener('langchange', render);
  render();
})();
