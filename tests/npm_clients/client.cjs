// Sends one request through the gateway with an official client library and prints, as one
// JSON line, what the library itself reports: text, tool calls, usage and the stop reason.
//   node client.cjs <openai|anthropic> <stream|whole>
// Environment: VEXMORA_GATEWAY_URL (http://127.0.0.1:<port>), VEXMORA_GATEWAY_KEY.
'use strict';

const [, , sdk, mode] = process.argv;
const gateway = process.env.VEXMORA_GATEWAY_URL;
const apiKey = process.env.VEXMORA_GATEWAY_KEY;
const stream = mode === 'stream';

const weatherTool = {
  name: 'get_weather',
  description: 'Current weather of a city',
  parameters: {
    type: 'object',
    properties: { city: { type: 'string' } },
    required: ['city'],
  },
};

async function viaOpenAi() {
  const OpenAI = require('openai');
  const client = new OpenAI({ baseURL: `${gateway}/v1`, apiKey, maxRetries: 0, timeout: 30000 });
  const body = {
    model: 'claude-sonnet-test',
    max_tokens: 256,
    messages: [{ role: 'user', content: 'Weather in Paris?' }],
    tools: [{ type: 'function', function: weatherTool }],
  };
  let completion;
  if (stream) {
    const s = client.chat.completions.stream({ ...body, stream_options: { include_usage: true } });
    completion = await s.finalChatCompletion();
  } else {
    completion = await client.chat.completions.create(body);
  }
  const message = completion.choices[0].message;
  return {
    text: message.content ?? '',
    toolCalls: (message.tool_calls ?? []).map((c) => ({
      id: c.id, name: c.function.name, input: JSON.parse(c.function.arguments || '{}'),
    })),
    usage: completion.usage ?? null,
    stop: completion.choices[0].finish_reason,
  };
}

async function viaAnthropic() {
  const Anthropic = require('@anthropic-ai/sdk');
  const client = new Anthropic({ baseURL: gateway, apiKey, maxRetries: 0, timeout: 30000 });
  const body = {
    model: 'gpt-4o-test',
    max_tokens: 256,
    messages: [{ role: 'user', content: 'Weather in Paris?' }],
    tools: [{ name: weatherTool.name, description: weatherTool.description, input_schema: weatherTool.parameters }],
  };
  const message = stream ? await client.messages.stream(body).finalMessage() : await client.messages.create(body);
  return {
    text: message.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    toolCalls: message.content.filter((b) => b.type === 'tool_use').map((b) => ({ id: b.id, name: b.name, input: b.input })),
    usage: message.usage ?? null,
    stop: message.stop_reason,
  };
}

(sdk === 'openai' ? viaOpenAi() : viaAnthropic()).then(
  (report) => process.stdout.write(`${JSON.stringify(report)}\n`),
  (error) => {
    for (let e = error; e; e = e.cause) process.stderr.write(`${e.stack ?? e}\n`);
    process.exit(1);
  },
);
