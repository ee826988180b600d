// The editor page in a real browser, inside the plug-in as a host shows it:
// plimb-page-host loads the built bundle, opens processor and controller and
// attaches the controller's editor view, whose web view is this browser page.
// The page loads through the plug-in's own scheme handler and talks to the
// controller through the plug-in's own page script and message handler.
//
//   PLIMB_PAGE_HOST     the built plimb-page-host
//   PLIMB_CHROMIUM      the headless browser (default chromium-headless-shell)
//   PLIMB_ARTIFACT_DIR  where the screenshots go
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Browser } from "./cdp.mjs";
import { PluginPage } from "./page_host.mjs";

const hostProgram = process.env.PLIMB_PAGE_HOST;
const chromium = process.env.PLIMB_CHROMIUM || "/usr/bin/chromium-headless-shell";
const artifacts = process.env.PLIMB_ARTIFACT_DIR || path.resolve("editor-page-artifacts");

const PROGRAM_CHANGE = 0x3f010001;
const TILT = 1;
const HEAD_BUMP = 6;
const OUTPUT = 8;

function slider(path) {
  return `document.querySelector('.slider[data-path="${path}"]')`;
}
function sliderValue(path) {
  return `Number(${slider(path)}.getAttribute("aria-valuenow"))`;
}
const near = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

// Run in the page: what of the panels cannot be seen. Every panel holds its
// content (nothing spills out of its box, text is not clipped); a list that
// is taller than its box scrolls; every lifecycle number lies inside its
// list's box, whatever its digits.
function layoutProblems() {
  const problems = [];
  const name = (e) => e.id || (e.className && String(e.className)) || e.tagName;
  const sideways = (r, box) => r.left < box.left - 0.5 || r.right > box.right + 0.5;
  for (const panel of document.querySelectorAll("#main > .panel, #controls .group")) {
    const box = panel.getBoundingClientRect();
    if (panel.scrollWidth > panel.clientWidth) problems.push(`${name(panel)} is wider than its box`);
    if (panel.scrollHeight > panel.clientHeight) problems.push(`${name(panel)} is taller than its box`);
    for (const e of panel.querySelectorAll("*")) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (sideways(r, box)) problems.push(`${name(e)} in ${name(panel)} reaches outside it`);
      const s = getComputedStyle(e);
      const scrolls = (o) => o === "auto" || o === "scroll";
      if (e.scrollWidth > e.clientWidth + 1 && s.overflowX !== "visible" && !scrolls(s.overflowX))
        problems.push(`${name(e)} in ${name(panel)} clips its text`);
      if (e.scrollWidth > e.clientWidth + 1 && scrolls(s.overflowX)) problems.push(`${name(e)} scrolls sideways`);
      if (e.scrollHeight > e.clientHeight + 1 && s.overflowY !== "visible" && !scrolls(s.overflowY))
        problems.push(`${name(e)} in ${name(panel)} clips its rows`);
    }
  }
  const list = document.getElementById("lifecycle-list");
  const listBox = list.getBoundingClientRect();
  const rows = [...list.children];
  if (rows.length === 0) problems.push("no lifecycle rows");
  for (const li of rows) {
    const number = li.querySelector(".seq");
    if (!number) {
      problems.push(`lifecycle row ${li.value} has no number of its own`);
      continue;
    }
    const r = number.getBoundingClientRect();
    if (sideways(r, listBox) || number.scrollWidth > number.clientWidth)
      problems.push(`lifecycle number ${number.textContent} is cut`);
    if (number.textContent !== li.value + ".") problems.push(`lifecycle row ${li.value} shows ${number.textContent}`);
  }
  return problems;
}

