// One round of the page's output benchmark, driven by bench/web.cpp: loads
// the page in headless Chromium from an agent whose default shell is a
// `cat` of the benchmark file, and prints as JSON how long the page took
// from "sessionOpened" until the emulator had parsed the last byte, and
// where that time went.
// Usage: node render.mjs URL_WITH_SECRET
import { chromium } from "playwright-core";

const url = process.argv[2];
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox"],
  timeout: 30000,
});
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 600 } });
  await page.goto(url);
  await page.waitForFunction(() => window.tarnwick.state() === "ended" && window.tarnwick.renderIdle(), null, {
    timeout: 600000,
    polling: 100,
  });
  const s = await page.evaluate(() => window.tarnwick.stats);
  const cols = await page.evaluate(() => window.tarnwick.term.cols);
  process.stdout.write(
    JSON.stringify({
      bytes: s.bytes,
      seconds: (s.renderedAt - s.openedAt) / 1000,
      transferSeconds: (s.lastFrameAt - s.openedAt) / 1000,
      frameSeconds: s.frameMs / 1000,
      tailSeconds: (s.renderedAt - s.lastFrameAt) / 1000,
      frames: s.frames,
      cols,
    }) + "\n",
  );
} finally {
  await browser.close();
}
