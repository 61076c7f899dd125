// Debian's chromium through puppeteer-core (installed under `modulesDir`),
// headless, with its own profile, and nothing but the page under test
// reaching the network. `extraArgs` are added to the command line.
import { createRequire } from "node:module";
import path from "node:path";

export async function launchChromium(modulesDir, profileDir, extraArgs = []) {
  const require = createRequire(path.join(modulesDir, "package.json"));
  const puppeteer = require("puppeteer-core");
  return puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    userDataDir: profileDir,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...extraArgs,
    ],
  });
}