describe("editor page", () => {
  let browser;
  let page;
  let plugin;

  before(async () => {
    assert.ok(hostProgram, "PLIMB_PAGE_HOST names the built plimb-page-host");
    mkdirSync(artifacts, { recursive: true });
    plugin = new PluginPage(hostProgram);
    await plugin.next("ready");
    browser = await Browser.launch(chromium, { width: 900, height: 620 });
    page = await browser.newPage();
    await plugin.attachBrowserPage(page);
  });

  after(async () => {
    if (plugin) await plugin.quit();
    if (browser) await browser.close();
  });

  async function click(selector) {
    await page.evaluate(`document.querySelector(${JSON.stringify(selector)}).click()`);
  }

  async function handlerCalls() {
    return (await plugin.ask("handler", "handler")).calls;
  }

  // A mouse drag on a control from one value to another, over the
  // values between.
  async function drag(path, ...values) {
    const r = await page.evaluate(`(() => { const b = ${slider(path)}.getBoundingClientRect();
      return { x: b.left + b.width / 2, top: b.top, height: b.height }; })()`);
    const at = (v) => r.top + (1 - v) * r.height;
    const mouse = (type, v) =>
      page.send("Input.dispatchMouseEvent", { type, x: r.x, y: at(v), button: "left", buttons: type === "mouseReleased" ? 0 : 1, clickCount: 1 });
    await mouse("mousePressed", values[0]);
    for (const v of values.slice(1)) await mouse("mouseMoved", v);
    await mouse("mouseReleased", values[values.length - 1]);
    await page.waitFor(`${slider(path)}.classList.contains("editing") === false`, "the gesture's end");
  }

  async function screenshot(name) {
    const { data } = await page.send("Page.captureScreenshot", { format: "png" });
    writeFileSync(path.join(artifacts, name), Buffer.from(data, "base64"));
  }

  test("loads through the scheme handler and says hello", async () => {
    const opened = await plugin.ask("open 900 620", "opened");
    assert.equal(opened.view, true);
    assert.equal(opened.attached, 0, "attached answers kResultOk");
    const load = plugin.log.find((m) => m.op === "load");
    assert.match(load.url, /^norve-ui:\/\/bundle-[0-9a-f]{16}\/index\.html$/);

    await page.waitFor(`document.getElementById("connection").textContent === "connected"`, "the hello");
    assert.deepEqual(plugin.posted[0], { type: "norve.ready" });
    const hello = plugin.delivered().find((m) => m.type === "norve.hello");
    assert.equal(hello.params.length, 9);
    for (const p of hello.params) assert.equal(await page.evaluate(sliderValue(p.path)), p.value);
    // Every file of the page came from the UI folder, with its type.
    for (const file of ["/index.html", "/style.css", "/app.js"])
      assert.ok(plugin.requests.some((r) => r.url.endsWith(file) && r.error === 0), file);
    assert.equal(await page.evaluate(`getComputedStyle(document.body).backgroundColor`), "rgb(29, 27, 25)");
    assert.match(await page.evaluate(`document.getElementById("identity").textContent`), /Norve Plimb 0\.1\.0/);
    await screenshot("editor-900x620.png");
  });

  test("the page script keeps a host it finds and isolates a failing handler", async () => {
    const { script } = plugin.log.find((m) => m.op === "make");
    const scratch = await browser.newPage();
    const result = await scratch.evaluate(`(() => {
      const sent = [];
      window.webkit = { messageHandlers: { norve: { postMessage: (b) => sent.push(b) } } };
      ${script}
      const first = window.norveHost;
      ${script}
      const heard = [];
      window.norveHost._deliver({ type: "nobody listens" });
      window.norveHost.onMessage(() => { throw new Error("handler failure"); });
      window.norveHost.onMessage((m) => heard.push(m.type));
      window.norveHost._deliver({ type: "norve.paramChanged" });
      window.norveHost.postMessage({ type: "norve.ready", n: 1 });
      return { kept: first === window.norveHost, heard, sent };
    })()`);
    assert.deepEqual(result, { kept: true, heard: ["norve.paramChanged"], sent: ['{"type":"norve.ready","n":1}'] });
    await browser.send("Target.closeTarget", { targetId: (await scratch.send("Target.getTargetInfo")).targetInfo.targetId });
  });

  test("a drag is one begin, its performs and one end, never echoed", async () => {
    plugin.command("clearhandler");
    await plugin.sync();
    const mark = plugin.log.length;
    await drag("plimb.tilt", 0.5, 0.6, 0.75);
    await plugin.sync();

    const calls = (await handlerCalls()).filter((c) => new RegExp(` ${TILT}( |$)`).test(c));
    assert.equal(calls[0], "begin 1");
    assert.equal(calls[calls.length - 1], "end 1");
    const performs = calls.slice(1, -1);
    assert.ok(performs.length >= 1 && performs.every((c) => c.startsWith("perform 1 ")), calls.join(", "));
    assert.ok(near(Number(performs[performs.length - 1].split(" ")[2]), 0.75, 1e-3), performs.join(", "));
    assert.ok(near(await page.evaluate(sliderValue("plimb.tilt")), 0.75, 1e-3));
    const echoes = plugin.delivered(mark).filter((m) => m.type === "norve.paramChanged" && m.path === "plimb.tilt");
    assert.deepEqual(echoes, [], "the page's own edit is not sent back");
  });

  test("a second view of the controller follows a drag on the page, and the page follows it", async () => {
    const bias = (messages) => messages.filter((m) => m.type === "norve.paramChanged" && m.path === "plimb.bias");
    const opened = await plugin.ask("open2 900 620", "opened");
    assert.equal(opened.attached, 0, "the second view attaches");
    plugin.command(`post2 ${JSON.stringify({ type: "norve.ready" })}`);
    await plugin.sync();

    let mark = plugin.log.length;
    await drag("plimb.bias", 0.5, 0.65, 0.8);
    await plugin.sync();
    const heard = bias(plugin.delivered(mark, 2));
    assert.ok(heard.length >= 1, "the second view hears the drag");
    assert.ok(near(heard[heard.length - 1].normalized, await page.evaluate(sliderValue("plimb.bias"))), JSON.stringify(heard));
    assert.deepEqual(bias(plugin.delivered(mark)), [], "no echo to the page that dragged");

    // An edit made in the second view moves the page's control; the second
    // view hears nothing back.
    mark = plugin.log.length;
    plugin.command("clearhandler");
    for (const m of [{ type: "norve.beginEdit", path: "plimb.bias" }, { type: "norve.setParam", path: "plimb.bias", value: 0.2 },
                     { type: "norve.endEdit", path: "plimb.bias" }])
      plugin.command(`post2 ${JSON.stringify(m)}`);
    await page.waitFor(`${sliderValue("plimb.bias")} === 0.2`, "the second view's edit");
    await plugin.sync();
    assert.deepEqual(await handlerCalls(), ["begin 5", "perform 5 0.2", "end 5"]);
    assert.deepEqual(bias(plugin.delivered(mark, 2)), []);
    await plugin.ask("close2", "closed");
  });

  test("keys make gestures too", async () => {
    plugin.command("clearhandler");
    await page.evaluate(`${slider("plimb.shape")}.focus()`);
    for (const type of ["keyDown", "keyUp"])
      await page.send("Input.dispatchKeyEvent", { type, key: "End", code: "End", windowsVirtualKeyCode: 35 });
    await page.waitFor(`${sliderValue("plimb.shape")} === 1`, "the End key");
    await plugin.sync();
    assert.deepEqual(await handlerCalls(), ["begin 2", "perform 2 1", "end 2"]);
  });

  test("host automation moves the control without an echo", async () => {
    const postedBefore = plugin.posted.length;
    plugin.command(`automate ${HEAD_BUMP} 0.25`);
    await page.waitFor(`${sliderValue("plimb.headBump")} === 0.25`, "the automated value");
    await plugin.sync();
    const sent = plugin.posted.slice(postedBefore).filter((m) => m && m.path === "plimb.headBump");
    assert.deepEqual(sent, [], "the page sends nothing back for a host change");
  });

  test("the factory preset puts every control back to its default", async () => {
    plugin.command(`automate ${OUTPUT} 0.9`);
    await page.waitFor(`${sliderValue("plimb.output")} === 0.9`, "the automated output");
    plugin.command("clearhandler");
    await click("#load-preset");
    await page.waitFor(
      `[...document.querySelectorAll(".slider")].every((s) => Number(s.getAttribute("aria-valuenow")) === 0.5)`,
      "every control at 0.5"
    );
    await plugin.sync();
    // One program change, as a host sees a preset chosen, around the
    // parameters it moved.
    const calls = await handlerCalls();
    assert.equal(calls[0], `begin ${PROGRAM_CHANGE}`, calls.join(", "));
    assert.equal(calls[calls.length - 1], `end ${PROGRAM_CHANGE}`, calls.join(", "));
    assert.ok(calls.includes(`perform ${PROGRAM_CHANGE} 0`), calls.join(", "));
    assert.ok(calls.includes(`perform ${OUTPUT} 0.5`), calls.join(", "));
  });

  test("state is read and applied", async () => {
    await click("#state-get");
    await page.waitFor(`document.getElementById("state-text").value.length > 0`, "the state document");
    const state = JSON.parse(await page.evaluate(`document.getElementById("state-text").value`));
    assert.equal(state.params["plimb.output"], 0.5);

    state.params["plimb.output"] = 0.8;
    plugin.command("clearhandler");
    await page.evaluate(`document.getElementById("state-text").value = ${JSON.stringify(JSON.stringify(state))}`);
    await click("#state-apply");
    await page.waitFor(`${sliderValue("plimb.output")} === 0.8`, "the applied state");
    await plugin.sync();
    const calls = await handlerCalls();
    assert.ok(calls.includes(`perform ${OUTPUT} 0.8`), calls.join(", "));

    // Text that is not a state never leaves the page.
    const postedBefore = plugin.posted.length;
    await page.evaluate(`document.getElementById("state-text").value = "{not json"`);
    await click("#state-apply");
    assert.match(await page.evaluate(`document.getElementById("state-note").textContent`), /not JSON/);
    assert.equal(plugin.posted.length, postedBefore);
  });

  test("a CC binding made on the page reaches the MIDI-mapping answer", async () => {
    assert.deepEqual((await plugin.ask("mapping 0 0 7", "mapping")).result, 1, "nothing bound to CC 7 yet");
    await click("#cc-add");
    await page.evaluate(`(() => {
      const row = document.querySelector("#cc-rows tr:last-child");
      const cc = row.querySelector(".cc-number"); cc.value = "7"; cc.dispatchEvent(new Event("change"));
      const p = row.querySelector(".cc-param"); p.value = "plimb.output"; p.dispatchEvent(new Event("change"));
    })()`);
    const changed = plugin.next("eval", (m) => m.script.includes('"type":"norve.ccMapChanged"'));
    await click("#cc-send");
    await changed;
    const answer = await plugin.ask("mapping 0 0 7", "mapping");
    assert.equal(answer.result, 0, "kResultOk");
    assert.equal(answer.id, OUTPUT);
    assert.equal((await plugin.ask("mapping 0 0 8", "mapping")).result, 1);
  });

  test("a host rate change reaches the host panel", async () => {
    await page.waitFor(`document.querySelector('[data-fact="sampleRate"]')?.textContent === "48000"`, "48000 Hz");
    const rate = await plugin.ask("rate 44100", "rate");
    assert.equal(rate.setup, 0);
    await page.waitFor(`document.querySelector('[data-fact="sampleRate"]')?.textContent === "44100"`, "44100 Hz");
    assert.ok(plugin.delivered().some((m) => m.type === "norve.hostChanged" && m.host.sampleRate === 44100));
  });

  test("a failed health report is shown", async () => {
    const failed = await plugin.ask("failsetup", "failsetup");
    assert.notEqual(failed.result, 0, "the processor refuses the setup");
    await page.waitFor(`document.getElementById("health-status").textContent === "failed"`, "the failed report");
    assert.equal(await page.evaluate(`document.getElementById("health-status").className`), "status failed");
    await page.waitFor(`document.querySelector('#lifecycle-list li[data-kind="runtimeDiagnostic"]') !== null`,
      "the report's lifecycle event");
  });

  test("nothing outside the UI folder is served, however it is spelled", async () => {
    const ok = await page.evaluate(`fetch("/app.js").then((r) => r.ok, () => false)`);
    assert.equal(ok, true);
    for (const p of ["/..%2fx86_64-linux%2fPlimb.so", "/%2e%2e%2fx86_64-linux/Plimb.so", "/..%2F..%2FContents%2FResources%2Fui%2Findex.html",
                     "/index.html%00.js"]) {
      const fetched = await page.evaluate(`fetch(${JSON.stringify(p)}).then(() => "served", () => "refused")`);
      assert.equal(fetched, "refused", p);
      assert.ok(plugin.requests.some((r) => r.url.endsWith(p) && r.error === -1100), p);
    }
  });

  test("the page lays out at the size limits", async () => {
    for (const [w, h, name] of [[200, 2000, "editor-440x1000.png"], [440, 360, "editor-440x360.png"], [1500, 1000, "editor-1500x1000.png"]]) {
      const resized = await plugin.ask(`resize ${w} ${h}`, "resized");
      const want = { width: Math.min(Math.max(w, 440), 1500), height: Math.min(Math.max(h, 360), 1000) };
      assert.deepEqual({ width: resized.width, height: resized.height }, want);
      await plugin.sync();
      await page.waitFor(`innerWidth === ${want.width} && innerHeight === ${want.height}`, `the ${w}x${h} frame`);
      // Nothing spills sideways; the controls keep their size.
      assert.equal(await page.evaluate(`document.documentElement.scrollWidth <= innerWidth`), true);
      const box = await page.evaluate(`${slider("plimb.input")}.getBoundingClientRect().toJSON()`);
      assert.ok(box.width >= 20 && box.height >= 60, JSON.stringify(box));
      await screenshot(name);
    }
    await plugin.ask("resize 900 620", "resized");
  });

  test("nothing is cut off from the smallest size to the largest", async () => {
    // A long session's sequence numbers, as the controller sends them.
    await page.evaluate(`window.norveHost._deliver({ type: "norve.lifecycle", dropped: 0, events: [
      { seq: 123456, kind: "tempoChanged", detail: { tempo: 120, previous: 90 } }, { seq: 99999, kind: "editorOpened" }] })`);
    // The smallest, the first and the largest size, and both sides of the
    // step to the three-column layout.
    for (const [w, h] of [[440, 360], [900, 620], [1299, 800], [1300, 800], [1500, 1000]]) {
      await plugin.ask(`resize ${w} ${h}`, "resized");
      await plugin.sync();
      await page.waitFor(`innerWidth === ${w} && innerHeight === ${h}`, `the ${w}x${h} frame`);
      const problems = await page.evaluate(`(${layoutProblems})()`);
      assert.deepEqual(problems, [], `${w}x${h}`);
      await screenshot(`editor-${w}x${h}-long-lifecycle.png`);
    }
    // At the first size the host's and the lifecycle's panels show whole
    // without scrolling.
    await plugin.ask("resize 900 620", "resized");
    await plugin.sync();
    await page.waitFor(`innerWidth === 900 && innerHeight === 620`, "the 900x620 frame");
    const shown = await page.evaluate(`(() => {
      const main = document.getElementById("main");
      main.scrollTop = 0;
      const view = main.getBoundingClientRect();
      return ["host-panel", "lifecycle-panel"].filter((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return r.top >= view.top && r.bottom <= view.bottom;
      });
    })()`);
    assert.deepEqual(shown, ["host-panel", "lifecycle-panel"]);
  });

  test("a body that is not a string is ignored and closing tears the page down once", async () => {
    const mark = plugin.log.length;
    plugin.command("postother");
    await plugin.sync();
    assert.deepEqual(plugin.delivered(mark), []);
    await plugin.ask("close", "closed");
    const ops = plugin.log.slice(mark).map((m) => m.op);
    assert.deepEqual(ops.filter((o) => ["unhandler", "unparent", "destroy"].includes(o)), ["unhandler", "unparent", "destroy"]);
    assert.equal(plugin.errors.includes("malformed"), false, plugin.errors);
    assert.equal(await plugin.quit(), 0, plugin.errors);
  });
});

describe("editor page outside the plug-in", () => {
  test("says it is not connected", async () => {
    const browser = await Browser.launch(chromium, { width: 900, height: 620 });
    try {
      const page = await browser.newPage();
      await page.send("Page.enable");
      const here = path.dirname(new URL(import.meta.url).pathname);
      await page.send("Page.navigate", { url: "file://" + path.resolve(here, "../../ui/index.html") });
      await page.waitFor(`document.getElementById("connection")?.textContent === "not connected"`, "the offline badge");
    } finally {
      await browser.close();
    }
  });
});
