// The one way the page reaches the program. Inside the desktop window the shell injects
// window.kelmarBridge.call(name, args); in a browser the same operations are served by
// `kelmar-sorter --serve` as POST /api/{name} with the token taken from the page address.

const TOKEN_HEADER = 'X-Kelmar-Token';

export class BridgeError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.name = 'BridgeError';
    this.status = status;
  }
}

function nativeBridge() {
  const b = window.kelmarBridge;
  return b && typeof b.call === 'function' ? b : null;
}

function pageToken() {
  return new URLSearchParams(window.location.search).get('token') || '';
}

async function post(name, args) {
  let response;
  try {
    response = await fetch(`/api/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: pageToken() },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
  } catch (err) {
    throw new BridgeError('无法连接到后台程序，请确认软件仍在运行', 0);
  }
  const text = await response.text().catch(() => '');
  if (!response.ok) {
    let message = '';
    try { message = JSON.parse(text).message || ''; } catch (_) { /* not JSON */ }
    throw new BridgeError(message || `后台返回错误 ${response.status}`, response.status);
  }
  return text;
}

function asRecord(value) {
  // Operations that answer nothing (starting or stopping the background service) count as done.
  if (value === null || value === undefined) return { ok: true, message: '' };
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    throw new BridgeError('后台返回的数据格式不正确');
  }
  return value;
}

// Calls one operation and answers its response record ({ok, message, ...}).
export async function call(name, args = []) {
  const native = nativeBridge();
  if (native) {
    try {
      return asRecord(await native.call(name, args));
    } catch (err) {
      if (err instanceof BridgeError) throw err;
      throw new BridgeError(String((err && err.message) || err || '调用失败'));
    }
  }
  const text = await post(name, args);
  try {
    return asRecord(JSON.parse(text));
  } catch (err) {
    if (err instanceof BridgeError) throw err;
    throw new BridgeError('后台返回的数据不是有效的 JSON');
  }
}

// One get_state answer for polling, with the given arguments. Over HTTP the raw text comes along,
// so an answer equal to the last one can be recognised by one string comparison before anything
// is parsed.
export async function fetchState(args = []) {
  const native = nativeBridge();
  if (native) {
    const record = asRecord(await native.call('get_state', args));
    return { text: null, record };
  }
  const text = await post('get_state', args);
  return { text, record: null };
}

export function parseState(text) {
  try {
    return asRecord(JSON.parse(text));
  } catch (err) {
    throw new BridgeError('状态数据不是有效的 JSON');
  }
}
