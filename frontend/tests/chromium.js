// Debian's Chromium as every browser test starts it: headless, no sandbox (tests run as
// root in containers), nothing fetched in the background.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.VIDMORA_CHROMIUM || '/usr/bin/chromium';

// A persistent context (the profile lives in userDataDir); extraArgs add Chromium switches.
export async function launchChromium(userDataDir, extraArgs = []) {
  assert.ok(existsSync(CHROMIUM), `no Chromium at ${CHROMIUM} (Debian package "chromium")`);
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60_000,
    viewport: { width: 1024, height: 768 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      ...extraArgs,
    ],
  });
}
