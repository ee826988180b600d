// The Plimb editor page. It talks to the plug-in only through
// window.norveHost, which the plug-in's web view defines before this script
// runs: postMessage sends one message object, onMessage registers a handler
// for the plug-in's messages. Opened anywhere else the page says so and
// stays inert.
(function () {
  "use strict";

  var PARAMS = [
    { path: "plimb.input", name: "Input", group: "Encode" },
    { path: "plimb.tilt", name: "Tilt", group: "Encode" },
    { path: "plimb.shape", name: "Shape", group: "Tape" },
    { path: "plimb.flutter", name: "Flutter", group: "Transport" },
    { path: "plimb.flutterSpeed", name: "Flutter Speed", group: "Transport" },
    { path: "plimb.bias", name: "Bias", group: "Transport" },
    { path: "plimb.headBump", name: "Head Bump", group: "Head" },
    { path: "plimb.headFrequency", name: "Head Frequency", group: "Head" },
    { path: "plimb.output", name: "Output", group: "Output" }
  ];
  var DEFAULT_VALUE = 0.5;
  var FINE_STEP = 0.01;
  var COARSE_STEP = 0.1;
  var MAX_LIFECYCLE_ROWS = 60;

  var host = window.norveHost || null;
  var controls = {};       // path -> { slider, fill, readout }
  var values = {};         // path -> plain value 0..1
  var editing = {};        // path -> "pointer" | "key" while a gesture is open
  var ccBindings = [];     // binding objects of the CC map, as the plug-in wrote them
  var lifecycle = {};      // seq -> event
  var hostFacts = null;

  function $(id) { return document.getElementById(id); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function clamp01(v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
  function send(message) { if (host) host.postMessage(message); }
  function note(id, text, isError) {
    var n = $(id);
    n.textContent = text;
    n.className = "note" + (isError ? " error" : "");
  }

  // --- Parameters ---------------------------------------------------------

  function showValue(path, v) {
    var c = controls[path];
    values[path] = v;
    c.fill.style.height = (v * 100).toFixed(2) + "%";
    c.readout.textContent = v.toFixed(3);
    c.slider.setAttribute("aria-valuenow", String(v));
    c.slider.setAttribute("aria-valuetext", v.toFixed(3));
  }

  function begin(path, how) {
    if (editing[path]) return;
    editing[path] = how;
    controls[path].slider.classList.add("editing");
    send({ type: "norve.beginEdit", path: path });
  }
  function set(path, v) {
    v = clamp01(v);
    if (v === values[path]) return;
    showValue(path, v);
    send({ type: "norve.setParam", path: path, value: v });
  }
  function end(path) {
    if (!editing[path]) return;
    delete editing[path];
    controls[path].slider.classList.remove("editing");
    send({ type: "norve.endEdit", path: path });
  }
  // One complete gesture, for a click-free change (reset, a single key).
  function gesture(path, v) {
    begin(path, "once");
    set(path, v);
    end(path);
  }

  function valueAtPointer(slider, clientY) {
    var r = slider.getBoundingClientRect();
    return clamp01(1 - (clientY - r.top) / r.height);
  }

  function buildControl(p) {
    var box = el("div", "control");
    var name = el("div", "name", p.name);
    var slider = el("div", "slider");
    var fill = el("div", "fill");
    var readout = el("div", "value");
    slider.appendChild(fill);
    slider.tabIndex = 0;
    slider.setAttribute("role", "slider");
    slider.setAttribute("aria-label", p.name);
    slider.setAttribute("aria-orientation", "vertical");
    slider.setAttribute("aria-valuemin", "0");
    slider.setAttribute("aria-valuemax", "1");
    slider.dataset.path = p.path;
    box.appendChild(name);
    box.appendChild(slider);
    box.appendChild(readout);
    controls[p.path] = { slider: slider, fill: fill, readout: readout };

    slider.addEventListener("pointerdown", function (e) {
      if (e.button !== 0) return;
      e.preventDefault();
      slider.focus();
      slider.setPointerCapture(e.pointerId);
      begin(p.path, "pointer");
      set(p.path, valueAtPointer(slider, e.clientY));
    });
    slider.addEventListener("pointermove", function (e) {
      if (editing[p.path] !== "pointer") return;
      set(p.path, valueAtPointer(slider, e.clientY));
    });
    function release() { if (editing[p.path] === "pointer") end(p.path); }
    slider.addEventListener("pointerup", release);
    slider.addEventListener("pointercancel", release);
    slider.addEventListener("lostpointercapture", release);
    slider.addEventListener("dblclick", function () { gesture(p.path, DEFAULT_VALUE); });

    // Keys held down repeat inside one gesture, closed when the key is let go.
    slider.addEventListener("keydown", function (e) {
      var v = values[p.path];
      var step = e.shiftKey ? COARSE_STEP : FINE_STEP;
      var next;
      switch (e.key) {
        case "ArrowUp": case "ArrowRight": next = v + step; break;
        case "ArrowDown": case "ArrowLeft": next = v - step; break;
        case "PageUp": next = v + COARSE_STEP; break;
        case "PageDown": next = v - COARSE_STEP; break;
        case "Home": next = 0; break;
        case "End": next = 1; break;
        case "Delete": case "Backspace": next = DEFAULT_VALUE; break;
        default: return;
      }
      e.preventDefault();
      if (editing[p.path] && editing[p.path] !== "key") return;
      begin(p.path, "key");
      set(p.path, Math.round(next * 1000) / 1000);
    });
    function keyDone() { if (editing[p.path] === "key") end(p.path); }
    slider.addEventListener("keyup", keyDone);
    slider.addEventListener("blur", keyDone);
    return box;
  }

  function buildControls() {
    var root = $("controls");
    var groups = {};
    PARAMS.forEach(function (p) {
      if (!groups[p.group]) {
        var g = el("div", "group");
        g.setAttribute("role", "group");
        g.setAttribute("aria-label", p.group);
        g.appendChild(el("h2", "", p.group));
        var knobs = el("div", "knobs");
        g.appendChild(knobs);
        root.appendChild(g);
        groups[p.group] = knobs;
      }
      groups[p.group].appendChild(buildControl(p));
      showValue(p.path, DEFAULT_VALUE);
    });
  }

  // A change the plug-in reports (host automation, a preset, a restored
  // state) moves the control and sends nothing back; a control the user is
  // dragging keeps following the pointer.
  function adoptValue(path, v) {
    if (!controls[path] || typeof v !== "number" || editing[path]) return;
    showValue(path, clamp01(v));
  }

  // --- Presets ------------------------------------------------------------

  function showPresets(presets) {
    var select = $("preset");
    select.textContent = "";
    (presets || []).forEach(function (p) {
      var o = el("option", "", p.name || p.id);
      o.value = p.id;
      select.appendChild(o);
    });
  }

  // --- CC map -------------------------------------------------------------

  function paramSelect(selected) {
    var s = el("select");
    PARAMS.forEach(function (p) {
      var o = el("option", "", p.name);
      o.value = p.path;
      if (p.path === selected) o.selected = true;
      s.appendChild(o);
    });
    return s;
  }

  function showCcMap(map) {
    ccBindings = map && Array.isArray(map.bindings) ? map.bindings.slice() : Array.isArray(map) ? map.slice() : [];
    renderCcRows();
  }

  function renderCcRows() {
    var body = $("cc-rows");
    body.textContent = "";
    ccBindings.forEach(function (b, i) {
      var tr = el("tr");
      var cc = el("input");
      cc.type = "number"; cc.min = "0"; cc.max = "127"; cc.value = String(b.cc);
      cc.setAttribute("aria-label", "Controller number");
      cc.className = "cc-number";
      var ch = el("input");
      ch.type = "number"; ch.min = "0"; ch.max = "16"; ch.value = String(b.channel || 0);
      ch.title = "0: any channel";
      ch.setAttribute("aria-label", "MIDI channel (0 for any)");
      var param = paramSelect(b.path);
      param.setAttribute("aria-label", "Parameter");
      param.className = "cc-param";
      var remove = el("button", "", "Remove");
      remove.type = "button";
      cc.addEventListener("change", function () { b.cc = Number(cc.value); });
      ch.addEventListener("change", function () { b.channel = Number(ch.value); });
      param.addEventListener("change", function () { b.path = param.value; });
      remove.addEventListener("click", function () { ccBindings.splice(i, 1); renderCcRows(); });
      [cc, ch, param, remove].forEach(function (x) { var td = el("td"); td.appendChild(x); tr.appendChild(td); });
      body.appendChild(tr);
    });
    note("cc-note", ccBindings.length ? ccBindings.length + " binding(s)" : "no bindings");
  }

  function addBinding() {
    var used = {};
    ccBindings.forEach(function (b) { used[b.cc] = true; });
    var cc = 1;
    while (used[cc] && cc < 127) cc++;
    ccBindings.push({ cc: cc, path: PARAMS[0].path });
    renderCcRows();
  }

  function sendCcMap() {
    var out = [];
    for (var i = 0; i < ccBindings.length; i++) {
      var b = ccBindings[i];
      var cc = Number(b.cc), ch = Number(b.channel || 0);
      if (!Number.isInteger(cc) || cc < 0 || cc > 127) return note("cc-note", "CC numbers are 0 to 127", true);
      if (!Number.isInteger(ch) || ch < 0 || ch > 16) return note("cc-note", "channels are 0 (any) to 16", true);
      var copy = {};
      Object.keys(b).forEach(function (k) { copy[k] = b[k]; });
      copy.cc = cc;
      if (ch === 0) delete copy.channel; else copy.channel = ch;
      out.push(copy);
    }
    send({ type: "norve.setCcMap", map: { version: 1, bindings: out } });
    note("cc-note", "sent " + out.length + " binding(s)");
  }

  // --- Health, host, lifecycle --------------------------------------------

  function showHealth(report) {
    var status = $("health-status");
    var list = $("health-list");
    list.textContent = "";
    if (!report || typeof report !== "object") {
      status.textContent = "no report";
      status.className = "status unknown";
      $("health-lifecycle").textContent = "";
      return;
    }
    status.textContent = report.status || "unknown";
    status.className = "status " + (report.status || "unknown");
    $("health-lifecycle").textContent = report.lifecycle ? "engine " + report.lifecycle : "";
    (report.diagnostics || []).forEach(function (d) {
      var li = el("li", "", d.code + " (" + d.severity + "): " + d.message);
      if (report.firstError && report.firstError.sequence === d.sequence) li.className = "first-error";
      list.appendChild(li);
    });
  }

  var HOST_ROWS = [
    ["hostName", "Host"], ["hostVersion", "Version"], ["validatorHost", "Validator"],
    ["sampleRate", "Sample rate"], ["maxBlockFrames", "Max block"], ["lastBlockFrames", "Last block"],
    ["processMode", "Mode"], ["sampleSize", "Sample size"], ["latencySamples", "Latency"],
    ["tailSamples", "Tail"], ["internalSampleRate", "Kernel rate"], ["bypassed", "Bypassed"]
  ];

  function showHost() {
    var dl = $("host-facts");
    dl.textContent = "";
    if (!hostFacts) {
      dl.appendChild(el("dt", "", "Host"));
      dl.appendChild(el("dd", "", "no processing setup yet"));
      return;
    }
    HOST_ROWS.forEach(function (row) {
      if (!(row[0] in hostFacts)) return;
      var dd = el("dd", "", String(hostFacts[row[0]]));
      dd.dataset.fact = row[0];
      dl.appendChild(el("dt", "", row[1]));
      dl.appendChild(dd);
    });
    if (Array.isArray(hostFacts.buses)) {
      dl.appendChild(el("dt", "", "Buses"));
      dl.appendChild(el("dd", "", hostFacts.buses.map(function (b) {
        return b.direction + " " + b.channels + "ch" + (b.active ? "" : " (off)");
      }).join(", ") || "none"));
    }
  }

  function showTransport(frame) {
    var s = frame && frame.state;
    if (!s) return;
    var parts = [s.playing ? "playing" : "stopped"];
    if (typeof s.tempo === "number") parts.push(s.tempo.toFixed(2) + " bpm");
    if (s.timeSignature && s.timeSignature.numerator) parts.push(s.timeSignature.numerator + "/" + s.timeSignature.denominator);
    if (typeof s.ppqPosition === "number") parts.push("ppq " + s.ppqPosition.toFixed(2));
    $("transport").textContent = "Transport: " + parts.join(" · ");
  }

  function addLifecycle(events) {
    (events || []).forEach(function (e) { lifecycle[e.seq] = e; });
    var seqs = Object.keys(lifecycle).map(Number).sort(function (a, b) { return b - a; });
    seqs.slice(MAX_LIFECYCLE_ROWS).forEach(function (s) { delete lifecycle[s]; });
    var list = $("lifecycle-list");
    list.textContent = "";
    seqs.slice(0, MAX_LIFECYCLE_ROWS).forEach(function (s) {
      var e = lifecycle[s];
      var text = e.kind;
      if (e.detail) {
        text += " " + Object.keys(e.detail).map(function (k) { return k + "=" + e.detail[k]; }).join(" ");
      }
      // The row shows its own number: a list's marker sits outside the
      // list's box, where its scroller cuts the first digits off.
      var li = el("li");
      li.appendChild(el("span", "seq", s + "."));
      li.appendChild(el("span", "text", text));
      li.value = s;
      li.dataset.kind = e.kind;
      list.appendChild(li);
    });
  }

  function showIdentity(id) {
    if (!id) return;
    var text = id.vendor + " " + id.name + " " + id.version + " · " + id.target;
    if (id.ui && id.ui.sourceRevision) text += " · ui " + id.ui.sourceRevision.slice(0, 12);
    if (id.ui && id.ui.buildTime) text += " · built " + id.ui.buildTime;
    $("identity").textContent = text;
  }

  // --- State --------------------------------------------------------------

  function applyState() {
    var doc;
    try {
      doc = JSON.parse($("state-text").value);
    } catch (e) {
      return note("state-note", "not JSON: " + e.message, true);
    }
    if (!doc || typeof doc !== "object" || Array.isArray(doc)) return note("state-note", "a state is a JSON object", true);
    send({ type: "norve.setState", state: doc });
    note("state-note", "state applied");
  }

  // --- Messages from the plug-in ----------------------------------------

  function onHello(m) {
    $("connection").textContent = "connected";
    $("connection").className = "badge connected";
    (m.params || []).forEach(function (p) { adoptValue(p.path, p.value); });
    showPresets(m.factoryPresets);
    showCcMap(m.ccMap);
    showHealth(m.runtimeHealth);
    hostFacts = m.host || null;
    showHost();
    showIdentity(m.identity);
  }

  var handlers = {
    "norve.hello": onHello,
    "norve.paramChanged": function (m) { adoptValue(m.path, m.value); },
    "norve.state": function (m) {
      $("state-text").value = JSON.stringify(m.state);
      note("state-note", "state read");
    },
    "norve.runtimeDiagnostics": function (m) { showHealth(m.report); },
    "norve.lifecycle": function (m) { addLifecycle(m.events); },
    "norve.transport": function (m) { showTransport(m.frame); },
    "norve.hostChanged": function (m) {
      hostFacts = hostFacts || {};
      Object.keys(m.host || {}).forEach(function (k) { hostFacts[k] = m.host[k]; });
      showHost();
    },
    "norve.ccMapChanged": function (m) { showCcMap(m.map); }
  };

  function onMessage(m) {
    if (!m || typeof m !== "object") return;
    var h = handlers[m.type];
    if (h) h(m);
  }

  // --- Start ------------------------------------------------------------

  buildControls();
  showPresets([{ id: "default", name: "Default" }]);
  showCcMap(null);
  showHealth(null);
  showHost();

  $("cc-add").addEventListener("click", addBinding);
  $("cc-send").addEventListener("click", sendCcMap);
  $("state-get").addEventListener("click", function () { send({ type: "norve.getState" }); });
  $("state-apply").addEventListener("click", applyState);
  $("load-preset").addEventListener("click", function () {
    send({ type: "norve.loadFactoryPreset", id: $("preset").value });
  });

  if (!host) {
    $("connection").textContent = "not connected";
    $("connection").className = "badge offline";
    document.body.classList.add("offline");
    return;
  }
  host.onMessage(onMessage);
  send({ type: "norve.ready" });
  send({ type: "norve.diag.subscribe", feeds: ["lifecycle", "transport"], hz: 10 });
})();
