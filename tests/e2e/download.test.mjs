// Files the page exports: a blob of the page's own origin, opened by a link with a download
// name, is saved without asking into the user's download folder under a free plain name; any
// other address stays refused and the window stays on its page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchApp, waitFor } from './harness.mjs';

const LOG_NAME = 'kelvorane-logs-2026-12-21.txt';

// Puts a link on top of the page: to a blob of `bytes` (or to `href`), with a download name.
async function addLink(app, { id, name, bytes, href }) {
  await app.exec(
    `const [id, name, bytes, href] = arguments;
     document.getElementById(id)?.remove();
     const a = document.createElement('a');
     a.id = id;
     a.href = href ?? URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: 'text/plain' }));
     if (name !== null) a.download = name;
     a.textContent = 'export ' + id;
     a.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483647;padding:20px;' +
                       'font-size:24px;background:#fff;color:#000;display:block';
     document.body.appendChild(a);`,
    id,
    name,
    bytes ?? [],
    href ?? null,
  );
  return app.session.find(`#${id}`);
}

// Puts a button on top of the page that exports as the logs panel does: a blob, a temporary
// link with the download name, activated, removed, and the blob's address released at once.
async function addExportButton(app, { id, name, bytes }) {
  await app.exec(
    `const [id, name, bytes] = arguments;
     document.getElementById(id)?.remove();
     const button = document.createElement('button');
     button.id = id;
     button.textContent = 'export ' + id;
     button.style.cssText = 'position:fixed;left:40px;top:40px;z-index:2147483647;padding:20px;font-size:24px';
     button.addEventListener('click', () => {
       const url = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: 'text/plain' }));
       const a = document.createElement('a');
       a.href = url;
       a.download = name;
       a.style.display = 'none';
       document.body.appendChild(a);
       a.click();
       a.remove();
       URL.revokeObjectURL(url);
     });
     document.body.appendChild(button);`,
    id,
    name,
    bytes,
  );
  return app.session.find(`#${id}`);
}

const downloadLines = (app) => app.output().split('\n').filter((line) => line.includes('[kelvorane-node-ui] download'));

