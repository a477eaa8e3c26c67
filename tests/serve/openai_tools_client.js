// An agent round trip with the official `openai` npm client against
// `kavio serve` on the oracle model with a chat template that takes tools:
// a request with tools gets a tool call back (whole, and streamed through
// the client's own stream accumulator), the tool's result goes back as a
// tool message, and the model gives its final answer.
// Usage: node openai_tools_client.js KAVIO_BINARY FIXTURE_DIR NPM_PREFIX
'use strict';
const { createRequire } = require('node:module');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startServer, run } = require('./serve_process.js');

const [kavio, fixtures, npmPrefix] = process.argv.slice(2);
const OpenAI = createRequire(path.join(npmPrefix, 'package.json'))('openai');
// After the template's assistant opener the oracle writes its chain (the
// parser of a chat that may call tools drops the space it starts with).
const finalAnswer = 'Hello world, the caf\u00e9 is open. \u{1F600}';

const tools = [{
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city',
    parameters: {
      type: 'object',
      properties: { city: { type: 'string', enum: ['Paris', 'Oslo'] } },
      required: ['city'],
      additionalProperties: false,
    },
  },
}];

// The tool the agent runs.
function getWeather({ city }) {
  return city === 'Paris' ? 'sunny, 24 C' : 'rain, 9 C';
}

function checkCall(call) {
  assert.equal(call.type, 'function');
  assert.match(call.id, /^[A-Za-z0-9]{9}$/);
  assert.equal(call.function.name, 'get_weather');
  const args = JSON.parse(call.function.arguments);
  assert.deepEqual(Object.keys(args), ['city']);
  assert.ok(['Paris', 'Oslo'].includes(args.city), call.function.arguments);
  return args;
}

async function main() {
  const { url, stop } = await startServer(kavio, ['-m', path.join(fixtures, 'oracle_tools.gguf'), '--port', '0',
    '--ctx', '4096', '--threads', '1', '--log-level', 'info'], {});
  const client = new OpenAI({ apiKey: 'unused', baseURL: url + '/v1', maxRetries: 0, timeout: 60000 });
  const messages = [{ role: 'user', content: 'What is the weather in Paris?' }];

  // 1. The request with tools: the model must call one.
  const first = await client.chat.completions.create({
    model: 'oracle_tools', messages, tools, tool_choice: 'required', parallel_tool_calls: false, temperature: 0,
    max_tokens: 1024,
  });
  assert.equal(first.choices[0].finish_reason, 'tool_calls');
  const assistant = first.choices[0].message;
  assert.equal(assistant.tool_calls.length, 1);
  const args = checkCall(assistant.tool_calls[0]);

  // The same request streamed: the client's accumulator rebuilds the call.
  const stream = client.chat.completions.stream({
    model: 'oracle_tools', messages, tools, tool_choice: 'required', parallel_tool_calls: false, temperature: 0,
    max_tokens: 1024,
  });
  const streamed = await stream.finalChatCompletion();
  assert.equal(streamed.choices[0].finish_reason, 'tool_calls');
  assert.equal(streamed.choices[0].message.tool_calls.length, 1);
  assert.deepEqual(checkCall(streamed.choices[0].message.tool_calls[0]), args);

  // 2. The agent runs the tool and sends its result back.
  messages.push(assistant);
  messages.push({ role: 'tool', tool_call_id: assistant.tool_calls[0].id, content: getWeather(args) });

  // 3. The final answer.
  const second = await client.chat.completions.create({
    model: 'oracle_tools', messages, tools, temperature: 0, max_tokens: 1024,
  });
  assert.equal(second.choices[0].finish_reason, 'stop');
  assert.equal(second.choices[0].message.content, finalAnswer);
  assert.equal(second.choices[0].message.tool_calls, undefined);

  await stop();
  console.log('openai client: agent round trip passed');
}

run(main);
