// The console's access token, the browser's side. It arrives in the address's
// fragment (#token=..., which a browser never sends to a server), is kept in
// localStorage and goes with every connection: as a "token.<value>"
// subprotocol entry beside the console's own subprotocol when it is a valid
// entry, else as the query parameter "token". Also what the page shows when
// the router refuses the connection, and the settings to paste or clear the
// token. Every text of these parts is an "auth." text of i18n.js.
const TarvexAuth = (() => {
  'use strict';

  const STORAGE_KEY = 'auth.token';
  const FRAGMENT_KEY = 'token';
  const QUERY_KEY = 'token';
  // The server names this subprotocol when a browser offers it with its token:
  // a browser fails a connection whose reply names none of the entries it offered.
  const CONSOLE_PROTOCOL = 'tarvex';
  const TOKEN_PROTOCOL_PREFIX = 'token.';
  // Subprotocol entries must be HTTP tokens; anything else goes in the query.
  const PROTOCOL_CHARS = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
  const INFO_COMMAND = 'SERVER_INFO';

  const t = (key) => TarvexI18n.t(`auth.${key}`);

  function get() {
    return localStorage.getItem(STORAGE_KEY) || '';
  }

  function set(token) {
    const t = token.trim();
    if (t) localStorage.setItem(STORAGE_KEY, t);
    else localStorage.removeItem(STORAGE_KEY);
  }

  // Stores a token found in the fragment and takes it out of the address bar
  // (and so out of the history and of bookmarks). True when one was found.
  function takeFromFragment() {
    if (!location.hash || location.hash.length < 2) return false;
    const params = new URLSearchParams(location.hash.slice(1));
    if (!params.has(FRAGMENT_KEY)) return false;
    set(params.get(FRAGMENT_KEY) || '');
    params.delete(FRAGMENT_KEY);
    const rest = params.toString();
    history.replaceState(history.state, '', location.pathname + location.search + (rest ? `#${rest}` : ''));
    return true;
  }

  // The arguments for new WebSocket(url, protocols) carrying the stored token.
  function connectArgs(url) {
    const token = get();
    if (!token) return { url, protocols: undefined };
    if (PROTOCOL_CHARS.test(token)) {
      return { url, protocols: [CONSOLE_PROTOCOL, TOKEN_PROTOCOL_PREFIX + token] };
    }
    const u = new URL(url);
    u.searchParams.set(QUERY_KEY, token);
    return { url: u.toString(), protocols: undefined };
  }

  // The answer to INFO_COMMAND as settings ({ allowShell, shellTimeoutS,
  // busy }), or null for an answer that is not one (an older server hands
  // the command to the modem). shellTimeoutS is 0 when the server does not
  // say it; busy is null when nothing holds the router, { owner: 'own' or
  // 'other', kind: 'modem', 'shell' or 'sms', seconds } when a command does,
  // and undefined from a server too old to say.
  function parseInfo(text) {
    const lines = String(text).split('\n').map((l) => l.trim());
    if (lines[lines.length - 1] !== 'OK') return null;
    const values = {};
    for (const line of lines.slice(0, -1)) {
      const eq = line.indexOf('=');
      if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1);
    }
    if (!('ALLOW_SHELL' in values)) return null;
    const shellTimeoutS = /^\d+$/.test(values.SHELL_TIMEOUT || '') ? Number(values.SHELL_TIMEOUT) : 0;
    let busy;
    if (values.BUSY === 'none') busy = null;
    else if (values.BUSY === 'own' || values.BUSY === 'other') {
      busy = {
        owner: values.BUSY,
        kind: ['modem', 'shell', 'sms'].includes(values.BUSY_KIND) ? values.BUSY_KIND : 'modem',
        seconds: /^\d+$/.test(values.BUSY_SECONDS || '') ? Number(values.BUSY_SECONDS) : 0,
      };
    }
    return { allowShell: values.ALLOW_SHELL !== 'false', shellTimeoutS, busy };
  }

  // Whether the page's own server still answers over HTTP: a browser hides
  // why a WebSocket handshake failed, and with the server up it was refused
  // or went to a wrong address (app.js tells which). A stopped server never
  // answers: the check gives up after timeoutMs.
  async function serverAnswers(timeoutMs) {
    if (!/^https?:$/.test(location.protocol)) return false;
    try {
      const r = await fetch(location.pathname || '/', { method: 'HEAD', cache: 'no-store', signal: AbortSignal.timeout(timeoutMs) });
      return r.ok;
    } catch (e) {
      return false;
    }
  }

  let ui = null;

  function el(tag, props, children = []) {
    const node = document.createElement(tag);
    Object.assign(node, props);
    node.append(...children);
    return node;
  }

  // Builds the settings controls into #auth-settings and the refusal notice
  // into #auth-state. onChange() is called after the token changed or the
  // user asks to try again.
  function mount(onChange) {
    const input = el('input', { id: 'auth-token', type: 'password', autocomplete: 'off', spellcheck: false });
    input.dataset.i18nPlaceholder = 'auth.placeholder';
    const clear = el('button', { id: 'auth-clear', type: 'button', className: 'ghost' });
    clear.dataset.i18n = 'auth.clear';
    const status = el('p', { id: 'auth-stored', className: 'hint' });
    const caption = el('span');
    caption.dataset.i18n = 'auth.label';
    const label = el('label', {}, [caption, ' ', input]);
    const hint = el('p', { className: 'hint' });
    hint.dataset.i18n = 'auth.hint';
    $('auth-settings').append(label, el('div', { className: 'auth-row' }, [clear, status]), hint);

    const message = el('span', { id: 'auth-message' });
    const retry = el('button', { id: 'auth-retry', type: 'button', className: 'ghost' });
    retry.dataset.i18n = 'auth.retry';
    const notice = $('auth-state');
    notice.append(message, retry);

    ui = { input, status, notice, message, refusal: null };
    TarvexI18n.apply($('auth-settings'));
    TarvexI18n.apply(notice);
    // Texts set from code follow a change of language too.
    document.addEventListener('langchange', () => {
      showStored();
      if (ui.refusal) ui.message.textContent = t(ui.refusal);
    });
    showStored();
    retry.addEventListener('click', () => onChange());
    clear.addEventListener('click', () => {
      input.value = '';
      set('');
      showStored();
      onChange();
    });
    return {
      // Called by the settings' Apply: stores what was pasted. True when the
      // token changed.
      apply() {
        const pasted = input.value.trim();
        input.value = '';
        if (!pasted || pasted === get()) return false;
        set(pasted);
        showStored();
        return true;
      },
    };
  }

  function showStored() {
    if (ui) ui.status.textContent = get() ? t('saved') : t('none');
  }

  // Shows the refusal; returns the badge text's key (i18n.js).
  function showRefused() {
    const wrong = Boolean(get());
    if (ui) {
      ui.refusal = wrong ? 'wrong' : 'required';
      ui.message.textContent = t(ui.refusal);
      ui.notice.hidden = false;
    }
    return wrong ? 'auth.badgeWrong' : 'auth.badgeRequired';
  }

  function hideRefused() {
    if (ui) {
      ui.notice.hidden = true;
      ui.refusal = null;
    }
  }

  function $(id) {
    return document.getElementById(id);
  }

  return { INFO_COMMAND, takeFromFragment, connectArgs, parseInfo, serverAnswers, mount, showRefused, hideRefused };
})();
