// The console's access token, the browser's side. It arrives in the address's
// fragment (#token=..., which a browser never sends to a server), is kept in
// localStorage and goes with every connection: as a "token.<value>"
// subprotocol entry beside the console's own subprotocol when it is a valid
// entry, else as the query parameter "token". Also what the page shows when
// the router refuses the connection, and the settings to paste or clear the
// token. Every text of these parts is in TEXT below.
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

  const TEXT = {
    badgeRequired: 'token required',
    badgeWrong: 'wrong token',
    required: 'The router refused the connection: it asks for an access token. Open the console address that was printed when it was installed (it ends in #token=…), or paste the token in Settings. If the router has no token, check the server address in Settings.',
    wrong: 'The router refused this access token. Paste the right one in Settings, or clear it.',
    retry: 'Try again',
    label: 'Access token',
    placeholder: 'paste the token from the router',
    clear: 'Clear token',
    hint: 'Kept in this browser and sent with every connection. The token protects the console from other devices on the network; anyone who can watch unencrypted traffic can still read it.',
    saved: 'A token is stored in this browser.',
    none: 'No token is stored in this browser.',
  };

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

  // The answer to INFO_COMMAND as settings ({ allowShell }), or null for an
  // answer that is not one (an older server hands the command to the modem).
  function parseInfo(text) {
    const lines = String(text).split('\n').map((l) => l.trim());
    if (lines[lines.length - 1] !== 'OK') return null;
    const values = {};
    for (const line of lines.slice(0, -1)) {
      const eq = line.indexOf('=');
      if (eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1);
    }
    if (!('ALLOW_SHELL' in values)) return null;
    return { allowShell: values.ALLOW_SHELL !== 'false' };
  }

  // A browser hides why a WebSocket handshake failed. When the page's own
  // server still answers over HTTP, the console server is running and so
  // refused the connection: with this design, for its token.
  async function serverAnswers() {
    if (!/^https?:$/.test(location.protocol)) return false;
    try {
      const r = await fetch(location.pathname || '/', { method: 'HEAD', cache: 'no-store' });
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
    const input = el('input', { id: 'auth-token', type: 'password', autocomplete: 'off', spellcheck: false, placeholder: TEXT.placeholder });
    const clear = el('button', { id: 'auth-clear', type: 'button', className: 'ghost', textContent: TEXT.clear });
    const status = el('p', { id: 'auth-stored', className: 'hint' });
    const label = el('label', {}, [TEXT.label, ' ', input]);
    $('auth-settings').append(label, el('div', { className: 'auth-row' }, [clear, status]), el('p', { className: 'hint', textContent: TEXT.hint }));

    const message = el('span', { id: 'auth-message' });
    const retry = el('button', { id: 'auth-retry', type: 'button', className: 'ghost', textContent: TEXT.retry });
    const notice = $('auth-state');
    notice.append(message, retry);

    ui = { input, status, notice, message };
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
    if (ui) ui.status.textContent = get() ? TEXT.saved : TEXT.none;
  }

  // Shows the refusal; returns the badge text.
  function showRefused() {
    const wrong = Boolean(get());
    if (ui) {
      ui.message.textContent = wrong ? TEXT.wrong : TEXT.required;
      ui.notice.hidden = false;
    }
    return wrong ? TEXT.badgeWrong : TEXT.badgeRequired;
  }

  function hideRefused() {
    if (ui) ui.notice.hidden = true;
  }

  function $(id) {
    return document.getElementById(id);
  }

  return { INFO_COMMAND, get, set, takeFromFragment, connectArgs, parseInfo, serverAnswers, mount, showRefused, hideRefused };
})();
