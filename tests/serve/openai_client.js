// Drives `kavio serve` with the official `openai` npm client: a chat
// completion, a streamed chat completion, an embeddings call and an error.
// Usage: node openai_client.js KAVIO_BINARY FIXTURE_DIR NPM_PREFIX
// Starts the server on a free port of 127.0.0.1 with an API key from the
// environment, and stops it with SIGTERM at the end (it must exit with 0).
'use strict';
const { createRequire } = require('node:module');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startServer, run } = require('./serve_process.js');

const [kavio, fixtures, npmPrefix] = process.argv.slice(2);
const OpenAI = createRequire(path.join(npmPrefix, 'package.json'))('openai');
const expected = ' Hello world, the caf\u00e9 is open. \u{1F600}';
const key = 'client-test-key';

function start() {
  return startServer(kavio, ['-m', path.join(fixtures, 'oracle.gguf'),
    '--embedding-model', path.join(fixtures, 'bert_mean.gguf'), '--port', '0', '--ctx', '512',
    '--threads', '1', '--log-level', 'info'], { KAVIO_API_KEY: key });
}

async function main() {
  const { url, stop } = await start();
  const client = new OpenAI({ apiKey: key, baseURL: url + '/v1', maxRetries: 0, timeout: 60000 });

  const chat = await client.chat.completions.create({
    model: 'oracle', messages: [{ role: 'user', content: 'Hi' }], temperature: 0,
  });
  assert.equal(chat.choices[0].message.content, expected);
  assert.equal(chat.choices[0].finish_reason, 'stop');
  assert.equal(chat.usage.completion_tokens, 15);
  assert.equal(chat.usage.total_tokens, chat.usage.prompt_tokens + 15);

  const stream = await client.chat.completions.create({
    model: 'oracle', messages: [{ role: 'user', content: 'Hi' }], temperature: 0, stream: true,
    stream_options: { include_usage: true },
  });
  let text = '';
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    for (const choice of chunk.choices) {
      text += choice.delta.content ?? '';
      if (choice.finish_reason) finish = choice.finish_reason;
    }
  }
  assert.equal(text, expected);
  assert.equal(finish, 'stop');
  assert.equal(usage.completion_tokens, 15);

  // The client asks for base64 and decodes it to floats.
  const embeddings = await client.embeddings.create({ model: 'bert_mean', input: [[101, 116, 117, 102], [101, 105, 102]] });
  assert.equal(embeddings.data.length, 2);
  assert.equal(embeddings.data[0].embedding.length, 32);
  assert.ok(embeddings.data[0].embedding.every(Number.isFinite));
  assert.notDeepEqual(embeddings.data[0].embedding, embeddings.data[1].embedding);

  await assert.rejects(
    client.chat.completions.create({ model: 'oracle', messages: [{ role: 'user', content: 'Hi' }], temperature: 5 }),
    (error) => error instanceof OpenAI.BadRequestError && error.status === 400 && error.param === 'temperature');
  await assert.rejects(
    new OpenAI({ apiKey: 'wrong', baseURL: url + '/v1', maxRetries: 0 }).models.list(),
    (error) => error instanceof OpenAI.AuthenticationError && error.status === 401);

  await stop();
  console.log('openai client: all calls passed');
}

run(main);
