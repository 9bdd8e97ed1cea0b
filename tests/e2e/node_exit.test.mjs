// The node at application exit: closing the real window while the node (the fake node program,
// started through the bridge) runs stops it and everything in its process group before the
// application has ended, with one diagnostic of how it went; an exit without a node says nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { installFakeNode, processGone, waitFor, withApp } from './harness.mjs';

const PASSWORD = 'exit test pass phrase';

const alive = (pid) => !processGone(pid);

// The application's diagnostics about its exit stop, in the order written.
const reapLines = (app) =>
  app
    .output()
    .split('\n')
    .filter((line) => line.includes('reap_on_exit'));

const closeBy = {
  // WebDriver's "close window": the last window goes, so the application ends.
  window: (app) => app.session.closeWindow({ timeoutMs: 15_000 }).catch(() => {}),
  // Ending the session closes its view, the application's only window.
  session: (app) => app.session.delete({ timeoutMs: 15_000 }).catch(() => {}),
};

describe('the node at application exit', () => {
  const cases = [
    {
      name: 'a node that ends on SIGTERM is stopped, and so is a grandchild that ignores SIGTERM',
      close: 'window',
      node: { ignoreSigterm: false },
      diagnostic: (pid) => `[kelvorane-node-ui] reap_on_exit: pid=${pid} exited cleanly`,
    },
    {
      name: 'a node that ignores SIGTERM is killed with its group after the checks',
      close: 'session',
      node: { ignoreSigterm: true },
      diagnostic: (pid) => `[kelvorane-node-ui] reap_on_exit: killed child pid=Some(${pid})`,
    },
  ];

  for (const { name, close, node, diagnostic } of cases) {
    it(name, async () => {
      let fake;
      await withApp(
        {
          setup: async (sandbox) => {
            fake = await installFakeNode(sandbox, {
              start: {
                ignoreSigterm: node.ignoreSigterm,
                actions: [{ out: '12:00:00 INFO node up' }, { grandchild: { ignoreSigterm: true } }],
              },
            });
          },
        },
        async (app) => {
          const status = await app.invoke('start_node', { password: PASSWORD });
          assert.equal(status.running, true);
          const { pid } = status;
          assert.equal(typeof pid, 'number');

          const run = await waitFor(() => fake.records('run').find((r) => r.subcommand === 'start' && r.pid === pid), {
            what: 'the node to start',
          });
          assert.equal(run.pgid, pid, 'the node does not lead a process group of its own');
          const grandchild = await waitFor(() => fake.records('grandchild').find((r) => r.parent === pid), {
            what: 'the grandchild to start',
          });
          assert.equal(grandchild.pgid, pid, "the grandchild is not in the node's group");
          const lock = path.join(app.dirs.kelvoraneHome, 'node.lock');
          await waitFor(() => fs.existsSync(lock), { what: 'the node to write its lock' });
          assert.ok(alive(pid) && alive(grandchild.pid));

          await closeBy[close](app);
          assert.deepEqual(await app.exitStatus(), { code: 0, signal: null });

          // The first run of the exit hook found the node; the second found none and said nothing.
          assert.deepEqual(reapLines(app), [diagnostic(pid)]);
          // Nobody else stops them: gone means the application did, before it ended.
          await waitFor(() => processGone(pid) && processGone(grandchild.pid), {
            timeoutMs: 5_000,
            what: 'the node and its grandchild to be gone',
          });
          assert.equal(fs.existsSync(lock), false, "the node's lock file was left behind");
          const terms = fake.records('signal').filter((r) => r.pid === pid && r.signal === 'SIGTERM');
          assert.deepEqual(
            terms.map((r) => r.ignored),
            [node.ignoreSigterm],
            'the node did not get exactly one SIGTERM first',
          );
        },
      );
    });
  }

  it('an exit with no node started writes no exit-stop diagnostic', () =>
    withApp(
      {
        setup: (sandbox) => installFakeNode(sandbox),
      },
      async (app) => {
        await closeBy.window(app);
        assert.deepEqual(await app.exitStatus(), { code: 0, signal: null });
        assert.deepEqual(reapLines(app), []);
      },
    ));
});
