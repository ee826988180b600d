-- Plimb in an Ardour session, run by ardour7-lua (see run_session.sh).
--
--   ardour7-lua session.lua create <session folder> <rate>
--   ardour7-lua session.lua reopen <session folder> <rate>
--
-- "create" makes a session on the Dummy backend, whose capture ports carry a
-- test signal, with three tracks: "Plimb" (the plug-in, monitoring its
-- input), "Wet" recording Plimb's output and "Dry" recording the same input
-- without it. It rolls, moves Output half-way through, stops, checks the
-- takes and saves. "reopen" loads the saved session, checks the parameters,
-- rolls once more and checks that the plug-in sounds as it did before saving.
-- Every check prints "plimb-session: ok ..." or "plimb-session: FAIL ...";
-- the last line is "plimb-session: done" only when nothing failed.

local phase, folder, rate = arg[1], arg[2], tonumber(arg[3])
local name = "plimb"
local failures = 0

local function say(ok, what)
  print(string.format("plimb-session: %s %s", ok and "ok" or "FAIL", what))
  if not ok then failures = failures + 1 end
  return ok
end

local function finish()
  print(failures == 0 and "plimb-session: done" or string.format("plimb-session: %d check(s) failed", failures))
end

-- Values a float holds exactly, so the state document shows them as written.
local params = { 0.625, 0.25, 0.75, 0.375, 0.3125, 0.5625, 0.6875, 0.4375, 0.5 }
local paths = { "input", "tilt", "shape", "flutter", "flutterSpeed", "bias", "headBump", "headFrequency", "output" }
local quieter = 0.125  -- Output for the second half of the first roll

local function startEngine()
  ARDOUR.config():set_hide_dummy_backend(false)
  local backend = AudioEngine:set_backend("None (Dummy)", "", "")
  if backend:isnil() then return say(false, "no Dummy backend") end
  backend:set_device_name("Sine Wave 1K, 1/3 Oct")
  backend:set_sample_rate(rate)
  backend:set_buffer_size(512)
  return say(AudioEngine:start(false) == 0 and AudioEngine:running(), "the engine runs at " .. rate .. " Hz")
end

local function route(n)
  local r = Session:route_by_name(n)
  if r:isnil() then return nil end
  return r
end

-- Waits until the transport has moved `samples` past `from`, counted in
-- session time rather than wall-clock time, so a busy machine only makes it
-- take longer; gives up after a minute.
local function waitFor(from, samples)
  for _ = 1, 600 do
    if Session:transport_sample() - from >= samples then return true end
    ARDOUR.LuaAPI.usleep(100000)
  end
  return say(false, "the transport did not move on")
end

-- Rolls for `seconds` of session time with the record-enabled tracks
-- capturing; `midway`, when given, runs half way through.
local function roll(seconds, midway)
  local start = Session:transport_sample()
  local half = math.floor(seconds * rate / 2)
  Session:maybe_enable_record(false)
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  waitFor(start, half)
  if midway then midway() end
  waitFor(start, 2 * half)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  for _ = 1, 100 do
    if not Session:transport_rolling() then break end
    ARDOUR.LuaAPI.usleep(100000)
  end
  ARDOUR.LuaAPI.usleep(300000)  -- let the butler finish the takes
end

-- The newest take of a recording track, as channels of samples.
local function newestTake(trackName, skip)
  local newest = nil
  for r in route(trackName):to_track():playlist():region_list():iter() do
    if not skip or r:name() ~= skip then newest = r end
  end
  if newest == nil then return nil end
  local rd = newest:to_audioregion():to_readable()
  local mem = ARDOUR.DSP.DspShm(8192)
  local channels = {}
  for c = 0, rd:n_channels() - 1 do
    local x, pos = {}, 0
    repeat
      local got = rd:read(mem:to_float(0), pos, 8192, c)
      local d = mem:to_float(0):array()
      for i = 1, got do x[pos + i] = d[i] end
      pos = pos + got
    until got < 8192
    channels[c + 1] = x
  end
  return channels, newest:name()
end

local function isFinite(v) return v == v and v ~= math.huge and v ~= -math.huge end

local function allFinite(channels)
  for _, x in ipairs(channels) do
    for i = 1, #x do
      if not isFinite(x[i]) then return false end
    end
  end
  return true
end

