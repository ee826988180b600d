// The plug-in's editor shown in a browser page: plimb-page-host plays the
// host (bundle, processor, controller, the editor view) and this side plays
// its web view. Whatever the plug-in asks of the web view is done in the
// page: the page script injected before the page's own, the bundle URL
// loaded, scripts evaluated, the frame resized. Every request of the page's
// "norve-ui" scheme is answered by the plug-in's scheme handler, and every
// message the page posts goes to the plug-in's message handler.
//
// Browsers know no "norve-ui" scheme, so the page runs under a stand-in
// origin: norve-ui://bundle-X/path is http://bundle-X.norve-ui.invalid/path
// here, and each such request is intercepted before it reaches any network.
import { spawn } from "node:child_process";
import readline from "node:readline";

const STAND_IN = ".norve-ui.invalid";
const BINDING = "__plimbPost";

export function toBrowserUrl(url) {
  const m = /^norve-ui:\/\/([^/?#]*)(.*)$/.exec(url);
  if (!m) throw new Error("not a norve-ui URL: " + url);
  return `http://${m[1]}${STAND_IN}${m[2] || "/"}`;
}

export function toPluginUrl(url) {
  const u = new URL(url);
  if (!u.hostname.endsWith(STAND_IN)) return null;
  const host = u.hostname.slice(0, -STAND_IN.length);
  // The path exactly as the browser sent it, escapes and all.
  const rest = url.slice(url.indexOf(u.host) + u.host.length);
  return `norve-ui://${host}${rest}`;
}

export class PluginPage {
  constructor(executable) {
    this.log = [];          // every line the host printed, parsed, in order
    this.posted = [];       // every message the page posted
    this.requests = [];     // { url, error } of every scheme request
    this.waiters = [];
    this.pendingFetches = new Map();
    this.nextRequest = 1;
    this.nextSync = 1;
    this.errors = "";
    this.child = spawn(executable, [], { stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.on("data", (d) => {
      this.errors += d.toString();
    });
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => this.receive(JSON.parse(line)));
    this.exited = new Promise((resolve) => this.child.once("exit", resolve));
  }

  command(line) {
    this.child.stdin.write(line + "\n");
  }

  // The next host line of this op (and matching `test`), from now on.
  next(op, test = () => true, timeoutMs = 15000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no "${op}" from the host; stderr:\n${this.errors}`)), timeoutMs);
      this.waiters.push({ op, test, resolve, timer });
    });
  }

  // Answers once the host has done every command sent before.
  async sync() {
    const n = String(this.nextSync++);
    const done = this.next("sync", (m) => m.n === n);
    this.command("sync " + n);
    await done;
  }

  async ask(line, op) {
    const answer = this.next(op);
    this.command(line);
    return answer;
  }

  // The JSON texts the plug-in delivered to the page, parsed, from the log
  // index `from` on; `view` 2 is the host's second view of the controller
  // (its web view is only the log, no browser page).
  delivered(from = 0, view = 1) {
    const head = "window.norveHost && window.norveHost._deliver(";
    return this.log
      .slice(from)
      .filter((m) => m.op === "eval" && (m.view === 2 ? 2 : 1) === view && m.script.startsWith(head))
      .map((m) => JSON.parse(m.script.slice(head.length, -2)));
  }

  receive(m) {
    this.log.push(m);
    // The second view's web view is this log alone.
    switch (m.view === 2 ? "" : m.op) {
      // What the plug-in asks of its web view happens in the order asked.
      case "make":
        this.inOrder(() => this.setUpPage(m));
        break;
      case "load":
        this.inOrder(() => this.page.send("Page.navigate", { url: toBrowserUrl(m.url) }));
        break;
      case "eval":
        this.inOrder(() => this.page.send("Runtime.evaluate", { expression: m.script }));
        break;
      case "size":
        this.inOrder(() => this.resizePage(m.width, m.height));
        break;
      case "response": {
        const f = this.pendingFetches.get(m.id);
        this.pendingFetches.delete(m.id);
        if (f) this.answerFetch(f, m);
        break;
      }
    }
    this.waiters = this.waiters.filter((w) => {
      if (w.op !== m.op || !w.test(m)) return true;
      clearTimeout(w.timer);
      w.resolve(m);
      return false;
    });
  }

  inOrder(fn) {
    this.chain = (this.chain || Promise.resolve()).then(fn).catch((e) => {
      this.errors += "web view: " + e.message + "\n";
    });
  }

  // Called once, before the view is opened: the page the web view lives in.
  async attachBrowserPage(page) {
    this.page = page;
    page.on("Fetch.requestPaused", (e) => this.onRequest(e));
    page.on("Runtime.bindingCalled", (e) => {
      if (e.name !== BINDING) return;
      const kind = e.payload[0];
      if (kind === "s") {
        this.posted.push(JSON.parse(e.payload.slice(1)));
        this.command("post " + e.payload.slice(1));
      } else {
        this.posted.push(null);
        this.command("postother");
      }
    });
    page.on("Runtime.consoleAPICalled", (e) => {
      if (e.type === "error") this.errors += "page console.error: " + JSON.stringify(e.args.map((a) => a.value ?? a.description)) + "\n";
    });
    await page.send("Runtime.enable");
    await page.send("Page.enable");
    await page.send("Runtime.addBinding", { name: BINDING });
    await page.send("Fetch.enable", { patterns: [{ urlPattern: "*", requestStage: "Request" }] });
  }

  async setUpPage(m) {
    // The platform's message-handler object, as the web view offers it: a
    // string body goes over as a string, anything else as "not a string".
    const handler = JSON.stringify(m.handler);
    const bridge =
      `window.webkit={messageHandlers:{[${handler}]:{postMessage:function(b){` +
      `${BINDING}(typeof b==="string"?"s"+b:"o");}}}};`;
    await this.page.send("Page.addScriptToEvaluateOnNewDocument", { source: bridge });
    await this.page.send("Page.addScriptToEvaluateOnNewDocument", { source: m.script });
    await this.resizePage(m.width, m.height);
  }

  async resizePage(width, height) {
    this.size = { width, height };
    await this.page.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
  }

  onRequest(e) {
    const url = e.request.url + (e.request.urlFragment || "");
    const pluginUrl = /^https?:/.test(url) ? toPluginUrl(url) : null;
    if (pluginUrl === null) {
      if (/^(about|data|blob):/.test(url)) this.page.send("Fetch.continueRequest", { requestId: e.requestId });
      else this.page.send("Fetch.failRequest", { requestId: e.requestId, errorReason: "BlockedByClient" });
      return;
    }
    const id = this.nextRequest++;
    this.pendingFetches.set(id, { requestId: e.requestId, url: pluginUrl });
    this.command(`request ${id} ${pluginUrl}`);
  }

  answerFetch(f, m) {
    this.requests.push({ url: f.url, error: m.error });
    if (m.error !== 0) {
      this.page.send("Fetch.failRequest", { requestId: f.requestId, errorReason: "Failed" });
      return;
    }
    const length = Buffer.from(m.body, "base64").length;
    this.page.send("Fetch.fulfillRequest", {
      requestId: f.requestId,
      responseCode: 200,
      responseHeaders: [
        { name: "Content-Type", value: `${m.mime}; charset=${m.encoding}` },
        { name: "Content-Length", value: String(length) },
      ],
      body: m.body,
    });
  }

  // Ends the host; answers its exit code (a sanitizer's report makes it
  // non-zero).
  async quit() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.command("quit");
      const t = setTimeout(() => this.child.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(t);
    }
    return this.child.exitCode;
  }
}
