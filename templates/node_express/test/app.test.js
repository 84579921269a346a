const { test, before, after } = require('node:test');
const assert = require('node:assert');
const app = require('../app');

let server;
let base;

before(async () => {
  server = app.listen(0);
  await new Promise((resolve) => server.once('listening', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => server.close());

test('health answers ok', async () => {
  const response = await fetch(`${base}/health`);
  assert.strictEqual(response.status, 200);
  assert.deepStrictEqual(await response.json(), { status: 'ok' });
});

test('root names the app', async () => {
  const body = await (await fetch(`${base}/`)).json();
  assert.strictEqual(body.app, '{{name}}');
});
