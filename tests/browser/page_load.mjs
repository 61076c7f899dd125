// Loads one page in Debian's chromium through puppeteer-core, with a fresh
// profile, and prints what happened, one "name value" line each:
//   status <HTTP status of the page>
//   load_ms <milliseconds from the start of navigation to the load event>
//   value <the JSON text of `expression`'s result, when one is given>
// Usage: node page_load.mjs <node_modules dir> <url> <profile dir> [expression]
import { launchChromium } from "./launch_chromium.mjs";

const [modulesDir, url, profileDir, expression] = process.argv.slice(2);
const browser = await launchChromium(modulesDir, profileDir);
try {
  const page = await browser.newPage();
  const response = await page.goto(url, { waitUntil: "load", timeout: 120000 });
  console.log(`status ${response.status()}`);
  const loadMs = await page.evaluate(() => {
    const navigation = performance.getEntriesByType("navigation")[0];
    return Math.round(navigation.loadEventStart - navigation.startTime);
  });
  console.log(`load_ms ${loadMs}`);
  if (expression) {
    console.log(`value ${JSON.stringify(await page.evaluate(expression))}`);
  }
} finally {
  await browser.close();
}
