// Where the page comes from, and the content security policy it is served with.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { launchApp } from './harness.mjs';

describe('the page', () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(() => app?.close());

  it('is served from the application scheme', async () => {
    const { protocol, origin, href } = await app.exec(
      'return { protocol: location.protocol, origin: location.origin, href: location.href }',
    );
    assert.ok(!['http:', 'https:', 'file:', 'about:', 'data:', 'blob:'].includes(protocol), `page at ${href}`);
    assert.match(protocol, /^[a-z][a-z0-9+.-]*:$/);
    assert.equal(origin, `${protocol}//${new URL(href).host}`);
  });

  it('refuses an inline script', async () => {
    const outcome = await app.execAsync(`
      const done = arguments[arguments.length - 1];
      let violation = null;
      document.addEventListener('securitypolicyviolation', (e) => {
        violation = { directive: e.effectiveDirective, blocked: e.blockedURI };
      }, { once: true });
      window.__kelInlineRan = false;
      const script = document.createElement('script');
      script.textContent = 'window.__kelInlineRan = true;';
      document.head.appendChild(script);
      // The violation event is queued as a task; a second task runs after it.
      setTimeout(() => setTimeout(() => done({ ran: window.__kelInlineRan, violation }), 0), 0);
    `);
    assert.equal(outcome.ran, false, 'the inline script ran');
    assert.ok(outcome.violation, 'no securitypolicyviolation was reported');
    assert.match(outcome.violation.directive, /^script-src/);
    assert.equal(outcome.violation.blocked, 'inline');
  });
});