-- RMS over seconds [from, to) of the take, both channels together.
local function rms(channels, from, to)
  local a, b = math.floor(from * rate) + 1, math.floor(to * rate)
  local sum, n = 0, 0
  for _, x in ipairs(channels) do
    for i = a, math.min(b, #x) do
      sum = sum + x[i] * x[i]
      n = n + 1
    end
  end
  return n > 0 and math.sqrt(sum / n) or 0
end

-- How far the wet take is from the dry one: the smallest RMS of their
-- difference over any delay up to 256 samples (the plug-in reports latency
-- at converted rates), relative to the dry RMS.
local function residual(wet, dry, from, to)
  local a, b = math.floor(from * rate) + 1, math.floor(to * rate)
  local best = math.huge
  for lag = 0, 256 do
    local sum = 0
    for c = 1, 2 do
      local w, d = wet[c], dry[c]
      for i = a, b do
        local e = w[i + lag] - d[i]
        sum = sum + e * e
      end
    end
    best = math.min(best, sum)
  end
  local dryRms = rms(dry, from, to)
  return math.sqrt(best / (2 * (b - a + 1))) / dryRms
end

local function readFile(path)
  local f = io.open(path, "rb")
  if f == nil then return nil end
  local text = f:read("a")
  f:close()
  return text
end

local function base64Decode(text)
  local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
  local out, bits, count = {}, 0, 0
  for ch in text:gmatch("[%w+/]") do
    bits = bits * 64 + (alphabet:find(ch, 1, true) - 1)
    count = count + 6
    if count >= 8 then
      count = count - 8
      out[#out + 1] = string.char(math.floor(bits / 2 ^ count) % 256)
      bits = bits % 2 ^ count
    end
  end
  return table.concat(out)
end

-- The plug-in's saved state in a session file: Ardour keeps the component
-- and controller state, Base64-coded, in the processor's <chunk>.
local function savedChunk(file)
  local text = readFile(folder .. "/" .. name .. "/" .. file)
  return text and text:match("<chunk>([^<]*)</chunk>")
end

local function plimbOf(r)
  for i = 0, 16 do
    local p = r:nth_plugin(i)
    if p:isnil() then break end
    if p:display_name() == "Plimb" then return p end
  end
  return nil
end

local function create()
  os.execute("mkdir -p '" .. folder .. "'")
  if not say(create_session(folder .. "/" .. name, name, rate) ~= nil, "the session is created") then return end
  local function track(n)
    return Session:new_audio_track(2, 2, nil, 1, n, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal,
                                   true):front()
  end
  local fx, wet, dry = track("Plimb"), track("Wet"), track("Dry")
  local plugin = ARDOUR.LuaAPI.new_plugin(Session, "Plimb", ARDOUR.PluginType.VST3, "")
  if not say(not plugin:isnil(), "Ardour knows the scanned plug-in") then return end
  say(fx:add_processor_by_index(plugin, 0, nil, true) == 0, "the plug-in sits on the track")
  -- At rates other than the kernel's the plug-in converts, and says so.
  local latency = plugin:signal_latency()
  local expectedLatency = rate == 48000 and 0 or math.floor(rate * 20 / 48000 + 16.999999)
  say(latency == expectedLatency, string.format("the plug-in reports %d samples of latency", latency))

  local disposition = PBD.GroupControlDisposition.NoGroup
  fx:to_track():monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, disposition)
  for _, t in ipairs({ fx, wet, dry }) do t:input():disconnect_all(nil) end
  for c = 0, 1 do
    fx:input():audio(c):connect("system:capture_" .. (c + 1))
    dry:input():audio(c):connect("system:capture_" .. (c + 1))
    wet:input():audio(c):connect(fx:output():audio(c):name())
  end
  wet:rec_enable_control():set_value(1, disposition)
  dry:rec_enable_control():set_value(1, disposition)
  for i, v in ipairs(params) do ARDOUR.LuaAPI.set_processor_param(plugin, i - 1, v) end

  -- Output moves half-way; the host delivers the change in a block.
  roll(3.6, function() ARDOUR.LuaAPI.set_processor_param(plugin, 8, quieter) end)

  local w = newestTake("Wet")
  local d = newestTake("Dry")
  if not say(w ~= nil and d ~= nil and #w == 2 and #d == 2, "both takes were recorded in stereo") then return end
  say(#w[1] >= 3.0 * rate, string.format("the take holds %.2f s", #w[1] / rate))
  say(allFinite(w), "every sample of the plug-in's output is finite")
  local before, after = rms(w, 0.3, 1.2), rms(w, 2.2, 3.0)
  say(before > 1e-3, string.format("the output is not silent (RMS %.4f)", before))
  local changed = residual(w, d, 0.3, 0.8)
  say(changed > 0.05, string.format("the effect changes the signal (residual %.3f of the dry RMS)", changed))
  say(after < 0.7 * before, string.format("moving Output changes the level (RMS %.4f -> %.4f)", before, after))

  Session:save_state("", false, false, false, false, false)
  close_session()
end

local function reopen()
  if not say(load_session(folder .. "/" .. name, name) ~= nil, "the saved session loads") then return end
  local fx = route("Plimb")
  local plugin = fx and plimbOf(fx)
  if not say(plugin ~= nil, "the plug-in is back on its track") then return end
  local expected = {}
  for i, v in ipairs(params) do expected[i] = v end
  expected[9] = quieter
  for i, v in ipairs(expected) do
    local got = ARDOUR.LuaAPI.get_processor_param(plugin, i - 1, true)
    say(got == v, string.format("parameter %d came back (%.17g, saved %.17g)", i - 1, got, v))
  end

  -- The restored plug-in must sound like the one that was saved.
  local old, oldName = newestTake("Wet")
  local saved = rms(old, 2.2, 3.0)
  roll(1.5)
  local again = newestTake("Wet", oldName)
  if not say(again ~= nil, "a new take was recorded") then return end
  say(allFinite(again), "every sample after reopening is finite")
  local now = rms(again, 0.5, 1.3)
  say(math.abs(now - saved) < 0.05 * saved, string.format("the level is as saved (RMS %.4f, saved %.4f)", now, saved))
  -- Saved again, the restored plug-in writes the state it was given.
  Session:save_state("reopened", false, false, false, false, false)
  close_session()
  local first, second = savedChunk(name .. ".ardour"), savedChunk("reopened.ardour")
  if not say(first ~= nil and second ~= nil, "both session files hold the plug-in's state") then return end
  say(first == second, "the state saved after reopening is the state saved before")
  local values = {}
  for i, v in ipairs(expected) do values[i] = string.format('"plimb.%s":%s', paths[i], v) end
  local document = '{"params":{' .. table.concat(values, ",") .. "}"
  say(base64Decode(first):find(document, 1, true) ~= nil, "the state document holds every parameter: " .. document)
end

if startEngine() then
  if phase == "create" then create() elseif phase == "reopen" then reopen() else say(false, "unknown phase") end
end
finish()
