// The Inbox view: the modem's stored messages as the router lists them with
// SMS_LIST (long messages already joined, newest first), deleted with
// SMS_DELETE after a confirmation. The list is read again at a modest pace
// while the page is open and in sight, so the count of new messages notices
// them without a click. A message is new until this browser has shown it,
// whatever the modem's unread flag says: every other reader of the storage
// (the forwarder every 13 s, another browser, AT+CMGL typed by hand) marks
// it read. What was shown is remembered per router in the browser's storage.
(() => {
  'use strict';

  const SHOWN_KEY = 'inbox.shown'; // followed by the router's address
  const SHOWN_MAX = 500; // remembered keys; a storage holds far fewer messages
  const TIMING = Object.freeze({
    pollMs: 30000, // between two listings while the page is in sight
    readMs: 1000, // a text this long on screen has been read
    ...(window.TarvexTestTiming || {}),
  });

  const $ = (id) => document.getElementById(id);
  const { t } = TarvexI18n;
  const con = window.TarvexConsole;

  const state = {
    messages: null, // the last listing, or null before the first
    status: { key: 'inbox.notLoaded' },
    selected: new Set(), // keys of the selected messages
    loading: false,
    shown: false,
    listedAt: 0, // when the last listing was asked for
    listing: null, // the answer to the listing out, if one is
  };

  // A message is known by where and when it was stored; indices alone are
  // reused once a message is deleted.
  const keyOf = (m) => `${m.indices.join('.')}|${m.sender}|${m.time}|${m.undecodable ? m.pdu : ''}`;

  const shownKey = () => `${SHOWN_KEY}.${con.routerKey()}`;

  function loadShown() {
    try {
      const v = JSON.parse(localStorage.getItem(shownKey()) || '[]');
      return new Set(Array.isArray(v) ? v : []);
    } catch (e) {
      return new Set();
    }
  }
  let shownHere = loadShown();
  let shownRouter = con.routerKey();
  localStorage.removeItem('inbox.unread'); // what an older page kept: the modem's flag

  // The messages of the last listing this browser has not shown yet.
  const isNew = (m) => !shownHere.has(keyOf(m));

  function saveShown() {
    // Only what the storage still holds is worth remembering.
    if (state.messages) {
      const present = new Set(state.messages.map(keyOf));
      shownHere = new Set([...shownHere].filter((k) => present.has(k)));
    }
    localStorage.setItem(shownKey(), JSON.stringify([...shownHere].slice(-SHOWN_MAX)));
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
    return state.messages.filter(isNew).length;
  }

  function renderCount() {
    const n = unreadCount();
    const badge = $('inbox-unread');
    badge.hidden = n === 0;
    badge.textContent = n ? String(n) : '';
    badge.title = t('inbox.summary', { n: state.messages ? state.messages.length : 0, unread: n });
    // The tab's name says the count in words; a bare number is not a name.
    const tab = badge.closest('[role="tab"]');
    if (n) tab.setAttribute('aria-label', `${t('tab.inbox')}, ${t('inbox.unreadN', { n })}`);
    else tab.removeAttribute('aria-label');
    // Seen from another browser tab too.
    document.title = n ? `(${n}) ${t('title')}` : t('title');
  }

  // "2024-05-13T12:34:50+08:00", the service centre's stamp, as this
  // browser's clock and the page's language tell it: "今天 21:20".
  function shownTime(iso) {
    const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)([+-])(\d\d):(\d\d)$/.exec(iso || '');
    if (!m) return iso || '';
    const [y, mo, d, h, mi, sec] = m.slice(1, 7).map(Number);
    const offset = (m[7] === '-' ? -1 : 1) * (Number(m[8]) * 60 + Number(m[9]));
    const at = new Date(Date.UTC(y, mo - 1, d, h, mi, sec) - offset * 60000);
    return Number.isNaN(at.getTime()) ? iso : TarvexI18n.dayTime(at);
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
    const fresh = isNew(m);
    if (fresh) li.classList.add('unread');

    const head = el('div', 'msg-head');
    const pick = el('input');
    pick.type = 'checkbox';
    pick.checked = state.selected.has(key);
    const who = m.undecodable ? t('inbox.undecodable') : m.sender;
    const when = m.undecodable ? m.indices.join(', ') : shownTime(m.time);
    pick.dataset.role = 'pick';
    pick.setAttribute('aria-label', t('inbox.select', { who, time: when }));
    pick.addEventListener('change', () => {
      if (pick.checked) state.selected.add(key);
      else state.selected.delete(key);
      renderSelection();
    });
    // The box sits in a label the size of a fingertip.
    const pickArea = el('label', 'pick');
    pickArea.append(pick);
    head.append(pickArea);
    if (m.undecodable) {
      head.append(el('span', 'sender', t('inbox.undecodable')));
    } else {
      const sender = el('span', 'sender', m.sender);
      sender.title = t('inbox.from');
      head.append(sender);
    }
    if (fresh) head.append(el('span', 'tag unread-tag', t('inbox.unread')));
    if (m.parts < m.total) {
      const badge = el('span', 'tag parts', t('inbox.parts', { n: m.parts, total: m.total }));
      badge.title = t('inbox.missing', { parts: m.missing.join(', ') });
      head.append(badge);
    }
    li.append(head);

    const meta = el('div', 'msg-meta');
    if (m.undecodable) {
      meta.append(el('span', '', t('inbox.indices', { indices: m.indices.join(', ') })));
    } else {
      const time = el('time', '', shownTime(m.time));
      time.dateTime = m.time;
      meta.append(time);
    }
    li.append(meta);

    li.append(el(m.undecodable ? 'pre' : 'p', m.undecodable ? 'pdu' : 'text', m.undecodable ? m.pdu : m.text));

    const actions = el('div', 'msg-actions');
    if (!m.undecodable && /\d/.test(m.sender)) {
      const reply = el('button', 'ghost', t('inbox.reply'));
      reply.type = 'button';
      reply.dataset.role = 'reply';
      reply.setAttribute('aria-label', t('inbox.replyTo', { who }));
      reply.addEventListener('click', () => con.replyTo(m.sender));
      actions.append(reply);
    }
    const del = el('button', 'ghost danger', t('inbox.delete'));
    del.type = 'button';
    del.dataset.role = 'delete';
    del.setAttribute('aria-label', t('inbox.deleteOne', { who, time: when }));
    del.addEventListener('click', () => remove([m]));
    actions.append(del);
    li.append(actions);

    if (fresh) seen.observe(li.querySelector('.text, .pdu'));
    return li;
  }

  function renderSelection() {
    const n = state.selected.size;
    $('inbox-delete').disabled = n === 0 || state.loading;
    const total = state.messages ? state.messages.length : 0;
    $('inbox-all').checked = total > 0 && n === total;
  }

  // A message is read once its text has been on screen for TIMING.readMs,
  // with the Inbox shown and the page in sight: by mouse, keyboard or
  // scrolling alike.
  const readTimers = new Map(); // element -> timer
  const seen = new IntersectionObserver((records) => {
    for (const r of records) {
      clearTimeout(readTimers.get(r.target));
      readTimers.delete(r.target);
      if (!r.isIntersecting) continue;
      readTimers.set(r.target, setTimeout(() => {
        readTimers.delete(r.target);
        if (document.visibilityState === 'visible' && r.target.isConnected) markRead(r.target);
      }, TIMING.readMs));
    }
  }, { threshold: [0, 0.6] });

  function markRead(textEl) {
    const li = textEl.closest('li');
    if (!li || shownHere.has(li.dataset.key)) return;
    shownHere.add(li.dataset.key);
    seen.unobserve(textEl);
    saveShown();
    li.classList.remove('unread');
    const tag = li.querySelector('.unread-tag');
    if (tag) tag.remove();
    if (state.status.key === 'inbox.summary') setStatus('inbox.summary', { n: state.messages.length, unread: unreadCount() });
    renderCount();
  }

  // Which control had the focus in the list, to give it back after the list
  // is drawn again; after a deletion the next message's control takes it.
  function focusPlace() {
    const active = document.activeElement;
    const li = active && active.closest ? active.closest('#inbox-list li') : null;
    if (!li) return null;
    const keys = [...$('inbox-list').children].map((x) => x.dataset.key);
    return { key: li.dataset.key, role: active.dataset.role, at: keys.indexOf(li.dataset.key) };
  }

  function restoreFocus(place) {
    if (!place) return;
    const items = [...$('inbox-list').children];
    const li = items.find((x) => x.dataset.key === place.key) || items[Math.min(place.at, items.length - 1)];
    const target = li ? li.querySelector(`[data-role="${place.role}"]`) || li.querySelector('button, input') : $('inbox-refresh');
    if (target) target.focus();
  }

  function render() {
    const place = focusPlace();
    const list = $('inbox-list');
    for (const timer of readTimers.values()) clearTimeout(timer);
    readTimers.clear();
    seen.disconnect();
    list.replaceChildren(...(state.messages || []).map(renderMessage));
    restoreFocus(place);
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

  // quiet: a listing of the page's own, which neither says "Reading…" nor
  // takes the focus from the Refresh button.
  async function refresh(quiet) {
    if (state.loading) return;
    state.loading = true;
    state.listedAt = Date.now();
    if (!quiet) {
      $('inbox-refresh').disabled = true;
      setStatus('inbox.loading');
    }
    renderSelection();
    state.listing = con.request('SMS_LIST');
    const { result, text, note } = await state.listing;
    state.listing = null;
    state.loading = false;
    if ($('inbox-refresh').disabled) {
      $('inbox-refresh').disabled = false;
      if (!quiet) $('inbox-refresh').focus();
    }
    const messages = result === 'ok' ? parseListing(text) : null;
    if (!messages) {
      setStatus('inbox.failed', null, [text, note].filter(Boolean).join('\n'));
      renderSelection();
      return;
    }
    if (shownRouter !== con.routerKey()) {
      // Another router: what was shown is its own.
      shownRouter = con.routerKey();
      shownHere = loadShown();
    }
    state.messages = messages;
    const present = new Set(messages.map(keyOf));
    state.selected = new Set([...state.selected].filter((k) => present.has(k)));
    saveShown();
    setStatus(messages.length ? 'inbox.summary' : 'inbox.empty', { n: messages.length, unread: unreadCount() });
    render();
  }

  async function remove(messages) {
    // A listing of the page's own may be out: the user's deletion waits for
    // it instead of being dropped.
    if (state.listing) await state.listing;
    if (!messages.length || state.loading) return;
    const indices = messages.flatMap((m) => m.indices);
    const who = (m) => (m.undecodable ? t('inbox.undecodable') : m.sender);
    const when = (m) => (m.undecodable ? t('inbox.indices', { indices: m.indices.join(', ') }) : shownTime(m.time));
    const question = messages.length === 1
      ? t('inbox.confirmOne', { who: who(messages[0]), time: when(messages[0]) })
      : t('inbox.confirmMany', { n: messages.length, list: messages.map((m) => `${who(m)} · ${when(m)}`).join('\n') });
    if (!window.confirm(question)) return;
    state.loading = true;
    renderSelection();
    const { result, text, note } = await con.request(`SMS_DELETE,${indices.join(',')}`);
    state.loading = false;
    for (const m of messages) state.selected.delete(keyOf(m));
    await refresh(true);
    if (result !== 'ok') {
      // Each refused index has its own line with the modem's answer.
      const failed = text.split('\n').filter((l) => /^\d+: /.test(l) && !/: OK$/.test(l));
      setStatus('inbox.deleteFailed', { failed: failed.join('; ') || '' }, failed.length ? '' : [text, note].filter(Boolean).join('\n'));
    }
  }

  $('inbox-refresh').addEventListener('click', () => refresh(false));
  $('inbox-delete').addEventListener('click', () => {
    remove((state.messages || []).filter((m) => state.selected.has(keyOf(m))));
  });
  $('inbox-all').addEventListener('change', () => {
    state.selected = $('inbox-all').checked ? new Set((state.messages || []).map(keyOf)) : new Set();
    render();
  });
  // Read at each connection, on each visit, and every TIMING.pollMs while
  // the page is in sight; never in the middle of a command (the router runs
  // one at a time, and a listing would hold the user's command up).
  document.addEventListener('tabshown', (ev) => {
    state.shown = ev.detail.mode === 'inbox';
    if (state.shown && con.isOpen()) refresh(true);
  });
  document.addEventListener('connected', () => refresh(true));
  function poll() {
    if (!con.isOpen() || document.visibilityState !== 'visible' || con.busy()) return;
    if (Date.now() - state.listedAt >= TIMING.pollMs) refresh(true);
  }
  setInterval(poll, Math.min(TIMING.pollMs, 1000));
  document.addEventListener('visibilitychange', poll);
  document.addEventListener('langchange', render);
  render();
})();
