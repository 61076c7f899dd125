// Drives build/larkspire with the official OpenAI client: one chat
// completion and one streamed chat completion. Prints one JSON line with
// what came back. Usage: node openai_client.mjs <node_modules dir> <port> <agent id>
import { createRequire } from "node:module";
import path from "node:path";

const [modulesDir, port, agentId] = process.argv.slice(2);
const require = createRequire(path.join(modulesDir, "package.json"));
const OpenAI = require("openai").default ?? require("openai");

const sentAgentIds = [];
const client = new OpenAI({
  apiKey: "unused",
  baseURL: `http://127.0.0.1:${port}/v1`,
  defaultHeaders: { "x-agent-id": agentId },
  maxRetries: 0,
  timeout: 30000,
  // Notes what actually goes out, to show the header is sent.
  fetch: async (url, init) => {
    sentAgentIds.push(new Headers(init.headers).get("x-agent-id"));
    return fetch(url, init);
  },
});

const messages = [{ role: "user", content: "Say hello" }];
const result = {};
try {
  const completion = await client.chat.completions.create({ model: "any", messages });
  result.model = completion.model;
  result.object = completion.object;
  result.content = completion.choices[0].message.content;
  result.role = completion.choices[0].message.role;
  result.finish_reason = completion.choices[0].finish_reason;
  result.completion_tokens = completion.usage.completion_tokens;

  const stream = await client.chat.completions.create({ model: "any", messages, stream: true });
  result.stream_models = [];
  result.stream_pieces = [];
  for await (const chunk of stream) {
    result.stream_models.push(chunk.model);
    result.stream_pieces.push(chunk.choices[0].delta.content);
  }
  result.sent_agent_ids = sentAgentIds;
} catch (error) {
  result.error = String(error);
}
console.log(JSON.stringify(result));