describe('downloads', () => {
  let app;
  let folder;
  let home;

  before(async () => {
    app = await launchApp({
      setup: async (sandbox) => {
        // The desktop names a download folder that does not exist yet.
        folder = path.join(sandbox.dirs.home, 'Exports');
        fs.writeFileSync(path.join(sandbox.dirs.config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Exports"\n');
      },
    });
    home = await app.exec('window.__kelPageMark = "still here"; return location.href');
  });
  after(() => app?.close());

  // Waits for the diagnostic line of the download saved to `file`; answers the file's bytes.
  async function saved(file) {
    await waitFor(() => downloadLines(app).includes(`[kelvorane-node-ui] download saved to ${file}`), {
      what: `the download to be saved to ${file} (lines: ${JSON.stringify(downloadLines(app))})`,
    });
    return fs.readFileSync(file);
  }

  async function assertPageStayed() {
    const state = await app.exec('return { href: location.href, mark: window.__kelPageMark }');
    assert.deepEqual(state, { href: home, mark: 'still here' });
    assert.equal((await app.session.windowHandles()).length, 1, 'another window was opened');
  }

  it('saves two exports of one day as two files with exactly their bytes', async () => {
    const exports = [
      {
        how: 'link',
        bytes: [...Buffer.from('[09:15:02.125] [STDOUT] node started\n[09:15:03.500] [WARN] disk — 5 % left')],
        file: LOG_NAME,
      },
      { how: 'button', bytes: [0x00, 0xff, 0x0d, 0x0a, 0xe2, 0x80, 0xa6, 0x7f], file: 'kelvorane-logs-2026-12-21 (1).txt' },
      { how: 'button', bytes: [], file: 'kelvorane-logs-2026-12-21 (2).txt' },
    ];
    for (const [i, { how, bytes, file }] of exports.entries()) {
      const id = `export-${i}`;
      const element =
        how === 'link'
          ? await addLink(app, { id, name: LOG_NAME, bytes })
          : await addExportButton(app, { id, name: LOG_NAME, bytes });
      await app.session.click(element);
      assert.deepEqual([...(await saved(path.join(folder, file)))], bytes, file);
    }
    assert.deepEqual(fs.readdirSync(folder).sort(), exports.map((e) => e.file).sort());
    assert.equal(fs.statSync(folder).isDirectory(), true);
    await assertPageStayed();
  });

  it('saves under a plain file name inside the download folder', async () => {
    const cases = [
      { name: '../../escape.txt', file: 'escape.txt' },
      { name: '.hidden-logs.txt', file: 'hidden-logs.txt' },
    ];
    for (const [i, { name, file }] of cases.entries()) {
      const bytes = [...Buffer.from(`case ${i}`)];
      await app.session.click(await addLink(app, { id: `plain-${i}`, name, bytes }));
      assert.deepEqual([...(await saved(path.join(folder, file)))], bytes, name);
    }
    for (const outside of [app.dirs.home, app.dirs.root]) {
      assert.equal(fs.existsSync(path.join(outside, 'escape.txt')), false, `written into ${outside}`);
    }
    await assertPageStayed();
  });

  it('refuses blobs of other origins and ordinary navigations', async () => {
    const before = new Set(fs.readdirSync(folder));
    const linesBefore = downloadLines(app).length;
    const refused = [
      { id: 'other-blob', href: 'blob:https://example.com/6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f', name: 'other.txt' },
      { id: 'null-blob', href: 'blob:null/6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f', name: 'null.txt' },
      { id: 'data', href: 'data:text/plain,refused', name: 'data.txt' },
      { id: 'web', href: 'https://example.com/refused.txt', name: 'web.txt' },
      { id: 'web-plain', href: 'https://example.com/', name: null },
    ];
    for (const link of refused) await app.session.click(await addLink(app, link));
    // A download the window accepts after them: had any of them started one, it came first.
    const sentinel = [...Buffer.from('sentinel')];
    await app.session.click(await addLink(app, { id: 'sentinel', name: 'sentinel.txt', bytes: sentinel }));
    assert.deepEqual([...(await saved(path.join(folder, 'sentinel.txt')))], sentinel);
    const added = fs.readdirSync(folder).filter((name) => !before.has(name));
    assert.deepEqual(added, ['sentinel.txt']);
    assert.deepEqual(downloadLines(app).slice(linesBefore), [
      `[kelvorane-node-ui] download saved to ${path.join(folder, 'sentinel.txt')}`,
    ]);
    await assertPageStayed();
  });
});

describe('downloads without a usable folder', () => {
  let app;
  let folder;

  before(async () => {
    app = await launchApp({
      setup: async (sandbox) => {
        // The named folder lies under a plain file: it can never be made.
        fs.writeFileSync(path.join(sandbox.dirs.home, 'plain-file'), 'not a folder');
        folder = path.join(sandbox.dirs.home, 'plain-file/Exports');
        fs.writeFileSync(
          path.join(sandbox.dirs.config, 'user-dirs.dirs'),
          'XDG_DOWNLOAD_DIR="$HOME/plain-file/Exports"\n',
        );
      },
    });
  });
  after(() => app?.close());

  it('reports each failed export in one line and leaves the page alone', async () => {
    const expected = `[kelvorane-node-ui] download failed: could not create ${folder}: Not a directory (os error 20)`;
    const href = await app.exec('return location.href');
    for (let i = 1; i <= 2; ++i) {
      await app.session.click(await addExportButton(app, { id: `export-${i}`, name: LOG_NAME, bytes: [0x41] }));
      await waitFor(() => downloadLines(app).length >= i, { what: `the line of export ${i}` });
    }
    assert.deepEqual(downloadLines(app), [expected, expected]);
    assert.equal(fs.readFileSync(path.join(app.dirs.home, 'plain-file'), 'utf8'), 'not a folder');
    assert.equal(await app.exec('return location.href'), href);
  });
});
