// Links that leave the page: the two injected link-click scripts hand web addresses to the
// desktop's default browser (here a script that records them) and the page stays where it is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';

import { Key, elementOrigin, installUrlRecorder, launchApp } from './harness.mjs';

// Puts one link on top of the page and answers its element.
async function addLink(app, { id, href, target }) {
  await app.exec(
    `const [id, href, target] = arguments;
     document.getElementById(id)?.remove();
     const a = document.createElement('a');
     a.id = id;
     a.href = href;
     if (target) a.target = target;
     a.textContent = 'link ' + id;
     a.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483647;padding:20px;' +
                       'font-size:24px;background:#fff;color:#000;display:block';
     document.body.appendChild(a);`,
    id,
    href,
    target ?? null,
  );
  return app.session.find(`#${id}`);
}

describe('links', () => {
  let app;
  let recorder;
  let home;
  let sentinels = 0;

  before(async () => {
    app = await launchApp({
      setup: async (sandbox) => {
        recorder = await installUrlRecorder(sandbox);
      },
    });
    home = await app.exec('window.__kelPageMark = "still here"; return location.href');
  });
  after(() => app?.close());

  beforeEach(async () => {
    await app.session.releaseActions().catch(() => {});
  });

  // Opens a fresh address through a plain click on a "_blank" link and waits until the
  // browser has it: everything the application opened before is then on record.
  async function settle() {
    const url = `https://sentinel.example/${++sentinels}`;
    await app.session.click(await addLink(app, { id: 'sentinel', href: url, target: '_blank' }));
    return recorder.waitFor(url);
  }

  async function assertPageStayed() {
    const state = await app.exec('return { href: location.href, mark: window.__kelPageMark }');
    assert.deepEqual(state, { href: home, mark: 'still here' });
    assert.equal((await app.session.windowHandles()).length, 1, 'another window was opened');
  }

  it('opens a "_blank" https link once in the default browser', async () => {
    const url = 'https://example.com/register?ref=node';
    await app.session.click(await addLink(app, { id: 'plain', href: url, target: '_blank' }));
    await recorder.waitFor(url);
    const opened = await settle();
    assert.equal(opened.filter((line) => line === url).length, 1, `opened: ${JSON.stringify(opened)}`);
    await assertPageStayed();
  });

  it('leaves "_blank" links with file: and javascript: addresses alone', async () => {
    const file = path.join(app.dirs.record, 'document.txt');
    fs.writeFileSync(file, 'a plain file\n');
    const links = [
      { id: 'file', href: `file://${file}` },
      { id: 'script', href: 'javascript:void(window.__kelScriptLink = 1)' },
    ];
    const before = recorder.lines().length;
    for (const link of links) {
      await app.session.click(await addLink(app, { ...link, target: '_blank' }));
    }
    const opened = (await settle()).slice(before);
    assert.deepEqual(opened, [`https://sentinel.example/${sentinels}`]);
    await assertPageStayed();
  });

  it('hands a control-click on an https link without target to the opener', async () => {
    const url = 'https://example.org/docs/page';
    const link = await addLink(app, { id: 'ctrl', href: url });
    await app.session.actions([
      {
        type: 'key',
        id: 'keyboard',
        actions: [
          { type: 'keyDown', value: Key.CONTROL },
          { type: 'pause', duration: 0 },
          { type: 'pause', duration: 0 },
          { type: 'keyUp', value: Key.CONTROL },
        ],
      },
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: elementOrigin(link), x: 0, y: 0 },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
          { type: 'pause', duration: 0 },
        ],
      },
    ]);
    await app.session.releaseActions();
    await recorder.waitFor(url);
    const opened = await settle();
    assert.equal(opened.filter((line) => line === url).length, 1, `opened: ${JSON.stringify(opened)}`);
    await assertPageStayed();
  });
});
