// One page in Debian's chromium through puppeteer-core, driven one command
// at a time: each line on standard input is a JSON command, each answer is
// one line "reply <JSON>" on standard output, {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}. The browser closes when input ends.
// Usage: node page_session.mjs <node_modules dir> <profile dir>
//
// Commands ({"op": ..., arguments}):
//   goto {url}, reload           -> {status, load_ms}
//   eval {js}                    -> the expression's value
//   wait {js, timeout_ms}        -> the expression's first truthy value
//   wait_response {path, timeout_ms} -> once a response for that path came
//   type {selector, text}, press {key, shift}, click {selector}
//   viewport {width, height}, color_scheme {value}
//   screenshot {path}
//   events                       -> what happened since the last call:
//     {responses: ["<status> <method> <path> <content-encoding or ->"],
//      problems: [console errors, page errors, failed requests]}
import readline from "node:readline";

import { launchChromium } from "./launch_chromium.mjs";

const [modulesDir, profileDir] = process.argv.slice(2);
const browser = await launchChromium(modulesDir, profileDir, ["--font-render-hinting=none"]);
const page = await browser.newPage();
await page.setViewport({ width: 1000, height: 700 });

let responses = [];
let problems = [];
const seenPaths = new Set();
const pathWaiters = [];
page.on("response", (response) => {
  const request = response.request();
  const where = new URL(response.url()).pathname;
  const encoding = response.headers()["content-encoding"] || "-";
  responses.push(`${response.status()} ${request.method()} ${where} ${encoding}`);
  seenPaths.add(where);
  for (const waiter of pathWaiters) if (waiter.path === where) waiter.resolve();
});
page.on("console", (message) => {
  if (message.type() === "error") problems.push(`console error: ${message.text()}`);
});
page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
page.on("requestfailed", (request) =>
  problems.push(`request failed: ${request.method()} ${request.url()} ${request.failure()?.errorText}`),
);

async function loaded(response) {
  const loadMs = await page.evaluate(() => {
    const navigation = performance.getEntriesByType("navigation")[0];
    return Math.round(navigation.loadEventStart - navigation.startTime);
  });
  return { status: response?.status() ?? 0, load_ms: loadMs };
}

const LOAD_LIMIT_MS = 120000;

async function run(command) {
  switch (command.op) {
    case "goto":
      return loaded(await page.goto(command.url, { waitUntil: "load", timeout: LOAD_LIMIT_MS }));
    case "reload":
      return loaded(await page.reload({ waitUntil: "load", timeout: LOAD_LIMIT_MS }));
    case "eval":
      return page.evaluate(command.js);
    case "wait": {
      const handle = await page.waitForFunction(command.js, {
        polling: 20,
        timeout: command.timeout_ms,
      });
      return handle.jsonValue();
    }
    case "wait_response":
      if (seenPaths.has(command.path)) return true;
      return new Promise((resolve, reject) => {
        pathWaiters.push({ path: command.path, resolve: () => resolve(true) });
        setTimeout(() => reject(new Error(`no response for ${command.path}`)), command.timeout_ms);
      });
    case "type":
      await page.type(command.selector, command.text);
      return null;
    case "press":
      if (command.shift) await page.keyboard.down("Shift");
      await page.keyboard.press(command.key);
      if (command.shift) await page.keyboard.up("Shift");
      return null;
    case "click":
      await page.click(command.selector);
      return null;
    case "viewport":
      await page.setViewport({ width: command.width, height: command.height });
      return null;
    case "color_scheme":
      await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: command.value }]);
      return null;
    case "screenshot":
      await page.screenshot({ path: command.path });
      return null;
    case "events": {
      const value = { responses, problems };
      responses = [];
      problems = [];
      return value;
    }
    default:
      throw new Error(`unknown command ${command.op}`);
  }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let reply;
  try {
    reply = { ok: true, value: (await run(JSON.parse(line))) ?? null };
  } catch (error) {
    reply = { ok: false, error: String(error?.stack || error) };
  }
  process.stdout.write(`reply ${JSON.stringify(reply)}\n`);
}
await browser.close();
