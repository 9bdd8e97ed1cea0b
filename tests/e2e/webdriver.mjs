// A small W3C WebDriver client over fetch: just the commands our tests use. Every request has
// its own time-out, because a WebDriver session against a browser that never answers (e.g. one
// started without automation) would otherwise wait for ever.

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, error, message) {
    super(`${method} ${path}: ${error ?? `HTTP ${status}`}${message ? `: ${message}` : ''}`);
    this.name = 'WebDriverError';
    this.status = status;
    this.error = error;
  }
}

export class WebDriver {
  constructor(baseUrl) {
    this.baseUrl = baseUrl.replace(/\/$/, '');
  }

  async request(method, path, body, { timeoutMs = 30_000 } = {}) {
    const init = { method, signal: AbortSignal.timeout(timeoutMs), headers: {} };
    if (body !== undefined) {
      init.headers['content-type'] = 'application/json; charset=utf-8';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(this.baseUrl + path, init);
    } catch (e) {
      const why = e?.name === 'TimeoutError' ? `no answer within ${timeoutMs} ms` : String(e?.cause ?? e);
      throw new WebDriverError(method, path, 0, 'request failed', why);
    }
    const text = await response.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      // not JSON: reported below
    }
    if (!response.ok) {
      throw new WebDriverError(method, path, response.status, json?.value?.error, json?.value?.message ?? text);
    }
    return json?.value ?? null;
  }

  async status({ timeoutMs = 2_000 } = {}) {
    return this.request('GET', '/status', undefined, { timeoutMs });
  }

  // Opens a session; a browser that does not take part in automation never answers, hence
  // the generous but finite time-out.
  async newSession(capabilities, { timeoutMs = 60_000 } = {}) {
    const value = await this.request('POST', '/session', { capabilities }, { timeoutMs });
    return new Session(this, value.sessionId, value.capabilities);
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
    this.deleted = false;
  }

  command(method, suffix, body, options) {
    return this.driver.request(method, `/session/${this.id}${suffix}`, body, options);
  }

  // Runs a function body in the page with `arguments` = args and answers its return value.
  execute(script, args = [], options) {
    return this.command('POST', '/execute/sync', { script, args }, options);
  }

  // Runs a function body whose last argument is the callback that delivers its answer.
  executeAsync(script, args = [], options) {
    return this.command('POST', '/execute/async', { script, args }, options);
  }

  setTimeouts(timeouts) {
    return this.command('POST', '/timeouts', timeouts);
  }

  async find(css) {
    const value = await this.command('POST', '/element', { using: 'css selector', value: css });
    return { [ELEMENT_KEY]: value[ELEMENT_KEY] };
  }

  click(element) {
    return this.command('POST', `/element/${element[ELEMENT_KEY]}/click`, {});
  }

  actions(sources) {
    return this.command('POST', '/actions', { actions: sources });
  }

  releaseActions() {
    return this.command('DELETE', '/actions');
  }

  url() {
    return this.command('GET', '/url');
  }

  title() {
    return this.command('GET', '/title');
  }

  windowHandles() {
    return this.command('GET', '/window/handles');
  }

  windowRect() {
    return this.command('GET', '/window/rect');
  }

  setWindowRect(rect) {
    return this.command('POST', '/window/rect', rect);
  }

  // Closes the current window; answers the handles of the windows left.
  closeWindow(options) {
    return this.command('DELETE', '/window', undefined, options);
  }

  async delete({ timeoutMs = 15_000 } = {}) {
    if (this.deleted) return;
    this.deleted = true;
    await this.driver.request('DELETE', `/session/${this.id}`, undefined, { timeoutMs });
  }
}

// Keys of the WebDriver key table that the tests need.
export const Key = Object.freeze({
  CONTROL: '\uE009',
  SHIFT: '\uE008',
  ALT: '\uE00A',
  META: '\uE03D',
});

// The element reference as WebDriver expects it in an actions origin.
export function elementOrigin(element) {
  return { [ELEMENT_KEY]: element[ELEMENT_KEY] };
}
